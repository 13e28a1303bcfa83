#pragma once
// The 16-byte identifier of the plug-in boundary, on its own so that the engine's records and the common
// runtime can use the one type without the component model.

#include <cstdint>
#include <cstring>

// Identifier of interfaces, component classes, protocols and groups. The three words are little-endian in
// memory; the text form is "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}".
struct IID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(IID) == 16, "IID is 16 bytes on the wire and in records");
using GUID = IID;

// Equal when all 16 bytes are: the 32-bit word, the two 16-bit words, then the eight bytes as one word,
// stopping at the first difference.
inline bool IsEqualIID(const IID& a, const IID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  uint64_t x, y;
  memcpy(&x, a.Data4, sizeof x);
  memcpy(&y, b.Data4, sizeof y);
  return x == y;
}
inline bool IsNullIID(const IID& iid) { return IsEqualIID(iid, IID{}); }
