#pragma once
// The engine's copy of the shared identifiers (defined in SdkIds.cc) and the table of their names, for the
// host's logs and checks.

#include <span>

#include "sdk/VeltorIds.h"

namespace veltor::sdk {

struct SdkIdEntry {
  const char* name;
  const IID* id;
};

// Every shared identifier in table order, aliases included.
std::span<const SdkIdEntry> SdkIdTable();

}  // namespace veltor::sdk
