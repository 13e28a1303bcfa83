#pragma once
// GUIDs of the counter and session groups that one component defines and others fill: the definition and
// every meter of the group must use the same value.

#include "sdk/KovaIID.h"

namespace veltor::plugins {

constexpr IID GUID_GROUP_TCP_SESSIONS = {0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
constexpr IID GUID_GROUP_AGGREGATES = {0x393B5EBC, 0xAB41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
constexpr IID GUID_GROUP_HOSTS = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
constexpr IID GUID_GROUP_APPS = {0xC51B48D4, 0x7876, 0x479E, {0xB0, 0xD9, 0xBD, 0x9E, 0xFF, 0x03, 0xCE, 0x2E}};
constexpr IID GUID_GROUP_NETWORK_LAYER = {0xE89BCD56, 0x30AD, 0x40F5, {0xB1, 0xC8, 0x8B, 0x76, 0x83, 0xF4, 0x40, 0xBD}};

// Fixed keys of the Aggregates group with their hash words (veltor::KeyHashWord of the text), passed so
// that the engine does not hash them per packet.
struct HashedKey {
  const char* text;
  unsigned int hashWord;
};
constexpr HashedKey kKeyTotalBW = {"TOTALBW", 0xCE94BC07};
constexpr HashedKey kKeyWithinHome = {"DIR_WITHINHOME", 0x8CB1E50E};
constexpr HashedKey kKeyOutOfHome = {"DIR_OUTOFHOME", 0x33708C0D};
constexpr HashedKey kKeyIntoHome = {"DIR_INTOHOME", 0xF69E2D0C};
constexpr HashedKey kKeyTransit = {"DIR_TRANSIT", 0xC7EB260B};

}  // namespace veltor::plugins
