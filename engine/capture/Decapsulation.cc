#include "engine/capture/Decapsulation.h"

namespace veltor::packetpipe {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Offset of the outer IPv4 header, or 0 when there is none the head knows how to find.
uint32_t OuterIPv4(const uint8_t* f, uint32_t len) {
  const uint16_t type = Be16(f + 12);
  if (type == 0x0800) return 14;
  if (type == 0x8100 || type == 0x88A8) {
    if (Be16(f + 16) == 0x0800) return 18;
    if (Be16(f + 16) == 0x8100 && Be16(f + 20) == 0x0800) return 22;
    return 0;
  }
  if (type == 0x8847) {
    // Up to four label entries; the first with the bottom-of-stack bit ends the stack.
    for (uint32_t entry = 14; entry <= 26 && entry + 4 <= len; entry += 4)
      if (f[entry + 2] & 0x01) return entry + 4;
  }
  return 0;
}

}  // namespace

uint32_t ErspanInnerOffset(const uint8_t* frame, uint32_t len) {
  if (len <= kErspanMinCapture) return 0;
  const uint32_t ip = OuterIPv4(frame, len);
  if (ip == 0 || ip + 20 > len || frame[ip + 9] != 47) return 0;
  const uint32_t gre = ip + 4u * (frame[ip] & 0x0F);
  if (gre + 4 > len) return 0;
  uint32_t skip = 0;
  switch (Be16(frame + gre + 2)) {
    case 0x6558: {
      // 4 bytes, and a word for each of checksum (C), key (K) and sequence number (S); a routing list (R)
      // or another version leaves the frame whole.
      const uint16_t flags = Be16(frame + gre);
      if ((flags & 0x4000) != 0 || (flags & 0x0007) != 0) return 0;
      skip = gre + 4 + ((flags & 0x8000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
      break;
    }
    case 0x88BE: skip = gre + 16; break;  // ERSPAN type II always carries the sequence number
    default: return 0;
  }
  return skip < len ? skip : 0;
}

}  // namespace veltor::packetpipe
