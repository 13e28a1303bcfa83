#pragma once
// The key texts of the flow-export meters: session keys of the flows group and the interface, subnet and
// MAC keys of the counter groups. Hosts and peers read these texts back, so they are fixed byte for byte.
// Table look-ups and stores only; buffers are the caller's and of the sizes given.

#include <cstdint>
#include <cstring>

#include "sdk/VeltorAPI.h"

namespace veltor::plugins::flowkeys {

// How the meter's options shape a session key.
struct KeyOptions {
  bool ipdr = false;                  // "G:"/"H:" forms, no interface indexes
  bool mergeMultipleSources = false;  // the exporter and interfaces give way to a fixed text
  bool mergeHTTP = false;
  bool mergeHTTPS = false;
  bool mergeDNS = false;
};

// 0: the record's source end is written first; 1: its destination end.
using FLOW_DIR_T = uint32_t;

constexpr int kIPv4KeyLength = 71;      // "C:"
constexpr int kIPv4IPDRKeyLength = 53;  // "G:"
constexpr int kIPv6KeyLength = 113;     // "D:"
constexpr int kIPv6IPDRKeyLength = 95;  // "H:"
constexpr int kNatKeyLength = 72;       // "E:"
// Room for the longest IPv4 key with its NUL.
constexpr int kKeyScratchSize = 80;
constexpr int kIntfKeyLength = 20;
constexpr int kSubnetKeyLength = 14;

namespace detail {

using VeltorAPI::detail::PutByte;
using VeltorAPI::detail::PutIP4;
using VeltorAPI::detail::PutPort;

inline char* PutText(char* out, const char* text, size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

inline char* PutLong(char* out, uint32_t value) {
  out = PutByte(out, static_cast<uint8_t>(value >> 24));
  out = PutByte(out, static_cast<uint8_t>(value >> 16));
  out = PutByte(out, static_cast<uint8_t>(value >> 8));
  return PutByte(out, static_cast<uint8_t>(value));
}

inline char* PutIP6(char* out, const unsigned char* address) {
  for (int i = 0; i < 16; ++i) out = PutByte(out, address[i]);
  return out;
}

inline bool Merged(const KeyOptions& o, uint16_t port) {
  return (port == 53 && o.mergeDNS) || (port == 80 && o.mergeHTTP) || (port == 443 && o.mergeHTTPS);
}

// All clients of one merged server port share a session: the client's port becomes FFFF.
inline void MergePorts(const KeyOptions& o, uint16_t* port1, uint16_t* port2) {
  if (Merged(o, *port1))
    *port2 = 0xFFFF;
  else if (Merged(o, *port2))
    *port1 = 0xFFFF;
}

// The exporter and interface tail of the session keys.
inline char* PutTail(char* out, const KeyOptions& o, uint32_t exporter, uint32_t firstIf, uint32_t secondIf) {
  if (o.mergeMultipleSources) {
    if (o.ipdr) return PutText(out, "00.00.00.00", 11);
    return PutText(out, "00.00.00.00_00000000_00000000", 29);
  }
  out = PutIP4(out, exporter);
  if (o.ipdr) return out;
  *out++ = '_';
  out = PutLong(out, firstIf);
  *out++ = '_';
  return PutLong(out, secondIf);
}

inline char* PutEnd4(char* out, uint32_t address, uint16_t port) {
  out = PutIP4(out, address);
  out = PutText(out, ":p-", 3);
  out = PutPort(out, port);
  *out++ = '_';
  return out;
}

inline char* PutEnd6(char* out, const unsigned char* address, uint16_t port) {
  out = PutIP6(out, address);
  out = PutText(out, ":p-", 3);
  out = PutPort(out, port);
  *out++ = '_';
  return out;
}

inline char* PutHead(char* out, uint8_t protocol, char form) {
  out = PutByte(out, protocol);
  *out++ = form;
  *out++ = ':';
  return out;
}

}  // namespace detail

// The end with the higher port first; with equal ports the lower address.
inline bool SourceFirst4(uint32_t address1, uint16_t port1, uint32_t address2, uint16_t port2) {
  if (port1 != port2) return port1 > port2;
  return address1 <= address2;
}
inline bool SourceFirst6(const unsigned char* address1, uint16_t port1, const unsigned char* address2, uint16_t port2) {
  if (port1 != port2) return port1 > port2;
  return std::memcmp(address1, address2, 16) <= 0;
}

// IPv4 session key, the two ends ordered so that both directions of a conversation give one key; addresses
// and interfaces in host order. `out` holds kKeyScratchSize. Returns `out`.
inline char* MakeSessionKey_Bi(char* out, const KeyOptions& o, uint8_t protocol, uint32_t address1, uint16_t port1,
                               uint32_t address2, uint16_t port2, uint32_t exporter, uint32_t inIf, uint32_t outIf,
                               FLOW_DIR_T* direction) {
  detail::MergePorts(o, &port1, &port2);
  const bool sourceFirst = SourceFirst4(address1, port1, address2, port2);
  *direction = sourceFirst ? 0 : 1;
  char* p = detail::PutHead(out, protocol, o.ipdr ? 'G' : 'C');
  if (sourceFirst) {
    p = detail::PutEnd4(p, address1, port1);
    p = detail::PutEnd4(p, address2, port2);
    p = detail::PutTail(p, o, exporter, inIf, outIf);
  } else {
    p = detail::PutEnd4(p, address2, port2);
    p = detail::PutEnd4(p, address1, port1);
    p = detail::PutTail(p, o, exporter, outIf, inIf);
  }
  *p = 0;
  return out;
}

// The same with the record's source end always first.
inline char* MakeSessionKey_Uni(char* out, const KeyOptions& o, uint8_t protocol, uint32_t address1, uint16_t port1,
                                uint32_t address2, uint16_t port2, uint32_t exporter, uint32_t inIf, uint32_t outIf) {
  detail::MergePorts(o, &port1, &port2);
  char* p = detail::PutHead(out, protocol, o.ipdr ? 'G' : 'C');
  p = detail::PutEnd4(p, address1, port1);
  p = detail::PutEnd4(p, address2, port2);
  p = detail::PutTail(p, o, exporter, inIf, outIf);
  *p = 0;
  return out;
}

// IPv6 session keys (113 characters, 95 in IPDR mode): 16-byte addresses in wire order, `out` of `size`
// bytes (at least kIPv6KeyLength + 1; nothing is written into a smaller one).
inline char* MakeSessionKey_IPv6_Bi(char* out, int size, const KeyOptions& o, uint8_t protocol,
                                    const unsigned char* address1, uint16_t port1, const unsigned char* address2,
                                    uint16_t port2, uint32_t exporter, uint32_t inIf, uint32_t outIf,
                                    FLOW_DIR_T* direction) {
  if (size <= kIPv6KeyLength) return nullptr;
  detail::MergePorts(o, &port1, &port2);
  const bool sourceFirst = SourceFirst6(address1, port1, address2, port2);
  *direction = sourceFirst ? 0 : 1;
  char* p = detail::PutHead(out, protocol, o.ipdr ? 'H' : 'D');
  if (sourceFirst) {
    p = detail::PutEnd6(p, address1, port1);
    p = detail::PutEnd6(p, address2, port2);
    p = detail::PutTail(p, o, exporter, inIf, outIf);
  } else {
    p = detail::PutEnd6(p, address2, port2);
    p = detail::PutEnd6(p, address1, port1);
    p = detail::PutTail(p, o, exporter, outIf, inIf);
  }
  *p = 0;
  return out;
}

inline char* MakeSessionKey_IPv6_Uni(char* out, int size, const KeyOptions& o, uint8_t protocol,
                                     const unsigned char* address1, uint16_t port1, const unsigned char* address2,
                                     uint16_t port2, uint32_t exporter, uint32_t inIf, uint32_t outIf) {
  if (size <= kIPv6KeyLength) return nullptr;
  detail::MergePorts(o, &port1, &port2);
  char* p = detail::PutHead(out, protocol, o.ipdr ? 'H' : 'D');
  p = detail::PutEnd6(p, address1, port1);
  p = detail::PutEnd6(p, address2, port2);
  p = detail::PutTail(p, o, exporter, inIf, outIf);
  *p = 0;
  return out;
}

// The NAT session key of IPDR mode (72 characters); with a null direction the ends keep their order.
inline char* MakeSessionKey_Nat(char* out, const KeyOptions& o, uint8_t protocol, uint32_t address1, uint16_t port1,
                                uint32_t address2, uint16_t port2, uint32_t exporter, uint32_t natAddress,
                                uint16_t natPort, FLOW_DIR_T* direction) {
  detail::MergePorts(o, &port1, &port2);
  bool sourceFirst = true;
  if (direction) {
    sourceFirst = SourceFirst4(address1, port1, address2, port2);
    *direction = sourceFirst ? 0 : 1;
  }
  char* p = detail::PutHead(out, protocol, 'E');
  p = sourceFirst ? detail::PutEnd4(p, address1, port1) : detail::PutEnd4(p, address2, port2);
  p = sourceFirst ? detail::PutEnd4(p, address2, port2) : detail::PutEnd4(p, address1, port1);
  p = o.mergeMultipleSources ? detail::PutText(p, "00.00.00.00", 11) : detail::PutIP4(p, exporter);
  *p++ = '_';
  p = detail::PutIP4(p, natAddress);
  p = detail::PutText(p, ":p-", 3);
  p = detail::PutPort(p, natPort);
  *p = 0;
  return out;
}

// "C0.A8.00.FE_00000003": the exporter (host order) and an interface index; `out` holds 21.
inline char* MakeIntfKey(char* out, uint32_t exporter, uint32_t index) {
  char* p = detail::PutIP4(out, exporter);
  *p++ = '_';
  p = detail::PutLong(p, index);
  *p = 0;
  return out;
}

// "0A.01.00.00/10": the address with all but the first `mask` bits cleared and the mask as two digits;
// `mask` from 1 to 32, `out` holds 15.
inline char* MakeSubnetKey(char* out, uint32_t address, unsigned mask) {
  const uint32_t bits = mask >= 32 ? ~0u : ~(~0u >> mask);
  char* p = detail::PutIP4(out, address & bits);
  *p++ = '/';
  p = detail::PutByte(p, static_cast<uint8_t>(mask));
  *p = 0;
  return out;
}

// "00:1B:21:0A:0B:0C"; `out` holds 18.
inline char* FormatMAC(const unsigned char* mac, char* out) {
  char* p = out;
  for (int i = 0; i < 6; ++i) {
    if (i) *p++ = ':';
    p = detail::PutByte(p, mac[i]);
  }
  *p = 0;
  return out;
}

}  // namespace veltor::plugins::flowkeys
