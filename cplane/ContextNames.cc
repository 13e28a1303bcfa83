/*
 * Recognises the default context's names and holds other names to ASCII letters, digits, "-" and
 * "_", using character ranges so that the locale plays no part.
 */
#include "cplane/ContextNames.h"

namespace veltor::cplane {

bool IsDefaultContextName(std::string_view name) { return name.empty() || name == "default" || name == "context0"; }

bool IsValidContextName(std::string_view name) {
  if (IsDefaultContextName(name)) return true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace veltor::cplane
