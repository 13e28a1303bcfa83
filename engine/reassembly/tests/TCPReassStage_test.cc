/*
 * Feeds hand-built frames through the TCP stage CFilterTCPReass and checks the records, flags,
 * counters, script calls and log lines that come out. The usual path is: a settings map makes a
 * FlowSlab, the stage is built from its ConfigPath, Seg values become Frames with a time, and Run
 * returns a Seen per datagram to compare with values worked out by hand. Settings have to be in
 * place before the stage is constructed from that path. Scripts and monitors record into one
 * shared list, so their relative order can be tested. One test takes its bytes from real clients
 * and servers on loopback, and the last one sends random, cut and corrupted frames.
 */
#include "engine/reassembly/TCPReassStage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "common/FlowKeys.h"
#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "engine/reassembly/tests/support/RecordingScripts.h"
#include "sdk/VeltorHash.h"

using namespace veltor::flow_test;
using veltor::packetpipe::CFilterIPTrack;
using veltor::packetpipe::CFilterTCPReass;
using veltor::test::LogCapture;
using veltor::test::TempDir;

namespace {

using Settings = std::map<std::string, std::string>;
// Naming a direction is what turns content work on. Tests of classification, port selection or the
// buffer bound start from this map, while an empty map leaves flows metered and offered to scripts
// without content work.
const Settings kContent = {{"Reassembly/TCPReassembly/Direction", "IN,OUT"}};

// Splits a microsecond offset into the two capture time fields, counted from second 1000: 3600
// gives 1000 s and 3600 us, 200000000 gives 1200 s and 0 us. The base explains the "t=1000" in the
// monitor calls expected further down.
Frame At(const Seg& s, int64_t usec) {
  Frame f;
  f.bytes = Ethernet(TcpPacket(s));
  f.seconds = 1000 + usec / 1000000;
  f.microseconds = usec % 1000000;
  return f;
}

// A whole connection from `c` (client side): handshake, a request, an answer, FIN from both sides; the
// frames 1 ms apart from `start` microseconds on.
std::vector<Frame> Connection(Seg c, int64_t start, const std::string& request = "ping",
                              const std::string& answer = "pong") {
  // Taken before any field of `c` is set, so both directions share the addresses and ports while
  // their sequence numbers, flags and payloads are filled in separately.
  Seg s = c.Reply();
  std::vector<Frame> out;
  int64_t t = start;
  // Captures `t` by reference, so the order of the calls fixes the times: SYN 0, SYN-ACK 1000, ACK
  // 2000, request 3000, answer 4000, client FIN 5000, server FIN 6000 us. Callers rely on these
  // positions when they cut the list with resize(3) or take frames[3].
  auto add = [&](Seg seg) {
    out.push_back(At(seg, t));
    t += 1000;
  };
  // A SYN uses up one sequence number, so data starts at 101 for the client and at 501 for the
  // server.
  c.seq = 100, c.flags = SYN;
  add(c);
  s.seq = 500, s.ack = 101, s.flags = SYN | ACK;
  add(s);
  c.seq = 101, c.ack = 501, c.flags = ACK;
  add(c);
  c.payload = request, c.flags = ACK | PSH;
  add(c);
  // Acknowledges the whole request: with "ping" the ack is 101 + 4 = 105, which is also the
  // sequence number of the client's FIN below.
  s.seq = 501, s.ack = 101 + static_cast<uint32_t>(request.size()), s.payload = answer, s.flags = ACK | PSH;
  add(s);
  c.seq = 101 + static_cast<uint32_t>(request.size()), c.payload.clear(), c.flags = FIN | ACK;
  add(c);
  // With "pong" this is 501 + 4 = 505. The ack stays at 105, as neither side sends a further
  // segment for the other's FIN.
  s.seq = 501 + static_cast<uint32_t>(answer.size()), s.payload.clear(), s.flags = FIN | ACK;
  add(s);
  return out;
}

// Flattens the session records of all datagrams into (meter, value) pairs in the order they were
// emitted, so a test can compare count, order and values at once.
std::vector<std::pair<int, uint64_t>> SessionUpdates(const std::vector<Seen>& seen) {
  std::vector<std::pair<int, uint64_t>> out;
  for (const Seen& s : seen)
    for (const auto& r : s.records) {
      // Left unset on purpose: they are read only when SessionRecord returns true for the record.
      int meter;
      uint64_t value;
      if (SessionRecord(r, &meter, &value)) out.emplace_back(meter, value);
    }
  return out;
}

// Counts over every datagram rather than one, so a record emitted twice on different segments
// shows up as 2.
size_t CountType(const std::vector<Seen>& seen, uint16_t type) {
  size_t n = 0;
  for (const Seen& s : seen)
    for (const auto& r : s.records) n += RecordType(r) == type ? 1 : 0;
  return n;
}

// Flows that differ just in the client port get different keys. The destination stays at the Seg
// default, which the literal keys below spell as 0A.00.00.02 with port 0050.
Seg Client(uint16_t port, uint32_t src = 0x0A000001) {
  Seg s;
  s.src = src;
  s.sport = port;
  return s;
}

// After the stages: whether the headers and key each datagram keeps for the later TCP stages are those a
// fresh walk of its frame as it now stands finds.
class KeptFrameCheck final : public veltor::packetpipe::CPacketFilter {
 public:
  // Run serially, the filter handles one slab at a time, so `checked` can be a plain counter.
  KeptFrameCheck() : CPacketFilter(serial_in_order) {}
  const char* name() const override { return "CHECK"; }
  veltor::packetpipe::CPipeContext* Process(veltor::packetpipe::CPipeContext& slab) override {
    using namespace veltor::packetpipe;
    for (size_t i = 0; i < slab.DatagramCount(); ++i) {
      CXDatagram* d = slab.DatagramAt(i);
      FlowFrame fresh, kept;
      // Protocol 6 is TCP. This walk ignores what the stages stored and serves as the reference
      // for the kept result.
      const bool found = FindFlowFrame(*d, 6, 20, fresh);
      // The two lookups must also agree on failure: a frame the fresh walk rejects may not have
      // usable kept headers.
      EXPECT_EQ(FindTCPFrame(*d, kept), found);
      if (!found) continue;
      EXPECT_EQ(kept.ip, fresh.ip);
      EXPECT_EQ(kept.transport, fresh.transport);
      char key[kSessionKeyIP4Size];
      // The key is rebuilt from the header bytes as they are now, so a stage that rewrites an
      // address without renewing the kept key fails here.
      MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(fresh.ip),
                                  reinterpret_cast<const tcphdr*>(fresh.transport), key);
      EXPECT_STREQ(TCPFlowKey(*d, kept), key);
      // Counts the datagrams that were really compared. A test can then tell a full pass from one
      // where no TCP header was found.
      ++checked;
    }
    return &slab;
  }
  size_t checked = 0;
};

}  // namespace

TEST(TCPReassStage, MetersAConnectionAndRemovesItWhenBothSidesClose) {
  // Both rounds expect identical numbers, so content work must not change how a connection is
  // metered, counted or closed.
  for (const Settings& settings : {Settings{}, kContent}) {
    FlowSlab slab(settings);
    CFilterTCPReass stage(slab.ConfigPath(), 0);
    const auto seen = slab.Run({&stage}, Connection(Client(40000), 0));
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(CountType(seen, PM_NEW_FLOW), 1u);
    EXPECT_EQ(seen[0].records.size(), 1u);  // the NEW_FLOW with the SYN
    // Handshake latency: from the SYN to the first segment without SYN after the SYN-ACK (the ACK, 2 ms).
    EXPECT_EQ(SessionUpdates(seen), (std::vector<std::pair<int, uint64_t>>{{6, 2000}}));
    EXPECT_TRUE(seen[0].flags & CXDatagram::kFlowHashPresent);
    EXPECT_TRUE(seen[2].flowFlags & CXTCPFlow::FLOWF_SEQBASE);
    auto page = slab.Page(stage.name(), CFilterTCPReass::kFields);
    EXPECT_EQ(page["total"], 1u);
    EXPECT_EQ(page["latency-samp"], 1u);
    EXPECT_EQ(page["retran-samp"], 0u);
    EXPECT_EQ(page["rst-fins"], 1u);
    EXPECT_EQ(page["tailclosed"], 1u);
    EXPECT_EQ(page["master-size"], 0u);
    // The second FIN arrives in the last frame, so the flow has to be gone by the end of this run,
    // without a later segment to trigger its removal.
    EXPECT_EQ(stage.FlowCount(), 0u);
  }
}

TEST(TCPReassStage, FlowCreationRules) {
  struct Case {
    const char* what;
    // A 0 skips a turn but keeps its place: in {SYN, 0, SYN, SYN | ACK, ACK} the client sends at
    // 0, 2 and 4 ms and the server at 3 ms.
    std::vector<uint8_t> flags;  // client, server, client, ... alternately
    size_t flows;
    size_t latency;
  } cases[] = {
      {"no SYN creates nothing", {ACK, ACK, ACK}, 0, 0},
      {"SYN-ACK first", {0, SYN | ACK, ACK}, 1, 1},
      {"two SYNs are one flow", {SYN, 0, SYN, SYN | ACK, ACK}, 1, 1},
      {"no SYN-ACK, no latency", {SYN, 0, ACK, ACK}, 1, 0},
      {"RST from both sides closes (the first RST ends the handshake)", {SYN, SYN | ACK, RST, RST}, 0, 1},
  };
  for (const Case& c : cases) {
    FlowSlab slab;
    CFilterTCPReass stage(slab.ConfigPath(), 0);
    std::vector<Frame> frames;
    Seg client = Client(40001);
    for (size_t i = 0; i < c.flags.size(); ++i) {
      if (c.flags[i] == 0) continue;
      Seg s = i % 2 == 0 ? client : client.Reply();
      s.flags = c.flags[i];
      // Every segment of a side repeats the same numbers, so the outcome depends on the flags
      // alone.
      s.seq = i % 2 == 0 ? 100 : 500;
      s.ack = i % 2 == 0 ? 501 : 101;
      frames.push_back(At(s, static_cast<int64_t>(i) * 1000));
    }
    const auto seen = slab.Run({&stage}, frames);
    EXPECT_EQ(stage.FlowCount(), c.flows) << c.what;
    size_t latency = 0;
    // Counts meter 6, the handshake latency, and ignores other meters a case may produce.
    for (auto [meter, value] : SessionUpdates(seen)) latency += meter == 6 ? 1 : 0;
    EXPECT_EQ(latency, c.latency) << c.what;
    // An upper bound because the first case creates no flow at all. A second SYN or a SYN-ACK that
    // made another flow would give 2.
    EXPECT_LE(slab.Page(stage.name(), CFilterTCPReass::kFields)["total"], 1u) << c.what;
  }
}

TEST(TCPReassStage, CountsRetransmittedDataButNotKeepAlives) {
  FlowSlab slab;
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  auto frames = Connection(Client(40002), 0, "request");
  // Copied at 3000 us and moved to 3500 us, with the same sequence number and bytes, so the stage
  // sees a true repeat.
  Frame again = frames[3];  // the request once more
  again.microseconds += 500;
  Seg keepAlive = Client(40002);
  // The request has 7 bytes, 101 to 107, so the next new byte is 108. A one-byte segment at 107
  // covers old data but is a keep-alive and must not add to the retransmission meter.
  keepAlive.seq = 107;  // one below the next byte
  keepAlive.flags = ACK;
  keepAlive.payload = "k";
  // Both go in front of the answer at 4000 us, which keeps the frames in time order: 3000, 3500,
  // 3600, 4000.
  frames.insert(frames.begin() + 4, {again, At(keepAlive, 3600)});
  const auto seen = slab.Run({&stage}, frames);
  // Meter 7 appears once with value 1: the repeated request is reported and the keep-alive adds
  // neither a record nor a count.
  EXPECT_EQ(SessionUpdates(seen), (std::vector<std::pair<int, uint64_t>>{{6, 2000}, {7, 1}}));
  EXPECT_EQ(slab.Page(stage.name(), CFilterTCPReass::kFields)["retran-samp"], 1u);
}

TEST(TCPReassStage, FindsTheHeadersOfEveryLinkType) {
  Seg syn = Client(40003);
  syn.flags = SYN;
  const std::string ip = TcpPacket(syn);
  // `extra` is the number of bytes by which the wire length exceeds the captured length; the cases
  // with 4 and 5 test where that difference stops being accepted.
  auto frame = [](std::string bytes, int link, uint32_t extra, uint32_t flags) {
    Frame f;
    f.bytes = std::move(bytes), f.linkType = link, f.wireExtra = extra, f.flags = flags;
    return f;
  };
  // Fourteen filler bytes and the two-byte ethertype make a 16-byte header before the IP packet.
  std::string cooked(14, '\0');
  cooked += std::string("\x08\x00", 2) + ip;
  // The string lengths are given explicitly because the tags contain zero bytes, at which a plain
  // literal would end. One tag puts the IP header at 12 + 6 = 18, two tags put it at 12 + 10 = 22.
  const std::string vlan = std::string(12, '\x22') + std::string("\x81\x00\x00\x05\x08\x00", 6) + ip;
  const std::string qinq = std::string(12, '\x22') + std::string("\x81\x00\x00\x05\x81\x00\x00\x06\x08\x00", 10) + ip;
  struct Case {
    const char* what;
    Frame f;
    bool seen;
  } cases[] = {
      {"ethernet", frame(Ethernet(ip), 1, 0, 0), true},
      {"raw ip", frame(ip, 12, 0, 0), true},
      {"raw ip 101", frame(ip, 101, 0, 0), true},
      {"linux cooked", frame(cooked, 113, 0, 0), true},
      {"vlan", frame(vlan, 1, 0, 0), true},
      {"vlan in vlan", frame(qinq, 1, 0, 0), true},
      {"mpls, bottom in the second label (header at 22)", frame(Mpls(ip, 2, true), 1, 0, 0), true},
      {"mpls without a bottom label in four", frame(Mpls(ip, 4, false), 1, 0, 0), false},
      {"fcs counted with its flag", frame(Ethernet(ip), 1, 4, CXDatagram::kFcsAllowance), true},
      {"fcs counted without its flag", frame(Ethernet(ip), 1, 4, 0), false},
      {"wire 5 above captured", frame(Ethernet(ip), 1, 5, CXDatagram::kFcsAllowance), false},
      {"truncated tcp header", frame(Ethernet(ip.substr(0, 30)), 1, 0, 0), false},
      {"held fragment", frame(Ethernet(ip), 1, 0, 0x10000), false},
      {"ipv6 ethertype", frame(std::string(12, '\x22') + std::string("\x86\xDD", 2) + ip, 1, 0, 0), false},
  };
  // The second stage takes the headers and the key the first kept in the datagram.
  for (const Case& c : cases) {
    FlowSlab slab;
    CFilterTCPReass stage(slab.ConfigPath(), 0), again(slab.ConfigPath(), 0);
    // Runs last, after both stages have handled the datagram, and compares the kept headers with a
    // fresh walk for rejected frames as well.
    KeptFrameCheck check;
    slab.Run({&stage, &again, &check}, {c.f});
    EXPECT_EQ(stage.FlowCount(), c.seen ? 1u : 0u) << c.what;
    EXPECT_EQ(again.FlowCount(), c.seen ? 1u : 0u) << c.what;
    if (c.seen) {
      char key[kSessionKeyIP4Size];
      // Built from the Seg's own fields instead of the frame, so finding the flow shows that the
      // second stage filed it under the right key and did not merely create some flow.
      MakeSessionKeyIP4(6, syn.src, syn.sport, syn.dst, syn.dport, key);
      EXPECT_NE(again.FindFlow(key), nullptr) << c.what;
    }
  }
}

TEST(TCPReassStage, TheKeptHeadersAndKeyFollowTheFrame) {
  // A rewritten client address (a forwarded-for header) gives later stages the rewritten key.
  FlowSlab slab({{"Reassembly/TCPReassembly/Direction", "IN,OUT"},
                 {"Reassembly/TCPReassembly/Applications/EnableXFFDeproxy", "true"}});
  // Two shards run in sequence, so whichever one owns a flow, the check behind them sees its
  // rewritten frames.
  CFilterTCPReass shard0(slab.ConfigPath(), 256), shard1(slab.ConfigPath(), 257);
  KeptFrameCheck check;
  std::vector<Frame> frames;
  for (uint16_t port = 42000; port < 42008; ++port) {
    // Starts are 10 ms apart and a connection lasts 6 ms, so the eight connections do not overlap
    // in time.
    const auto c = Connection(Client(port), port * 10000LL,
                              "GET /a HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.1.2.3\r\nAccept: */*\r\nA: b\r\n\r\n",
                              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    frames.insert(frames.end(), c.begin(), c.end());
  }
  const auto seen = slab.Run({&shard0, &shard1, &check}, frames);
  // Eight connections of seven frames make 56; each must still be found as TCP after a rewrite.
  EXPECT_EQ(check.checked, frames.size());
  size_t rewritten = 0;
  // Offset 14 + 16 is the IPv4 destination address behind an Ethernet header. This therefore
  // counts segments towards the client whose address now reads 10.1.2.3.
  for (const Seen& s : seen) rewritten += s.bytes.substr(14 + 16, 4) == std::string("\x0A\x01\x02\x03", 4) ? 1 : 0;
  EXPECT_GT(rewritten, 0u);

  // A plug-in that sets another packet or link type has the frame walked again.
  std::string bytes = Ethernet(TcpPacket(Client(42100)));
  pcap_pkthdr header{};
  header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
  CXDatagram d(DLT_EN10MB, 0, 0, header, reinterpret_cast<unsigned char*>(bytes.data()));
  // The packet memory belongs to the string `bytes`, so the datagram must not regard itself as its
  // owner.
  d.ClearFlags(static_cast<int>(CXDatagram::kOwnsPacket));
  veltor::packetpipe::FlowFrame frame;
  ASSERT_TRUE(veltor::packetpipe::FindTCPFrame(d, frame));
  // 14 bytes of Ethernet plus 20 of IPv4 without options.
  EXPECT_EQ(frame.transport - d.m_packet, 34);
  // Held as a string of its own, so the key of the first frame can still be compared after the
  // datagram has been given another one.
  const std::string first = veltor::packetpipe::TCPFlowKey(d, frame);
  const std::string other = Ethernet(TcpPacket(Client(42101)));
  // Both packets have the same length and layout and differ in the client port, 42100 against
  // 42101. A kept result that was not renewed would still show the old key.
  d.SetPacket(reinterpret_cast<const unsigned char*>(other.data()), static_cast<unsigned int>(other.size()));
  ASSERT_TRUE(veltor::packetpipe::FindTCPFrame(d, frame));
  EXPECT_EQ(frame.transport, d.m_packet + 34);
  EXPECT_NE(veltor::packetpipe::TCPFlowKey(d, frame), first);
  d.SetLinkType(12);  // raw IP: the Ethernet header now reads as a bad IPv4 one
  EXPECT_FALSE(veltor::packetpipe::FindTCPFrame(d, frame));
}

TEST(TCPReassStage, ShardsSplitFlowsByTheirKeyHash) {
  FlowSlab slab;
  // 257 is 0x101, and the shard built with it carries the name ending in 01-01. Together the two
  // shards must cover the flows without sharing one.
  CFilterTCPReass shard0(slab.ConfigPath(), 256), shard1(slab.ConfigPath(), 257);
  EXPECT_STREQ(shard1.name(), "TCPReass-01-01");
  std::vector<Frame> frames;
  size_t odd = 0;
  for (uint16_t port = 41000; port < 41040; ++port) {
    Seg syn = Client(port);
    syn.flags = SYN;
    frames.push_back(At(syn, 0));
    char key[kSessionKeyIP4Size];
    MakeSessionKeyIP4(6, syn.src, syn.sport, syn.dst, syn.dport, key);
    // Hashes the 41 characters of the key without its terminating zero. An odd hash belongs to
    // shard 1, an even one to shard 0, so the test repeats the stage's own choice.
    odd += veltor::MurmurHash2(key, 41, 0x465CF14) & 1;
  }
  slab.Run({&shard0, &shard1}, frames);
  EXPECT_EQ(shard1.FlowCount(), odd);
  // The 40 ports make 40 flows. If both shards took a flow, or neither did, one of the two counts
  // would be off.
  EXPECT_EQ(shard0.FlowCount(), 40 - odd);
  EXPECT_GT(odd, 0u);
}

TEST(TCPReassStage, ClassifiesContent) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nUser-Agent: x\r\nAccept-Language: en\r\n\r\n";
  std::string hello(60, '\0');
  // The two lengths must fit: 56 is the 52 that follows plus the 4 bytes that carry the inner type
  // and length. The buffer holds 60 bytes where 5 + 56 = 61 are announced, so a record need not be
  // complete to be classified. The altered case writes 57 in place of 56.
  const unsigned char head[] = {22, 3, 1, 0, 56, 1, 0, 0, 52};
  std::copy(head, head + 9, hello.begin());
  struct Case {
    std::string bytes;
    uint16_t sport, dport;
    // Compared for equality, not as a bit test: a CONNECT request must yield FLOWF_CONNECT without
    // FLOWF_HTTP. The greeting appears twice to show that the source port decides too, 21 against
    // 2121.
    uint32_t cls;
  } cases[] = {
      {get, 40000, 80, CFilterTCPReass::FLOWF_HTTP},
      {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\n" + std::string(30, 'b'), 80, 40000, CFilterTCPReass::FLOWF_HTTP},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n" + std::string(30, 'b'), 40000, 80, 0},
      {"GET / HTTP/1.1 with no line end at all" + std::string(30, 'b'), 40000, 80, 0},
      {"GETX / HTTP/1.1\r\n", 40000, 80, 0},
      {hello, 40000, 443, CFilterTCPReass::FLOWF_TLS},
      {hello.substr(0, 4) + "\x39" + hello.substr(5), 40000, 443, 0},  // lengths disagree
      {"CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 40000, 8080, CFilterTCPReass::FLOWF_HTTP * 0 + CFilterTCPReass::FLOWF_CONNECT},
      {"220 ftp server ready", 21, 40000, CFilterTCPReass::FLOWF_FTPCTL},
      {"220 ftp server ready", 2121, 40000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CFilterTCPReass::ClassifyContent(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                               c.sport, c.dport),
              c.cls)
        << c.bytes;
}

namespace {

// What a real client sends first: `command` (with "%PORT%" replaced) runs against a loopback listener that
// reads until the end of a header block or of the first TLS record, then hangs up.
std::string FirstClientBytes(const std::string& command) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the system pick a free port, and getsockname writes the
  // chosen one back into `addr`. Listening starts before the client is launched, so its connection
  // attempt finds an open port.
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no loopback listener");
  std::string cmd = command;
  // `command` must contain "%PORT%"; without it find returns npos and replace throws
  // std::out_of_range.
  cmd.replace(cmd.find("%PORT%"), 6, std::to_string(ntohs(addr.sin_port)));
  // The client needs its own thread because accepting and reading happen in this one. "|| true"
  // hides the client's exit status, as it is cut off without an answer and may well report an
  // error.
  std::thread client([cmd] { veltor::test::CommandOutput(cmd + " >/dev/null 2>&1 </dev/null || true"); });
  std::string got;
  pollfd p{listener, POLLIN, 0};
  // A client that never connects ends the wait after 20 seconds with an empty result, which the
  // caller's size check then reports.
  if (poll(&p, 1, 20000) == 1) {
    const int c = accept(listener, nullptr, nullptr);
    auto complete = [&] {
      // A first byte of 22 marks a TLS record: 5 header bytes plus a big-endian length in bytes 3
      // and 4. With 2 and 0 there, 5 + 512 = 517 bytes are needed. The casts to unsigned char keep
      // a byte of 0x80 or above from turning into a negative number.
      if (!got.empty() && got[0] == 22)
        return got.size() >= 5 && got.size() >= 5u + (static_cast<size_t>(static_cast<unsigned char>(got[3])) << 8 |
                                                      static_cast<unsigned char>(got[4]));
      return got.find("\r\n\r\n") != std::string::npos;
    };
    char buf[4096];
    pollfd q{c, POLLIN, 0};
    // A single read may return part of the request, so reading goes on until it is complete, the
    // peer closes, or 20 seconds pass without data.
    while (!complete() && poll(&q, 1, 20000) == 1) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Closed before the join: the client is still waiting for an answer, and the hang-up is what
    // lets it finish before its own timeout.
    close(c);
  }
  close(listener);
  client.join();
  return got;
}

// What a real server sends first, by a python3 script that prints it in hex.
std::string FirstServerBytes(const std::string& script) {
  // The script travels inside single quotes of the shell, so it must not contain one itself; the
  // scripts below use double quotes throughout.
  const std::string hex = veltor::test::CommandOutput("/usr/bin/python3 -c '" + script + "' 2>/dev/null");
  std::string out;
  // Two digits make one byte, "48" giving 0x48. The bound i + 1 < size leaves out a single
  // trailing character such as the newline from print, and empty output gives an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

TEST(TCPReassStage, ClassifiesWhatRealClientsAndServersSend) {
  TempDir dir;
  veltor::test::WriteFile(dir.path() + "/index.html", "<html>hello</html>\n");
  // "%s" stands for the requested path and is replaced by splicing at its position. The server
  // thread answers one request, and the script prints the header block up to and including the
  // blank line, without the body.
  const std::string httpServer =
      "import http.server, socket, threading, os, functools\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=\"" + dir.path() + "\")\n"
      "srv = http.server.HTTPServer((\"127.0.0.1\", 0), h)\n"
      "threading.Thread(target=srv.handle_request).start()\n"
      "s = socket.create_connection(srv.server_address)\n"
      "s.sendall(b\"GET /%s HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n\")\n"
      "b = b\"\"\n"
      "while b.find(b\"\\r\\n\\r\\n\") < 0:\n"
      "  b += s.recv(4096)\n"
      "print(b[:b.find(b\"\\r\\n\\r\\n\") + 4].hex())\n";
  // An FTP server speaks first, so the script connects, sends nothing and reads up to the first
  // line end.
  const std::string ftpServer =
      "import socket, threading\n"
      "from pyftpdlib.servers import FTPServer\n"
      "from pyftpdlib.handlers import FTPHandler\n"
      "srv = FTPServer((\"127.0.0.1\", 0), FTPHandler)\n"
      "threading.Thread(target=srv.serve_forever, kwargs={\"timeout\": 0.2}, daemon=True).start()\n"
      "s = socket.create_connection(srv.address)\n"
      "b = b\"\"\n"
      "while not b.endswith(b\"\\r\\n\"):\n"
      "  b += s.recv(4096)\n"
      "print(b.hex())\n"
      "srv.close_all()\n";
  // The FTP part after the loop reads cases[7], so the pyftpdlib entry has to stay the eighth; a
  // new case belongs behind it.
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t sport, dport;
    uint32_t cls;
  } cases[] = {
      {"curl's default request", FirstClientBytes("curl -s -m 20 http://127.0.0.1:%PORT%/index.html"), 40000, 80,
       CFilterTCPReass::FLOWF_HTTP},
      {"curl's HEAD", FirstClientBytes("curl -s -m 20 -I http://127.0.0.1:%PORT%/"), 40000, 80,
       CFilterTCPReass::FLOWF_HTTP},
      {"curl's POST", FirstClientBytes("curl -s -m 20 -d a=b http://127.0.0.1:%PORT%/"), 40000, 80,
       CFilterTCPReass::FLOWF_HTTP},
      {"openssl s_client", FirstClientBytes("timeout 20 openssl s_client -connect 127.0.0.1:%PORT%"), 40000, 443,
       CFilterTCPReass::FLOWF_TLS},
      {"openssl s_client -tls1_2", FirstClientBytes("timeout 20 openssl s_client -tls1_2 -connect 127.0.0.1:%PORT%"),
       40000, 443, CFilterTCPReass::FLOWF_TLS},
      {"http.server's 200", FirstServerBytes(httpServer.substr(0, httpServer.find("%s")) + "index.html" +
                                             httpServer.substr(httpServer.find("%s") + 2)),
       80, 40000, CFilterTCPReass::FLOWF_HTTP},
      {"http.server's 404", FirstServerBytes(httpServer.substr(0, httpServer.find("%s")) + "missing" +
                                             httpServer.substr(httpServer.find("%s") + 2)),
       80, 40000, CFilterTCPReass::FLOWF_HTTP},
      {"pyftpdlib's greeting", FirstServerBytes(ftpServer), 21, 40000, CFilterTCPReass::FLOWF_FTPCTL},
  };
  for (const Case& c : cases) {
    // A tool that is not installed or failed to start leaves few or no bytes. Stopping here names
    // the case, where the classification would just report a mismatch.
    ASSERT_GT(c.bytes.size(), 9u) << c.what;
    EXPECT_EQ(CFilterTCPReass::ClassifyContent(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(),
                                               c.sport, c.dport),
              c.cls)
        << c.what << ": " << c.bytes;
  }

  // The FTP greeting is shorter than 50 bytes and the client waits for it: it alone classifies the flow.
  const std::string greeting = cases[7].bytes;
  ASSERT_LT(greeting.size(), 50u);
  FlowSlab slab(kContent);
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  Seg client = Client(5021);
  client.dport = 21;
  auto frames = Connection(client, 0);
  // Keeps SYN, SYN-ACK and ACK; the data and FIN segments make way for the server's greeting.
  frames.resize(3);
  Seg server = client.Reply();
  server.seq = 501, server.ack = 101, server.flags = ACK | PSH, server.payload = greeting;
  frames.push_back(At(server, 3000));
  // The client acknowledges the greeting without sending data. Its datagram is the last one, and
  // the flow flags it carries are the ones checked.
  client.seq = 101, client.ack = 501 + static_cast<uint32_t>(greeting.size()), client.flags = ACK;
  frames.push_back(At(client, 4000));
  const auto seen = slab.Run({&stage}, frames);
  EXPECT_NE(seen.back().flowFlags & CFilterTCPReass::FLOWF_FTPCTL, 0u);
}

TEST(TCPReassStage, SelectsContentAfterFiftyBytesOnTheChosenPorts) {
  struct Case {
    const char* ports;
    uint16_t dport;
    size_t first, second;  // request bytes in two segments
    bool classified;
  } cases[] = {
      {"", 80, 50, 0, false},    // exactly 50: not yet
      {"", 80, 50, 1, true},     // 51
      {"80,443", 8080, 60, 0, false},
      {"80,443", 443, 60, 0, true},
  };
  for (const Case& c : cases) {
    Settings settings = kContent;
    if (*c.ports) settings["Reassembly/TCPReassembly/Ports"] = c.ports;
    FlowSlab slab(settings);
    RecordingDiscovery scripts({{"A"}}, {});
    CFilterTCPReass stage(slab.ConfigPath(), 0);
    Seg client = Client(5000);
    client.dport = c.dport;
    std::string request = "GET / HTTP/1.1\r\nHost: a\r\nAccept: b\r\n\r\n";
    // The request proper has 38 bytes, so padding to 50, 51 or 60 leaves the header block whole
    // and changes nothing but the length. What varies between cases is then the amount of data and
    // the port.
    request.resize(c.first + c.second, 'x');
    auto frames = Connection(client, 0);
    frames.resize(3);
    Seg data = client;
    data.seq = 101, data.flags = ACK, data.payload = request.substr(0, c.first);
    frames.push_back(At(data, 3000));
    if (c.second) {
      // The second segment continues exactly where the first ended, 101 + 50 = 151, so the 51st
      // byte arrives in order.
      data.seq += static_cast<uint32_t>(c.first), data.payload = request.substr(c.first);
      frames.push_back(At(data, 4000));
    }
    Seg ack = client.Reply();
    ack.flags = ACK, ack.seq = 501;
    frames.push_back(At(ack, 5000));
    const auto seen = slab.Run({&stage}, frames);
    // In the last case the request is plain HTTP on port 443 and is still classed as HTTP: the
    // port list decides whether content is examined, not what it is taken for.
    EXPECT_EQ((seen.back().flowFlags & CFilterTCPReass::FLOWF_HTTP) != 0, c.classified) << c.ports << c.dport;
    // The scripts get the stream whatever the ports.
    EXPECT_NE(std::find_if(scripts.calls.begin(), scripts.calls.end(),
                           [](const std::string& s) { return s.rfind("payload:dir=1", 0) == 0; }),
              scripts.calls.end());
  }
}

TEST(TCPReassStage, SwitchesOffFragmentedOrOverfullStreams) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, size_t>> segments;  // (offset after the first byte, length)
    size_t outOfWindow;
  } cases[] = {
      {"17 fragments behind a gap", {}, 1},
      {"more than the bound buffered", {{10, 600}, {700, 600}}, 1},
      {"within the bound", {{10, 600}}, 0},
  };
  // One-byte pieces at offsets 10, 13, ... 58 touch neither each other nor the start of the
  // stream, so nothing can be merged or delivered and 17 separate fragments pile up.
  for (uint32_t i = 0; i < 17; ++i) cases[0].segments.push_back({10 + 3 * i, 1});
  for (const Case& c : cases) {
    Settings settings = kContent;
    // The bound lies between the other two cases: 600 + 600 = 1200 bytes exceed 1000, a single
    // piece of 600 does not.
    settings["Reassembly/TCPReassembly/MaxBufferedBytes"] = "1000";
    FlowSlab slab(settings);
    CFilterTCPReass stage(slab.ConfigPath(), 0);
    auto frames = Connection(Client(40004), 0);
    frames.resize(3);
    for (auto [offset, length] : c.segments) {
      Seg s = Client(40004);
      // Data would begin at 101, so the smallest offset of 10 leaves the first ten bytes open and
      // everything sent here has to be buffered.
      s.seq = 101 + offset, s.flags = ACK, s.payload = std::string(length, 'q');
      frames.push_back(At(s, 4000));
    }
    Seg ack = Client(40004).Reply();
    ack.seq = 501, ack.flags = ACK;
    frames.push_back(At(ack, 5000));  // carries the flags the segment before left
    const auto seen = slab.Run({&stage}, frames);
    EXPECT_EQ(slab.Page(stage.name(), CFilterTCPReass::kFields)["out-of-window"], c.outOfWindow) << c.what;
    // Compares with the whole mask, so if it has more than one bit a partly switched-off stream
    // does not pass.
    const bool off = (seen.back().flowFlags & CFilterTCPReass::FLOWF_REASSOFF) == CFilterTCPReass::FLOWF_REASSOFF;
    EXPECT_EQ(off, c.outOfWindow > 0) << c.what;
    const CXTCPFlow* flow = stage.FindFlow("06A:0A.00.00.01:p-9C44_0A.00.00.02:p-0050");
    ASSERT_NE(flow, nullptr) << c.what;  // switched off, still tracked
    if (c.outOfWindow) {
      // Switching a stream off must also give up what it had buffered, or the bytes would be held
      // until the flow ends.
      EXPECT_EQ(flow->GetBufferedBytes(CXTCPFlow::STREAM_DIR_REQ), 0u) << c.what;
    }
  }
}

TEST(TCPReassStage, KeepsFlowsWithoutContentWorkUntilTheyClose) {
  // Without a Direction setting no flow has content work; each must still be metered once, whatever the
  // tail walks of the flows after it.
  FlowSlab slab;
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  const auto first = Connection(Client(42000), 0);
  // The connection is split in the middle of its handshake. The nine new flows come between
  // SYN-ACK and ACK, and the half-open flow must survive them for its latency to be measured.
  frames.insert(frames.end(), first.begin(), first.begin() + 2);  // SYN, SYN-ACK
  for (uint16_t port = 42001; port < 42010; ++port) {
    Seg syn = Client(port);
    syn.flags = SYN;
    frames.push_back(At(syn, 1500));
  }
  frames.insert(frames.end(), first.begin() + 2, first.end());  // the rest of the first connection
  const auto seen = slab.Run({&stage}, frames);
  const auto page = slab.Page(stage.name(), CFilterTCPReass::kFields);
  EXPECT_EQ(page.at("total"), 10u);
  EXPECT_EQ(page.at("latency-samp"), 1u);
  EXPECT_EQ(page.at("tailclosed"), 1u);
  // Of ten flows created one is closed by both sides, leaving the nine that sent nothing but a
  // SYN.
  EXPECT_EQ(stage.FlowCount(), 9u);
}

TEST(TCPReassStage, PrunesTheLeastRecentlyActiveFlows) {
  TempDir dir;
  LogCapture log(dir / "log");
  FlowSlab slab({{"Reassembly/TCPFlowTrack/HiWater", "1000"}, {"Reassembly/TCPFlowTrack/LoWater", "500"}});
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  // One flow more than the high water, 1 us apart, so the order of activity is the order of the
  // ports.
  for (uint32_t i = 0; i < 1001; ++i) {
    Seg syn = Client(static_cast<uint16_t>(10000 + i));
    syn.flags = SYN;
    frames.push_back(At(syn, i));
  }
  slab.Run({&stage}, frames, 64);
  EXPECT_EQ(stage.FlowCount(), 500u);
  EXPECT_NE(stage.FindFlow("06A:0A.00.00.01:p-2AF8_0A.00.00.02:p-0050"), nullptr);  // the 1001st (port 11000)
  EXPECT_EQ(stage.FindFlow("06A:0A.00.00.01:p-2710_0A.00.00.02:p-0050"), nullptr);  // the first
  EXPECT_TRUE(log.Has("TCP Reass : Pruned down to 500 from 1000"));
  const auto page = slab.Page(stage.name(), CFilterTCPReass::kFields);
  EXPECT_EQ(page.at("prunes"), 1u);
  // Creating flow 1001 passes the limit of 1000 and pruning goes down to 500, which removes 1001 -
  // 500 = 501 flows in a single prune.
  EXPECT_EQ(page.at("pruneactive"), 501u);
}

TEST(TCPReassStage, PruningToZeroKeepsTheCurrentFlow) {
  // With a low water of 0 the flow of the segment being processed must survive its own prune: its close
  // flags are written after it (AddressSanitizer sees a use after free otherwise).
  FlowSlab slab({{"Reassembly/TCPFlowTrack/HiWater", "2"}, {"Reassembly/TCPFlowTrack/LoWater", "0"}});
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  // The third SYN exceeds the high water of 2 and starts a prune towards 0 while its own flow is
  // in use.
  for (uint16_t port = 43000; port < 43003; ++port) {
    Seg syn = Client(port);
    syn.flags = SYN;
    frames.push_back(At(syn, 0));
  }
  Seg fin = Client(43002);
  fin.flags = FIN | ACK;
  frames.push_back(At(fin, 1000));
  Seg another = Client(43003);
  another.flags = SYN | FIN;  // creates a flow whose segment closes one side at once
  frames.push_back(At(another, 2000));
  // The same segment again finds the existing flow. Both FINs come from the client, so the flow
  // counts as closed on one side and must still be there at the end (A7FB is port 43003).
  frames.push_back(At(another, 2000));
  slab.Run({&stage}, frames);
  EXPECT_LE(stage.FlowCount(), 2u);
  EXPECT_NE(stage.FindFlow("06A:0A.00.00.01:p-A7FB_0A.00.00.02:p-0050"), nullptr);
}

TEST(TCPReassStage, AdaptsItsTailBatch) {
  // Closed and idle flows removed in full batches double the next walk; a kept flow halves it.
  FlowSlab slab;
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  for (uint16_t port = 44000; port < 44008; ++port) {
    Seg syn = Client(port);
    syn.flags = SYN;
    frames.push_back(At(syn, 0));
  }
  Seg late = Client(44100);
  late.flags = SYN;
  // Walks at 200, 400, 600 and 800 s remove 1, 2, 4 and 4 flows. After the third, one of the first
  // eight and three late ones remain; at 800 s these four are idle and go, and the walk of 8 then
  // meets the flow just created. That makes 11 removed, one left, and a batch halved from 8 to 4.
  for (int i = 0; i < 4; ++i) {  // each new flow 200 s later: the walk finds the old ones idle
    late.sport = static_cast<uint16_t>(44100 + i);
    frames.push_back(At(late, 200000000LL * (i + 1)));
  }
  slab.Run({&stage}, frames);
  const auto page = slab.Page(stage.name(), CFilterTCPReass::kFields);
  // While the first eight are fresh each walk keeps one and stays at 1; then walks of 1, 2 and 4 remove
  // only idle flows and double; the walk of 8 ends at the newest flow, kept, and halves.
  EXPECT_EQ(page.at("expired"), 11u);
  EXPECT_EQ(stage.FlowCount(), 1u);
  EXPECT_EQ(stage.ExpireTailSize(), 4);
}

TEST(TCPReassStage, ConfigurationSwitches) {
  TempDir dir;
  LogCapture log(dir / "log");
  // The first case sets both marks to 10, so equal values are refused already and not just a low
  // water above the high one.
  struct Case {
    Settings settings;
    bool enabled;
    const char* line;
  } cases[] = {
      {{{"Reassembly/TCPFlowTrack/HiWater", "10"}, {"Reassembly/TCPFlowTrack/LoWater", "10"}}, false,
       "Error in config file TCPFlowTrack : Lowater cant be greater than Hiwater"},
      {{{"Reassembly/TCPFlowTrack/Enabled", "false"}}, false, "TCP Flow Tracking is : FALSE"},
      {{{"Reassembly/TCPReassembly/Direction", "IN"}}, true, "TCP Reass IN..............: TRUE , OUT FALSE"},
      {{{"Reassembly/TCPReassembly/Applications/EnableURILog", "false"}}, true, "TCP Reass URILOG..........: DISABLED"},
  };
  for (const Case& c : cases) {
    FlowSlab slab(c.settings);
    CFilterTCPReass stage(slab.ConfigPath(), 0);
    EXPECT_EQ(stage.Enabled(), c.enabled) << c.line;
    // The stage is never run here, so constructing it must be enough to produce the line. One
    // capture serves all cases, so a new case needs a line that no earlier case writes.
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  // The mode lives in the App section, which the slab's context writes itself: a file of our own.
  const std::string xml = dir / "tap.xml";
  veltor::test::WriteFile(xml, "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App><VeltorMode>NETFLOW_TAP</VeltorMode>"
                               "</App></ZYDASurgeConfig>\n");
  EXPECT_FALSE(CFilterTCPReass(xml, 0).Enabled());
  EXPECT_TRUE(log.Has("Mode is NETFLOW_TAP , all TCP Reassembly options are disabled "));
  veltor::test::WriteFile(xml, "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App><VeltorMode>netflow_tap</VeltorMode>"
                               "</App></ZYDASurgeConfig>\n");
  // The same mode in lower case does not match: the comparison respects case and the stage stays
  // enabled.
  EXPECT_TRUE(CFilterTCPReass(xml, 0).Enabled());
}

TEST(TCPReassStage, CallsScriptsAndMonitorsInOrder) {
  for (bool content : {false, true}) {
    FlowSlab slab(content ? kContent : Settings{});
    // A declines the flow and B accepts it. The expected calls give onnewflow and payload to both,
    // so one acceptance is enough for the whole set.
    RecordingDiscovery scripts({{"A", false}, {"B", true}}, {{"R", true, 0x401, 0x404}});
    // Writes into the scripts' own list, which makes the order between monitors and scripts
    // visible.
    RecordingMonitor monitor(&scripts.calls);
    // The context keeps a bare pointer, so the monitor has to outlive the stage, whose removal of
    // a flow still calls it.
    slab.Slab().PluginContext().m_flowMonitors.push_back(&monitor);
    {
      // Lives in an inner scope so that its destruction, which ends the open flow, has already
      // added its calls when the list is compared below.
      CFilterTCPReass stage(slab.ConfigPath(), 0);
      auto frames = Connection(Client(45000), 0, "hello", "world");
      // A second connection pruned is not part of this; a third left open ends with the stage.
      Seg open = Client(45001);
      open.flags = SYN;
      // Put first, so the calls made for creating the open flow form one block at the front of the
      // list.
      frames.insert(frames.begin(), At(open, 0));
      const auto seen = slab.Run({&stage}, frames);
      // Every datagram of the first flow after its creation carries the last verdict's mark.
      EXPECT_EQ(seen.back().flags & 0x404u, 0x404u);
      const std::vector<std::string> head(scripts.calls.begin(), scripts.calls.begin() + 7);
      EXPECT_EQ(head, (std::vector<std::string>{"monitor::t=1000:len=0", "attr::A", "attr::B", "filter:A", "filter:B",
                                                "onnewflow:A", "onnewflow:B"}));
      // Seven script and monitor calls plus the ring filter make eight. With them gone the list
      // begins with the first connection and one expected sequence fits.
      scripts.calls.erase(scripts.calls.begin(), scripts.calls.begin() + 8);  // and the open flow's ring filter
    }
    // The first connection's part, then the open flow's end with the stage.
    std::vector<std::string> want = {"monitor::t=1000:len=0", "attr::A", "attr::B", "filter:A", "filter:B",
                                     "onnewflow:A", "onnewflow:B", "ring-filter:R",
                                     "payload:dir=1:at=0:hello:A", "payload:dir=1:at=0:hello:B",
                                     "ring-payload:R:dir=1:len=5",
                                     "payload:dir=0:at=0:world:A", "payload:dir=0:at=0:world:B",
                                     "ring-payload:R:dir=0:len=5"};
    // With content work the bytes stay until a handler consumes them: every later segment brings them
    // again (the payload verdict is still asked, nothing being consumed); without it they are consumed
    // at once.
    if (content)
      want.insert(want.end(),
                  {"payload:dir=1:at=0:hello:A", "payload:dir=1:at=0:hello:B", "ring-payload:R:dir=1:len=5"});
    // Then "^D" and onterminateflow at the tail expiry, and the open flow's onterminateflow at the
    // stage's end, without its attribute.
    ASSERT_GE(scripts.calls.size(), want.size());
    // Compares the beginning only; the closing calls are checked separately from the back, so
    // calls between the two parts are not covered.
    EXPECT_EQ(std::vector<std::string>(scripts.calls.begin(), scripts.calls.begin() + static_cast<long>(want.size())),
              want)
        << content;
    // Five calls end the closed connection and the last two end the open flow as the stage is
    // destroyed.
    const std::vector<std::string> end(scripts.calls.end() - 7, scripts.calls.end());
    EXPECT_EQ(end, (std::vector<std::string>{"monitor:^D:t=1000:len=0", "attr:^D:A", "attr:^D:B", "onterminateflow:A",
                                             "onterminateflow:B", "onterminateflow:A", "onterminateflow:B"}))
        << content;
    EXPECT_GT(scripts.flushes, 0);
  }
}

// With no script accepting the flow and the ring giving no verdict, neither onnewflow, payload nor
// onterminateflow may be called, yet the attribute is still asked for at creation and at the end.
TEST(TCPReassStage, ScriptsThatTakeNoFlowGetOnlyAttributes) {
  FlowSlab slab;
  RecordingDiscovery scripts({{"A", false}}, {{"R", true, -1, -1}});
  CFilterTCPReass stage(slab.ConfigPath(), 0);
  const auto seen = slab.Run({&stage}, Connection(Client(46000), 0));
  EXPECT_EQ(scripts.calls, (std::vector<std::string>{"attr::A", "filter:A", "ring-filter:R", "attr:^D:A"}));
  // The mask works out to 0x6FE: bits 0x001 and 0x100 are left out of the check, while a mark such
  // as 0x401 would still show through 0x400.
  for (const Seen& s : seen) EXPECT_EQ(s.flags & 0x7FFu & ~0x101u, 0u);  // no ring mark
}

// A flow still open when the run ends: with the input's last slab it is removed as the tail expiry removes
// one, but for its processors' end; with the stage going without that slab, only a script that took it
// hears of its end.
TEST(TCPReassStage, AFlowOpenAtTheEndIsEndedForWhoeverHadIt) {
  // The four cases combine two independent questions: whether a script took the flow, and whether
  // the input's last slab reaches the stage before it is destroyed.
  struct Case {
    bool accepts, endOfInput;
    std::vector<std::string> end;  // the calls after the flow's creation
  } cases[] = {
      {true, true, {"monitor:^D:t=1000:len=0", "attr:^D:A", "onterminateflow:A"}},
      {false, true, {"monitor:^D:t=1000:len=0", "attr:^D:A"}},
      {true, false, {"onterminateflow:A"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    FlowSlab slab;
    RecordingDiscovery scripts({{"A", c.accepts}}, {});
    RecordingMonitor monitor(&scripts.calls);
    slab.Slab().PluginContext().m_flowMonitors.push_back(&monitor);
    Seg open = Client(46100);
    open.flags = SYN;
    {
      CFilterTCPReass stage(slab.ConfigPath(), 0);
      slab.Run({&stage}, {At(open, 0)}, 32, c.endOfInput);
      if (c.endOfInput) {
        // Checked while the stage still exists, so it is the last slab and not the destructor that
        // removed the flow.
        EXPECT_EQ(stage.FlowCount(), 0u);
      }
    }
    std::vector<std::string> head = {"monitor::t=1000:len=0", "attr::A", "filter:A"};
    if (c.accepts) head.push_back("onnewflow:A");
    head.insert(head.end(), c.end.begin(), c.end.end());
    // Read after the inner scope, when the destructor has run. The first case expects
    // onterminateflow once, so a flow ended by the last slab must not be ended again by the
    // destructor.
    EXPECT_EQ(scripts.calls, head) << c.accepts << c.endOfInput;
  }
}

TEST(TCPReassStage, RandomAndTruncatedFramesRunClean) {
  Settings settings = kContent;
  // Low limits make pruning happen again and again among the random segments, with a low water of
  // 0 as the hardest case for the flow in use.
  settings["Reassembly/TCPFlowTrack/HiWater"] = "40";
  settings["Reassembly/TCPFlowTrack/LoWater"] = "0";
  FlowSlab slab(settings);
  RecordingDiscovery scripts({{"A"}}, {{"R", true, 0x401, 0x402}});
  CFilterIPTrack udp(slab.ConfigPath(), 0);
  CFilterTCPReass shard0(slab.ConfigPath(), 256), shard1(slab.ConfigPath(), 257);
  // A fixed seed gives the same sequence of random numbers in each run, so a failure can be
  // repeated.
  std::mt19937 random(50);
  std::vector<Frame> frames;
  for (int i = 0; i < 3000; ++i) {
    // Eight ports in both directions keep hitting the same few flows, so segments interact instead
    // of each opening a connection of its own.
    Seg s = Client(static_cast<uint16_t>(47000 + random() % 8));
    if (random() % 2) s = s.Reply();
    s.flags = static_cast<uint8_t>(random());
    // Three in four numbers fall between 1000 and 3999, close enough to overlap, repeat and leave
    // gaps; the rest may lie anywhere in the 32-bit range.
    s.seq = static_cast<uint32_t>(random() % 4 ? 1000 + random() % 3000 : random());
    s.ack = static_cast<uint32_t>(random());
    s.payload = std::string(random() % 200, static_cast<char>('a' + random() % 26));
    std::string bytes = random() % 5 ? TcpPacket(s)
                                     : UdpPacket(s.src, s.sport, s.dst, s.dport, s.payload);
    switch (random() % 4) {
      case 0:  // cut anywhere
        // The new size runs from 0 to the full length inclusive, so empty and uncut packets both
        // occur.
        bytes.resize(random() % (bytes.size() + 1));
        break;
      case 1:  // header fields that lie
        // Overwrites one byte among the first 40, where the IP and transport headers lie, so
        // lengths, protocol or offsets may contradict the real data.
        bytes[random() % std::min<size_t>(bytes.size(), 40)] = static_cast<char>(random());
        break;
      default:
        break;
    }
    Frame f;
    f.bytes = random() % 3 ? Ethernet(bytes) : bytes;
    // Ethernet adds a header, so equal sizes mean the bytes were left bare and get link type 12;
    // otherwise the type is 1. This holds for an empty packet too.
    f.linkType = f.bytes.size() == bytes.size() ? 12 : 1;
    // Twenty frames share a second, which spreads the 3000 frames over 150 seconds.
    f.seconds = 1000 + i / 20;
    frames.push_back(f);
  }
  slab.Run({&udp, &shard0, &shard1}, frames, 64);
  // A shard may hold its high water of 40 plus the flow being processed, so two shards hold at
  // most 2 * 41 = 82.
  EXPECT_LE(shard0.FlowCount() + shard1.FlowCount(), 82u);
}
