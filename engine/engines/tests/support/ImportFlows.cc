/*
 * Files TCP conversations under one name, whether they come from tshark's reading of a capture or
 * from the flow messages of a session group, so that a test can look up both sides by the same
 * key. Addresses and ports are written in the flow key's hexadecimal notation and the two
 * endpoints sorted, which makes the name independent of direction. The tshark readers go through
 * the frames in capture order and learn the initiator from the first SYN without ACK; the message
 * reader relies on the order of begin, flow and end messages.
 */
#include "engine/engines/tests/support/ImportFlows.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {

namespace {

std::string AddressKey(const std::string& text) {
  // Zeroed, so that text that is neither an IPv4 nor an IPv6 address returns an empty key.
  char key[40] = {0};
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // Each write puts two digits and a terminator, and the next one overwrites that terminator;
    // the last ends at index 32, inside the 40 bytes.
    for (int i = 0; i < 16; ++i) snprintf(key + 2 * i, 3, "%02X", bytes[i]);
  }
  return key;
}

std::string Endpoint(const std::string& address, long port) {
  char p[8];
  snprintf(p, sizeof p, "%04lX", port);
  return AddressKey(address) + ":" + p;
}

// Sorting the endpoints gives the frames of both directions the same name.
std::string Name(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  return a + "-" + b;
}

}  // namespace

void RecordSessions(const std::string& pcap) {
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/sessions/tests/data/record_sessions.sh' '" + pcap + "'");
}

std::map<std::string, TcpConversation> TsharkConversations(const std::string& pcap) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -Y tcp -T fields -E separator=, -e frame.time_epoch "
                                       "-e ip.src -e ipv6.src -e tcp.srcport -e ip.dst -e ipv6.dst -e tcp.dstport "
                                       "-e frame.len -e tcp.flags 2>/dev/null"));
  std::map<std::string, TcpConversation> conversations;
  std::map<std::string, std::string> initiators;
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> f;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) f.push_back(field);
    if (f.size() < 9) continue;
    // The IPv4 column is empty for an IPv6 frame, and then the IPv6 column beside it is used.
    const std::string src = Endpoint(f[1].empty() ? f[2] : f[1], std::stol(f[3]));
    const std::string dst = Endpoint(f[4].empty() ? f[5] : f[4], std::stol(f[6]));
    const long flags = std::stol(f[8], nullptr, 16);
    const std::string name = Name(src, dst);
    TcpConversation& c = conversations[name];
    const size_t dot = f[0].find('.');
    const double t = std::stod(f[0]);
    // No frame counted yet means this is the conversation's first, the only one that sets the
    // start time.
    if (c.initiatorFrames + c.responderFrames == 0) {
      c.firstSec = std::stol(f[0].substr(0, dot));
      // Padding with zeros before cutting to six digits keeps the scale: a fraction "5" becomes
      // 500000 microseconds, and "123456789" becomes 123456.
      c.firstUsec = std::stol((f[0].substr(dot + 1) + "000000").substr(0, 6));
    }
    // Mask 0x12 covers SYN and ACK, so only a SYN without ACK matches; the responder's SYN-ACK
    // (0x12) does not. The first such sender stays the initiator.
    if ((flags & 0x12) == 0x02 && !initiators.count(name)) initiators[name] = src;
    // Until a SYN has been seen, frames of both directions count as the initiator's, as in a
    // capture that starts in the middle of a connection.
    const bool byInitiator = initiators.count(name) ? initiators[name] == src : true;
    (byInitiator ? c.initiatorBytes : c.responderBytes) += std::stol(f[7]);
    ++(byInitiator ? c.initiatorFrames : c.responderFrames);
    // 0x05 is FIN or RST. Each later one replaces the time, so the last in capture order remains.
    if (flags & 0x05) c.lastClose = t;
    if (flags & 0x01) (byInitiator ? c.finInitiator : c.finResponder) = true;
    c.last = t;
  }
  return conversations;
}

std::map<std::string, std::vector<TcpSegment>> TsharkSegments(const std::string& pcap) {
  std::istringstream out(CommandOutput(
      "tshark -r '" + pcap + "' -Y tcp -T fields -E separator=, -e frame.time_epoch -e ip.src -e ipv6.src "
      "-e tcp.srcport -e ip.dst -e ipv6.dst -e tcp.dstport -e tcp.seq_raw -e tcp.len -e tcp.flags "
      "-e tcp.analysis.retransmission -e tcp.analysis.fast_retransmission -e tcp.analysis.spurious_retransmission "
      "-e tcp.analysis.out_of_order 2>/dev/null"));
  std::map<std::string, std::vector<TcpSegment>> segments;
  std::map<std::string, std::string> initiators;
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> f;
    // The last column is empty on frames without that mark, and getline yields no field after a
    // final separator. The added comma keeps it: "a,b," splits into two fields, "a,b,," into
    // three.
    std::istringstream row(line + ",");
    for (std::string field; std::getline(row, field, ',');) f.push_back(field);
    if (f.size() < 14) continue;
    TcpSegment s;
    const size_t dot = f[0].find('.');
    // Computed in integers, so the microseconds are not rounded as they could be through a double.
    s.usec = std::stoll(f[0].substr(0, dot)) * 1000000 +
             (dot == std::string::npos ? 0 : std::stoll((f[0].substr(dot + 1) + "000000").substr(0, 6)));
    s.ipv6 = f[1].empty();
    const std::string src = Endpoint(s.ipv6 ? f[2] : f[1], std::stol(f[3]));
    const std::string name = Name(src, Endpoint(s.ipv6 ? f[5] : f[4], std::stol(f[6])));
    s.seq = static_cast<uint32_t>(std::stoul(f[7]));
    s.length = std::stol(f[8]);
    s.flags = static_cast<int>(std::stol(f[9], nullptr, 16));
    if ((s.flags & 0x12) == 0x02 && !initiators.count(name)) initiators[name] = src;
    s.byInitiator = initiators.count(name) ? initiators[name] == src : true;
    // tshark leaves an analysis column empty when the mark is not set, so any text in it means
    // true.
    s.retransmission = !f[10].empty();
    s.fastRetransmission = !f[11].empty();
    s.spurious = !f[12].empty();
    s.outOfOrder = !f[13].empty();
    segments[name].push_back(s);
  }
  return segments;
}

// "06A:7F.00.00.02:p-01BB_7F.00.00.01:p-BE44" becomes "7F.00.00.01:BE44-7F.00.00.02:01BB", the
// name the tshark readers build. A key without an underscore after its four-character prefix is
// returned unchanged.
std::string ConversationOfKey(const std::string& key) {
  // "06A:<address>:p-<port>_<address>:p-<port>"
  const size_t split = key.find('_', 4);
  if (key.size() < 4 || split == std::string::npos) return key;
  auto endpoint = [](const std::string& side) {
    const size_t colon = side.rfind(":p-");
    return colon == std::string::npos ? side : side.substr(0, colon) + ":" + side.substr(colon + 3);
  };
  const std::string z = key.substr(split + 1);
  // Anything after a second underscore is cut off before the endpoint is read.
  return Name(endpoint(key.substr(4, split - 4)), endpoint(z.substr(0, z.find('_'))));
}

std::map<std::string, std::vector<FLUSHER::IPFlowFlush>> FlushedConversations(
    const std::vector<FLUSHER::Message>& messages, const std::string& guid) {
  std::map<std::string, std::vector<FLUSHER::IPFlowFlush>> flows;
  bool inBlock = false;
  for (const FLUSHER::Message& m : messages) {
    // The begin message of another group clears the mark, so flows in that group's block are also
    // filed as outside.
    if (m.command() == FLUSHER::Message::BEGIN_IP_FLOW_FLUSH) inBlock = m.begin_ip_flow_flush().guid() == guid;
    if (m.command() == FLUSHER::Message::END_IP_FLOW_FLUSH) inBlock = false;
    if (m.command() != FLUSHER::Message::IP_FLOW_FLUSH) continue;
    flows[inBlock ? ConversationOfKey(m.ip_flow_flush().key()) : "(outside a block)"].push_back(m.ip_flow_flush());
  }
  return flows;
}

}  // namespace veltor::test
