#pragma once
// The shared 16-byte identifier of groups, plug-ins, protocols and interfaces. The type and its equality and
// null tests are the plug-in SDK's (plug-in libraries compile against them too); text forms live with the
// key texts (MiscUtils::FormatUUIDRegistry, GUIDToString, TryParseGUIDString).

#include <cstring>

#include "sdk/KovaIID.h"

inline void ClearIID(IID& iid) { memset(&iid, 0, sizeof iid); }
inline void CopyIID(IID& out, const IID& in) { memcpy(&out, &in, sizeof out); }
inline IID NullIID() { return IID{}; }
inline bool IsNotEqualIID(const IID& a, const IID& b) { return !IsEqualIID(a, b); }
inline bool IsNotNullIID(const IID& iid) { return !IsNullIID(iid); }
