#pragma once
// The instant input's one synthetic frame: an SSDP discovery request from 10.0.2.15:1042 to the UPnP group
// 239.255.255.250:1900, with valid IPv4 and UDP checksums.

#include <array>
#include <cstdint>

namespace veltor::packetpipe {

constexpr uint32_t kInstantFrameLength = 175;
const std::array<uint8_t, kInstantFrameLength>& InstantFrame();

}  // namespace veltor::packetpipe
