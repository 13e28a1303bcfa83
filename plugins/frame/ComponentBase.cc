/*
 * Stateless helpers for the components: number and identity texts are built here, identity texts
 * as separate heap copies, and log lines are tagged before the site gets them.
 */
#include "plugins/frame/ComponentBase.h"

#include <cstdio>
#include <cstring>

namespace veltor::plugins {

std::string NumberText(long value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%ld", value);
  return text;
}

char* FreshText(const char* text) {
  // Counts the terminator so memcpy brings it along; text must not be null.
  const size_t size = std::strlen(text) + 1;
  char* copy = new char[size];
  std::memcpy(copy, text, size);
  return copy;
}

long PutPluginID(char** shortName, char** name, char** vendor, unsigned int* major, unsigned int* minor,
                 const char* shortText, const char* nameText, const char* vendorText) {
  // Checked before any write, so on failure all five outputs keep their old values.
  if (!shortName || !name || !vendor || !major || !minor) return KOVA_E_POINTER;
  *shortName = FreshText(shortText);
  *name = FreshText(nameText);
  *vendor = FreshText(vendorText);
  *major = 1;
  *minor = 0;
  return KOVA_S_OK;
}

void LogTo(IVeltorContainer* site, unsigned level, const std::string& text) {
  if (!site) return;
  const std::string line = kLibraryTag + text;
  site->Log(level, line.c_str());
}

}  // namespace veltor::plugins
