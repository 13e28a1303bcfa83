#pragma once
// Decoders of the test protocol handlers (Ethernet, IPv4, IPv6, TCP, UDP), written from the handler
// interface: each reads just enough of its header to tell the parse context the header length and how the
// walk goes on. Shared by the in-process handlers of the datagram tests and the "decoders" test plug-in;
// header-only, so that the plug-in needs nothing of the engine.

#include <algorithm>
#include <cstdint>

#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::test::decoders {

inline uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The two ports, the lower first, for the access-point lookup of the next layer.
inline long Ports(const unsigned char* d, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  const int a = Be16(d), b = Be16(d + 2);
  c->SetAPValuePair(std::min(a, b), std::max(a, b));
  *disposition = DC_LOOKUP_AP_PAIR;
  return KOVA_S_OK;
}

inline long Ethernet(const unsigned char* d, int n, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  if (n < 14) return KOVA_E_INVALIDARG;
  c->SetHeaderLength(14);
  c->SetAPValue(Be16(d + 12));
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

inline long IPv4(const unsigned char* d, int n, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  if (n < 20 || (d[0] & 0x0F) * 4 > n) return KOVA_E_INVALIDARG;
  c->SetHeaderLength((d[0] & 0x0F) * 4);
  c->SetAPValue(d[9]);
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

inline long IPv6(const unsigned char* d, int n, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  if (n < 40) return KOVA_E_INVALIDARG;
  c->SetHeaderLength(40);
  c->SetAPValue(d[6]);
  *disposition = DC_LOOKUP_AP;
  return KOVA_S_OK;
}

// Takes the data offset as it stands, so that a damaged frame can name more bytes than remain.
inline long TCP(const unsigned char* d, int n, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  if (n < 20) return KOVA_E_INVALIDARG;
  c->SetHeaderLength((d[12] >> 4) * 4);
  return Ports(d, disposition, c);
}

inline long UDP(const unsigned char* d, int n, DISPOSITION_CODE_T* disposition, IVeltorParseContext* c) {
  if (n < 8) return KOVA_E_INVALIDARG;
  c->SetHeaderLength(8);
  return Ports(d, disposition, c);
}

}  // namespace veltor::test::decoders
