#pragma once
// Network-order field reads of the handlers and meters; no alignment needed.

#include <cstdint>

namespace veltor::plugins {

inline uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The IPv6 extension headers that the walk steps over: hop-by-hop, routing, fragment, no next header and
// destination options.
inline bool IsIP6Extension(uint8_t next) { return next == 0 || next == 43 || next == 44 || next == 59 || next == 60; }

// The upper-layer protocol of the IPv6 packet whose `length` bytes (40 or more) start at `p`, behind its
// extension headers, and in `header` the length of the fixed and extension headers. When no upper layer
// lies within the bytes, 59 (no next header) and the whole length. Nothing outside the bytes is read.
inline uint8_t IP6UpperLayer(const unsigned char* p, int length, int* header) {
  constexpr uint8_t kNoNextHeader = 59;
  uint8_t next = p[6];
  *header = 40;
  if (!IsIP6Extension(next)) return next;
  int offset = 40;
  while (offset < length && next != kNoNextHeader) {
    if (!IsIP6Extension(next)) {
      *header = offset;
      return next;
    }
    if (offset + 2 > length) break;
    // A fragment header is always 8 bytes, whatever its reserved second byte holds.
    const int size = next == 44 ? 8 : 8 * p[offset + 1] + 8;
    next = p[offset];
    offset += size;
  }
  *header = length;
  return kNoNextHeader;
}

}  // namespace veltor::plugins
