/*
 * Assembles one constant Ethernet frame from literal header bytes and a request text, once, and
 * hands out a reference that stays valid until the program ends.
 */
#include "engine/capture/InstantFrame.h"

#include <cstring>

namespace veltor::packetpipe {
namespace {

constexpr char kSsdpRequest[] =
    "M-SEARCH * HTTP/1.1\r\n"
    "Host:239.255.255.250:1900\r\n"
    "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "Man:\"ssdp:discover\"\r\n"
    "MX:3\r\n"
    "\r\n";
// The header literals are fitted to this text: 20 + 8 + 133 = 161 for IPv4, 8 + 133 = 141 for UDP
// and 42 + 133 = 175 for the frame. Changing even one character also changes the UDP checksum.
static_assert(sizeof(kSsdpRequest) - 1 == 133);

std::array<uint8_t, kInstantFrameLength> Build() {
  std::array<uint8_t, kInstantFrameLength> f{};
  const uint8_t head[42] = {
      0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa,              // destination: the UPnP group's MAC
      0x08, 0x00, 0x27, 0x07, 0xcb, 0x75,              // source
      0x08, 0x00,                                      // IPv4
      0x45, 0x00, 0x00, 161, 0x00, 0x3c, 0x00, 0x00,  // version/IHL, TOS, length, id, fragment
      1, 17, 0xbd, 0x07,                               // TTL, UDP, header checksum
      10, 0, 2, 15, 239, 255, 255, 250,                // addresses
      0x04, 0x12, 0x07, 0x6c,                          // ports 1042 -> 1900
      0x00, 141, 0x51, 0x63};                          // UDP length, checksum
  memcpy(f.data(), head, sizeof(head));
  memcpy(f.data() + sizeof(head), kSsdpRequest, sizeof(kSsdpRequest) - 1);
  return f;
}

}  // namespace

const std::array<uint8_t, kInstantFrameLength>& InstantFrame() {
  // Concurrent first callers wait for a single Build.
  static const std::array<uint8_t, kInstantFrameLength> frame = Build();
  return frame;
}

}  // namespace veltor::packetpipe
