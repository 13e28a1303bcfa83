#pragma once
// The shared 16-byte identifier of groups, plug-ins, protocols and interfaces. Text forms live with the key
// texts (MiscUtils::FormatUUIDRegistry, GUIDToString, TryParseGUIDString).

#include <cstdint>
#include <cstring>

struct IID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(IID) == 16, "IID is 16 bytes on the wire and in records");
using GUID = IID;

inline void ClearIID(IID& iid) { memset(&iid, 0, sizeof iid); }
inline void CopyIID(IID& out, const IID& in) { memcpy(&out, &in, sizeof out); }
inline IID NullIID() { return IID{}; }
inline bool IsEqualIID(const IID& a, const IID& b) { return memcmp(&a, &b, sizeof a) == 0; }
inline bool IsNotEqualIID(const IID& a, const IID& b) { return !IsEqualIID(a, b); }
inline bool IsNullIID(const IID& iid) { return IsEqualIID(iid, IID{}); }
inline bool IsNotNullIID(const IID& iid) { return !IsNullIID(iid); }
