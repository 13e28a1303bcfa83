/*
 * Loads an XML settings file and turns the text of its elements into booleans, numbers and
 * strings. Open gets the path from the site, reads the whole file into memory, parses it and
 * checks the root's name, logging and stopping at the first step that fails. The readers below it
 * keep no state and work on a node that callers take from Policy() after Open succeeds. They need
 * no null checks, as pugixml answers a missing child with an empty node whose text is "".
 */
#include "plugins/frame/PolicyFile.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "plugins/frame/ComponentBase.h"

namespace veltor::plugins {

namespace {

constexpr char kRoot[] = "VeltorPluginConfiguration";

// Line and column (both from 1) of a byte offset, for the parse error.
void LineColumn(const std::string& text, ptrdiff_t offset, int* line, int* column) {
  *line = 1;
  *column = 1;
  for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(text.size()); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

}  // namespace

long CPolicyFile::Open(IVeltorContainer* site, const IID& clsid, const char* fileName, const char* prepareError) {
  // Cleared first, so that a failed Open cannot leave an earlier file's settings readable.
  m_doc.reset();
  m_path.clear();
  char* path = nullptr;
  if (!site || site->GetPluginConfigFile(clsid, fileName, &path) != KOVA_S_OK || !path) {
    // The path is this method's to free, on failure too; delete[] accepts null.
    delete[] path;
    LogTo(site, kLogError, prepareError);
    return KOVA_E_FAIL;
  }
  m_path = path;
  delete[] path;

  std::ifstream in(m_path, std::ios::binary);
  if (!in) {
    LogTo(site, kLogError, "Unable to read plugin configuration file '" + m_path + "'");
    return KOVA_E_FAIL;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // load_buffer parses its own copy, so the nodes outlive `text`.
  const pugi::xml_parse_result parsed = m_doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    int line = 0, column = 0;
    LineColumn(text, parsed.offset, &line, &column);
    LogTo(site, kLogError,
          "XML Parsing error inside file '" + m_path + "': " + parsed.description() + " at line " + NumberText(line) +
              ", column " + NumberText(column) + "; plugin disabled");
    m_doc.reset();
    return KOVA_E_FAIL;
  }
  const pugi::xml_node root = m_doc.document_element();
  if (std::strcmp(root.name(), kRoot) != 0) {
    LogTo(site, kLogError,
          "XML Parsing error inside file '" + m_path + "': root element is '" + root.name() + "', not '" + kRoot +
              "'; plugin disabled");
    m_doc.reset();
    return KOVA_E_FAIL;
  }
  return KOVA_S_OK;
}

bool GetBoolProperty(pugi::xml_node node, const char* name, bool defaultValue) {
  const char* text = node.child(name).text().get();
  // An element that is present but empty also gives the default here; GetIntProperty reads it as
  // 0.
  if (!*text) return defaultValue;
  return strcasecmp(text, "true") == 0;
}

long GetIntProperty(pugi::xml_node node, const char* name, long defaultValue) {
  const pugi::xml_node child = node.child(name);
  if (!child) return defaultValue;
  // strtol stops at the first character that is no digit: "30s" gives 30, and "abc" gives 0, not
  // the default.
  return std::strtol(child.text().get(), nullptr, 10);
}

const char* GetStringProperty(pugi::xml_node node, const char* name, const char* defaultValue) {
  const pugi::xml_node child = node.child(name);
  if (!child) return defaultValue;
  return child.text().get();
}

namespace MiniXMLUtils {

std::string GetChildStrValue(pugi::xml_node node, const char* name) { return node.child(name).text().get(); }

int GetChildIntValue(pugi::xml_node node, const char* name) {
  return static_cast<int>(std::strtol(node.child(name).text().get(), nullptr, 10));
}

bool GetChildBoolValue(pugi::xml_node node, const char* name) {
  return strcasecmp(node.child(name).text().get(), "true") == 0;
}

std::string GetAttributeValueByName_New(pugi::xml_node node, const char* name) { return node.attribute(name).value(); }

}  // namespace MiniXMLUtils

}  // namespace veltor::plugins
