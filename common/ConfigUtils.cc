#include "common/ConfigUtils.h"

#include <pugixml.hpp>

#include <stdexcept>

namespace veltor::utils::config {
namespace {

constexpr unsigned kReadOptions = pugi::parse_default | pugi::parse_trim_pcdata;

void Load(pugi::xml_document& doc, const std::string& path, unsigned options = kReadOptions) {
  pugi::xml_parse_result result = doc.load_file(path.c_str(), options, pugi::encoding_auto);
  if (!result) throw std::invalid_argument(std::string("Failed to load XML file: ") + result.description());
}

pugi::xml_node Select(const pugi::xml_document& doc, const char* xpath) {
  pugi::xml_node node = doc.select_node(xpath).node();
  if (!node) throw std::invalid_argument(std::string("Node not found: ") + xpath);
  return node;
}

pugi::xml_text SelectText(pugi::xml_document& doc, const std::string& path, const char* xpath) {
  Load(doc, path);
  return Select(doc, xpath).text();
}

pugi::xml_node Handle(void* node) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(node)); }

}  // namespace

std::string GetString(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_string();
}

std::string GetString(const std::string& path, const char* xpath, const char* def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_string(def);
  } catch (const std::exception&) {
    return def;
  }
}

int GetInt(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_int(0);
}

int GetInt(const std::string& path, const char* xpath, int def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_int(def);
  } catch (const std::exception&) {
    return def;
  }
}

bool GetBool(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  return SelectText(doc, path, xpath).as_bool(false);
}

bool GetBool(const std::string& path, const char* xpath, bool def) {
  try {
    pugi::xml_document doc;
    return SelectText(doc, path, xpath).as_bool(def);
  } catch (const std::exception&) {
    return def;
  }
}

std::string SetString(const std::string& path, const char* xpath, const char* value) {
  pugi::xml_document doc;
  SelectText(doc, path, xpath).set(value);
  // A silent failure here would let a remote "set config" report success for a change that never happened.
  if (!doc.save_file(path.c_str(), "\t", pugi::format_indent | pugi::format_no_empty_element_tags))
    throw std::runtime_error("Failed to save XML file: " + path);
  return value;
}

int GetNumChildren(const std::string& path, const char* xpath) {
  pugi::xml_document doc;
  Load(doc, path);
  return static_cast<int>(doc.select_nodes(xpath).size());
}

std::vector<std::string> GetStringArray(const std::string& path, const char* xpath) {
  std::vector<std::string> texts;
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str(), kReadOptions, pugi::encoding_auto)) return texts;
  for (const pugi::xpath_node& n : doc.select_nodes(xpath)) texts.emplace_back(n.node().text().as_string());
  return texts;
}

void ForEachChild(const std::string& path, const char* xpath, const char* child,
                  const std::function<void(void*)>& fn) {
  pugi::xml_document doc;
  Load(doc, path);
  pugi::xml_node parent = doc.select_node(xpath).node();
  if (!parent) return;
  for (pugi::xml_node node : parent.children(child)) fn(node.internal_object());
}

bool IsGoodXML(const std::string& path) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_file(path.c_str(), pugi::parse_default));
}

std::string GetNodeChildValue(void* node, const char* child) {
  return Handle(node).child(child).text().as_string();
}

int GetNodeChildInt(void* node, const char* child) { return Handle(node).child(child).text().as_int(0); }

bool GetNodeChildBool(void* node, const char* child) { return Handle(node).child(child).text().as_bool(false); }

std::string GetNodeAttribute(void* node, const char* attribute) {
  return Handle(node).attribute(attribute).value();
}

}  // namespace veltor::utils::config
