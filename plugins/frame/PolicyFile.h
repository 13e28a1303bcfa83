#pragma once
// A component's policy file: asked of the site (which copies it from its template on first use), read with
// pugixml, rooted at VeltorPluginConfiguration with the settings under its Policy element. A file that cannot
// be read or has another root refuses the component, never the engine.

#include <pugixml.hpp>
#include <string>

#include "sdk/VeltorEngine.h"

namespace veltor::plugins {

class CPolicyFile {
 public:
  // Reads the component's file `fileName`. KOVA_E_FAIL when the site gives no path (logging
  // `prepareError` at ERROR) or when the file does not parse or has another root element (an ERROR line
  // naming the file); the component then refuses its site.
  long Open(IVeltorContainer* site, const IID& clsid, const char* fileName, const char* prepareError);

  // The Policy element; an empty node when the file has none, so that every read gives its default.
  pugi::xml_node Policy() const { return m_doc.child("VeltorPluginConfiguration").child("Policy"); }
  const std::string& Path() const { return m_path; }

 private:
  pugi::xml_document m_doc;
  std::string m_path;
};

// Reads of the first child element `name` of a Policy node or of an element below it.
// Missing or empty text gives the default; otherwise whether the text is "true", in any case.
bool GetBoolProperty(pugi::xml_node node, const char* name, bool defaultValue);
// The text as a base-10 number; the default when the element is missing.
long GetIntProperty(pugi::xml_node node, const char* name, long defaultValue);
// The text itself, owned by the document; the default when the element is missing.
const char* GetStringProperty(pugi::xml_node node, const char* name, const char* defaultValue);

// The same reads for callers that want standard strings; a missing element, text or attribute reads as
// empty, 0 or false.
namespace MiniXMLUtils {
std::string GetChildStrValue(pugi::xml_node node, const char* name);
int GetChildIntValue(pugi::xml_node node, const char* name);
bool GetChildBoolValue(pugi::xml_node node, const char* name);
std::string GetAttributeValueByName_New(pugi::xml_node node, const char* name);
}  // namespace MiniXMLUtils

}  // namespace veltor::plugins
