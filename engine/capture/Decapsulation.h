#pragma once
// ERSPAN decapsulation at the capture head: a frame that carries a mirrored frame inside IPv4/GRE (transparent
// Ethernet bridging, or ERSPAN type II) is handed on as the inner frame. Reads only within the captured bytes.

#include <cstdint>

namespace veltor::packetpipe {

// Frames of this many captured bytes or fewer are never decapsulated.
constexpr uint32_t kErspanMinCapture = 56;

// The number of leading bytes to skip to reach the inner frame; 0 leaves the frame whole (no outer IPv4 over
// Ethernet, VLAN or MPLS; not GRE; another GRE type; or a skip the capture does not cover).
uint32_t ErspanInnerOffset(const uint8_t* frame, uint32_t captureLength);

}  // namespace veltor::packetpipe
