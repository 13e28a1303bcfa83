#pragma once
// Where the flow stages find the IPv4 and transport headers of a datagram, and the shard test they share.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "common/FlowKeys.h"

class CXDatagram;
struct PMS_BASE;

namespace veltor::packetpipe {

class CPipeContext;

struct FlowFrame {
  unsigned char* ip = nullptr;
  unsigned char* transport = nullptr;
  uint32_t ipLength = 0;  // the IPv4 total length
};

// The headers of a whole frame carrying `protocol` over IPv4: a wire length equal to the captured length
// (or 4 more with the datagram's FCS allowance), raw IP, Linux cooked, Ethernet with up to two 802.1Q tags
// or an MPLS stack whose bottom entry lies within four labels; the IPv4 header and `transportBytes` of the
// transport header captured. False for anything else.
bool FindFlowFrame(const CXDatagram& d, uint8_t protocol, uint32_t transportBytes, FlowFrame& out);

// FindFlowFrame for TCP with 20 transport bytes, walking each frame once for all the TCP stages: the first
// keeps what it found in the datagram.
bool FindTCPFrame(CXDatagram& d, FlowFrame& out);

// The flow key of a frame FindTCPFrame found (`frame`), written once for all the TCP stages and kept in the
// datagram; a stage that rewrites the headers empties it.
const char* TCPFlowKey(CXDatagram& d, const FlowFrame& frame);

// A copy of a stage name that lives as long as the process: slabs keep the names of the pages they hand
// out, and slabs may outlive the stages that named them.
const char* LastingStageName(const char* name);

// The datagram's time stamp.
timeval DatagramTime(const CXDatagram* d);
// Appends a record to the datagram's pending records (null, a record that could not be made, is ignored).
void Append(CXDatagram* d, PMS_BASE* record);

// The datagram that carries the records of the flows a stage finishes at the end of input: the slab's last
// one, or else a new one stamped `seconds` and pushed onto the slab; null when none can be had.
CXDatagram* EndOfInputCarrier(CPipeContext& slab, uint64_t seconds);

// The length of every IPv4 flow key MakeSessionKeyFromIP4Header writes.
inline constexpr size_t kIP4KeyLength = kSessionKeyIP4Size - 1;

// The flow-key hash stored in the datagram, or that of the `length` bytes of `key` (then stored, with its flag).
uint32_t DatagramFlowHash(CXDatagram& d, const char* key, size_t length);

}  // namespace veltor::packetpipe
