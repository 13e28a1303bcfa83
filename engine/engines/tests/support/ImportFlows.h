#pragma once
// What the flow import tests compare: per TCP conversation what tshark sees in a capture (each side's frames
// and frame lengths, the first frame, the last FIN or RST and the last frame) and the IP_FLOW_FLUSH
// messages a session group sent for it. A conversation is named by its two endpoints in the flow key's
// notation ("7F.00.00.01:BE44", 32 hexadecimal digits for IPv6), the lower one first.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "idl/flusher.pb.h"

namespace veltor::test {

struct TcpConversation {
  long initiatorBytes = 0, responderBytes = 0;  // the initiator sent the first SYN
  long initiatorFrames = 0, responderFrames = 0;
  long firstSec = 0, firstUsec = 0;
  double lastClose = 0;  // last FIN or RST frame
  double last = 0;
  bool finInitiator = false, finResponder = false;
};

// One TCP frame of a conversation as tshark reads it, with its expert analysis marks.
struct TcpSegment {
  int64_t usec = 0;  // frame.time_epoch in microseconds
  bool ipv6 = false, byInitiator = true;
  uint32_t seq = 0;  // the raw sequence number
  long length = 0;   // tcp.len
  int flags = 0;
  bool retransmission = false, fastRetransmission = false, spurious = false, outOfOrder = false;
};

// Records curl over IPv4 and IPv6 and TLS (openssl s_client and s_server) on the loopback of a network
// namespace of its own (root only).
void RecordSessions(const std::string& pcap);
std::map<std::string, TcpConversation> TsharkConversations(const std::string& pcap);
// Every TCP frame of the capture by conversation, in capture order.
std::map<std::string, std::vector<TcpSegment>> TsharkSegments(const std::string& pcap);
// The flows of the blocks of group `guid` (between BEGIN_IP_FLOW_FLUSH of the GUID and END_IP_FLOW_FLUSH)
// by conversation; a flow outside any block is filed under "(outside a block)".
std::map<std::string, std::vector<FLUSHER::IPFlowFlush>> FlushedConversations(
    const std::vector<FLUSHER::Message>& messages, const std::string& guid);
// The conversation name of a form A or B flow key.
std::string ConversationOfKey(const std::string& key);

}  // namespace veltor::test
