// The HTTP, TLS and FTP content handlers, run through the TCP reassembly stage on built frames.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "common/FlowKeys.h"
#include "engine/messaging/PMSRecords.h"
#include "engine/reassembly/FlowFrames.h"
#include "engine/reassembly/FtpWaiting.h"
#include "engine/reassembly/TCPReassStage.h"
#include "engine/reassembly/tests/support/FlowFixtures.h"
#include "sdk/VeltorHash.h"
#include "sdk/VeltorPlugin.h"

using namespace veltor::flow_test;
using veltor::packetpipe::CFilterTCPReass;

namespace {

using Settings = std::map<std::string, std::string>;

// Records every attribute as "name=value" (values printed as they are, binary ones by length).
class ValueMonitor : public IVeltorFlowMonitor {
 public:
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return -1; }
  long GetFlowProtocol(IID*) override { return 0; }
  long GetFlowProtocolAttribute(char**) override { return 0; }
  long GetFlowCounterType(int*) override { return 0; }
  long GetFlowCounters(IVeltorStatsEngine*, const char*, long, const char* attribute, const unsigned char* value,
                       unsigned int length) override {
    const std::string name(attribute);
    if (name.empty() || name == "^D") return 0;
    if (name == "HTTP-Header" || name == "TLS:RECORD")
      seen.push_back(name + "#" + std::to_string(length));
    else
      seen.push_back(name + "=" + std::string(reinterpret_cast<const char*>(value), length));
    return 0;
  }
  std::vector<std::string> seen;
};

// An open connection (no FIN) from 10.0.0.1:`port` to 10.0.0.2:`server`: handshake, then the client's and
// the server's segments in the order given (true: from the client), then an acknowledgement of the server.
std::vector<Frame> Open(uint16_t port, uint16_t server, const std::vector<std::pair<bool, std::string>>& segments,
                        uint32_t serverAddress = 0x0A000002) {
  Seg c;
  c.sport = port, c.dport = server, c.dst = serverAddress;
  Seg s = c.Reply();
  std::vector<Frame> out;
  int64_t t = 0;
  auto add = [&](const Seg& seg) {
    Frame f;
    f.bytes = Ethernet(TcpPacket(seg));
    f.seconds = 1000, f.microseconds = t;
    t += 1000;
    out.push_back(f);
  };
  c.seq = 100, c.flags = SYN;
  add(c);
  s.seq = 500, s.ack = 101, s.flags = SYN | ACK;
  add(s);
  c.seq = 101, c.ack = 501, c.flags = ACK;
  add(c);
  s.seq = 501;
  for (const auto& [fromClient, bytes] : segments) {
    Seg& x = fromClient ? c : s;
    Seg& y = fromClient ? s : c;
    x.payload = bytes, x.flags = ACK | PSH, x.ack = y.seq;
    add(x);
    x.seq += static_cast<uint32_t>(bytes.size());
  }
  // A last bare acknowledgement shows the flow's flags after the content work of the segments before.
  s.payload.clear(), s.flags = ACK, s.ack = c.seq;
  add(s);
  return out;
}

struct Harness {
  explicit Harness(Settings extra = {}) : slab(With(std::move(extra))) {
    slab.Slab().PluginContext().m_flowMonitors.push_back(&monitor);
  }
  static Settings With(Settings s) {
    s.emplace("Reassembly/TCPReassembly/Direction", "IN,OUT");
    return s;
  }
  FlowSlab slab;
  ValueMonitor monitor;
};

// Classification wants three header lines before the last.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\nAccept: */*\r\nAccept-Language: en\r\n\r\n";

}  // namespace

TEST(TCPReassHandlers, HttpRequestsGiveAttributesInOrder) {
  const std::string second = "GET /b?q=1 HTTP/1.1\r\nHost: z\r\nAccept: text/html\r\n\r\n";
  const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\nA: b\r\nC: d\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> segments;
    std::vector<std::string> uris;
  } cases[] = {
      {"one request", {{true, kGet}}, {"URI=GET x /a HTTP/1.1"}},
      {"pipelined", {{true, kGet + second}}, {"URI=GET x /a HTTP/1.1", "URI=GET z /b?q=1 HTTP/1.1"}},
      {"split over segments", {{true, kGet.substr(0, 30)}, {true, kGet.substr(30)}}, {"URI=GET x /a HTTP/1.1"}},
      {"larger than a segment", {{true, big.substr(0, 1400)}, {true, big.substr(1400, 1400)}, {true, big.substr(2800)}},
       {"URI=GET x /big HTTP/1.1"}},
  };
  for (const Case& c : cases) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    run.slab.Run({&stage}, Open(41000, 80, c.segments));
    std::vector<std::string> uris;
    for (const std::string& a : run.monitor.seen)
      if (a.rfind("URI=", 0) == 0) uris.push_back(a);
    EXPECT_EQ(uris, c.uris) << c.name;
  }
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  run.slab.Run({&stage}, Open(41001, 80, {{true, kGet}}));
  EXPECT_EQ(run.monitor.seen, (std::vector<std::string>{"HTTP-Header#" + std::to_string(kGet.size() - 2), "Host=x",
                                                        "User-Agent=y", "URI=GET x /a HTTP/1.1"}));
}

TEST(TCPReassHandlers, HttpBlocksThatStopContentWork) {
  struct Case {
    const char* name;
    std::string bytes;
    bool off;
  } cases[] = {
      {"Host without colon", "GET /a HTTP/1.1\r\nHost x\r\nAccept: */*\r\nA: b\r\nC: d\r\n\r\n" + std::string(20, 'z'), true},
      {"49 bytes are not looked at", std::string(49, 'z'), false},
      {"kickoff bytes of a block that never ends", "GET /a HTTP/1.1\r\nA: b\r\nC: d\r\nE: f\r\nX: " + std::string(6000, 'z'), true},
      {"start line of 2048 bytes", "GET /" + std::string(2033, 'a') + " HTTP/1.1\r\nHost: x\r\nA: b\r\nC: d\r\n\r\n", true},
      {"a waiting block", "GET /a HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nA: b\r\nC: d\r\n", false},
  };
  for (const Case& c : cases) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    auto frames = Open(42000, 80, {{true, c.bytes}});
    const auto seen = run.slab.Run({&stage}, frames);
    const bool off = (seen.back().flowFlags & CFilterTCPReass::FLOWF_REASSOFF) == CFilterTCPReass::FLOWF_REASSOFF;
    EXPECT_EQ(off, c.off) << c.name;
  }
}

TEST(TCPReassHandlers, ResponsesAndForwardedAddresses) {
  // Only a single dotted quad, and only when asked for, rewrites the client's address.
  struct Case {
    const char* value;
    bool deproxy;
    bool rewritten;
  } cases[] = {{"10.1.2.3", true, true},    {"10.1.2.3", false, false}, {"10.1.2.3, 10.0.0.1", true, false},
               {"0x7f.1", true, false},      {"1", true, false}};
  for (const Case& c : cases) {
    Harness run(c.deproxy ? Settings{{"Reassembly/TCPReassembly/Applications/EnableXFFDeproxy", "true"}} : Settings{});
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    const std::string request =
        "GET /a HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + std::string(c.value) + "\r\nAccept: */*\r\nA: b\r\n\r\n";
    const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nno!";
    const auto seen = run.slab.Run({&stage}, Open(43000, 80, {{true, request}, {false, response}}));
    // The response segment travels from the server; a rewrite replaces its destination.
    const std::string& ip = seen.back().bytes.substr(14);
    const bool rewritten = ip.substr(16, 4) == std::string("\x0A\x01\x02\x03", 4);
    EXPECT_EQ(rewritten, c.rewritten) << c.value << c.deproxy;
    EXPECT_NE(std::find(run.monitor.seen.begin(), run.monitor.seen.end(), "Content-Type=text/plain"),
              run.monitor.seen.end());
  }
}

namespace {

// A TLS record of `type` around `body`.
std::string Record(int type, const std::string& body, int minor = 3) {
  return std::string{static_cast<char>(type), 3, static_cast<char>(minor), static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xFF)} +
         body;
}
std::string Handshake(int type, const std::string& body) {
  return std::string{static_cast<char>(type), static_cast<char>(body.size() >> 16),
                     static_cast<char>((body.size() >> 8) & 0xFF), static_cast<char>(body.size() & 0xFF)} +
         body;
}
std::string ServerHello(int major, int minor, const std::string& sessionId) {
  return Handshake(2, std::string{static_cast<char>(major), static_cast<char>(minor)} + std::string(32, 'r') +
                          static_cast<char>(sessionId.size()) + sessionId + "\xC0\x2F" + std::string(1, '\0'));
}
const std::string kClientHello = Record(22, Handshake(1, std::string{3, 3} + std::string(60, 'c')));

}  // namespace

TEST(TCPReassHandlers, ServerHelloVersionsAndSessions) {
  struct Case {
    int major, minor;
    bool accepted;
  } cases[] = {{3, 0, true}, {3, 1, true}, {3, 2, true}, {3, 3, true}, {3, 4, false}, {2, 1, false}, {4, 1, false}};
  for (const Case& c : cases) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    run.slab.Run({&stage}, Open(44000, 443, {{true, kClientHello}, {false, Record(22, ServerHello(c.major, c.minor, "\x01\x02")) + Record(20, "\x01")}}));
    const bool cipher =
        std::find(run.monitor.seen.begin(), run.monitor.seen.end(), "TLS:CIPHER=C02F") != run.monitor.seen.end();
    EXPECT_EQ(cipher, c.accepted) << c.major << "." << c.minor;
  }
  // 33 new sessions keep 32; an empty identifier changes no table.
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  std::vector<Frame> frames;
  for (int i = 0; i < 34; ++i) {
    const std::string id = i == 33 ? std::string() : std::string(1, static_cast<char>(i + 1));
    auto conn = Open(static_cast<uint16_t>(45000 + i), 443,
                     {{true, kClientHello}, {false, Record(22, ServerHello(3, 3, id) + std::string(20, 'x'))}});
    frames.insert(frames.end(), conn.begin(), conn.end());
  }
  run.slab.Run({&stage}, frames);
  const auto page = run.slab.Page("TCPReass-00-00", CFilterTCPReass::kFields);
  EXPECT_EQ(page.at("ssl-sessions"), 32u);
  EXPECT_EQ(std::count(run.monitor.seen.begin(), run.monitor.seen.end(), "TLS:CIPHER=C02F"), 34);
}

TEST(TCPReassHandlers, CorruptedOrSplitHandshakesStopTheFlow) {
  const std::string badChain = Handshake(11, std::string("\x00\x00\x10\x00\x00\x40", 6) + std::string(10, 'd'));
  struct Case {
    const char* name;
    std::string server;
    bool extraction;
  } cases[] = {{"corrupted certificate length", Record(22, badChain + std::string(40, 'x')), false},
               {"message split over records", Record(22, Handshake(11, std::string(100, 'd')).substr(0, 60)), false}};
  for (const Case& c : cases) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    const auto seen = run.slab.Run({&stage}, Open(46000, 443, {{true, kClientHello}, {false, c.server}}));
    EXPECT_EQ(seen.back().flowFlags & CFilterTCPReass::FLOWF_REASSOFF, CFilterTCPReass::FLOWF_REASSOFF) << c.name;
  }
  // With record extraction the records after the handshake are still reported.
  Harness run(Settings{{"Reassembly/TCPReassembly/Applications/EnableSSLRecordExtraction", "true"}});
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  run.slab.Run({&stage}, Open(46001, 443,
                              {{true, kClientHello},
                               {false, Record(22, ServerHello(3, 3, "")) + Record(20, "\x01") + Record(21, "\x02\x28") +
                                           std::string(30, 'x')}}));
  EXPECT_EQ(std::count(run.monitor.seen.begin(), run.monitor.seen.end(), "TLS:RECORD#7"), 1);
}

TEST(TCPReassHandlers, FtpPassiveRepliesPredictOneDataConnection) {
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  const std::string banner = "220 Welcome to the test server, nothing to see here at all\r\n";
  const std::string reply = "227 Entering Passive Mode (10,0,0,2,195,80).\r\n";
  // The reply split in two: nothing is taken before its line end.
  auto frames = Open(47000, 21, {{false, banner}, {false, reply.substr(0, 20)}, {false, reply.substr(20)}});
  auto data = Open(47001, 50000, {{false, std::string(100, 'd')}});
  auto again = Open(47002, 50000, {{false, std::string(100, 'd')}});
  frames.insert(frames.end(), data.begin(), data.end());
  frames.insert(frames.end(), again.begin(), again.end());
  const auto seen = run.slab.Run({&stage}, frames);
  // Data connection: server 10.0.0.2:50000 shows its peer on port 20; the second one is not FTP data.
  const Seen& dataSegment = seen[seen.size() - 6];
  const Seen& laterSegment = seen.back();
  const uint16_t firstPort = static_cast<uint16_t>((static_cast<unsigned char>(dataSegment.bytes[14 + 20 + 2]) << 8) |
                                                   static_cast<unsigned char>(dataSegment.bytes[14 + 20 + 3]));
  const uint16_t laterPort = static_cast<uint16_t>((static_cast<unsigned char>(laterSegment.bytes[14 + 20 + 2]) << 8) |
                                                   static_cast<unsigned char>(laterSegment.bytes[14 + 20 + 3]));
  EXPECT_EQ(firstPort, 20);
  EXPECT_EQ(laterPort, 47002);
  EXPECT_EQ(dataSegment.flowFlags & CFilterTCPReass::FLOWF_REASSOFF, CFilterTCPReass::FLOWF_REASSOFF);
}

TEST(TCPReassHandlers, FtpWaitingEndpoints) {
  auto pasv = [](int host, int port, const std::string& words = "Entering Passive Mode") {
    return "227 " + words + " (10,0,0," + std::to_string(host) + "," + std::to_string(port >> 8) + "," +
           std::to_string(port & 0xFF) + ")\r\n";
  };
  const std::string banner = "220 Welcome to the test server, nothing to see here at all\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> replies;  // announced host (10.0.0.x) and port, in order
    uint32_t dataServer;                       // the data connection: 10.0.0.1 -> this:port
    int dataPort;
    bool predicted;
    uint64_t waiting;  // entries left
    std::string words = "Entering Passive Mode";
  } cases[] = {
      {"endpoint second in the key", {{2, 50000}}, 0x0A000002, 50000, true, 0},
      {"endpoint first in the key", {{0, 50000}}, 0x0A000000, 50000, true, 0},
      {"two replies, one entry", {{2, 50000}, {2, 50000}}, 0x0A000002, 50000, true, 0},
      {"another port", {{2, 50000}}, 0x0A000002, 50001, false, 1},
      {"another server's words", {{2, 50000}}, 0x0A000002, 50000, true, 0, "Entering passive mode"},
      {"numbers on the next line", {{2, 50000}}, 0x0A000002, 50000, false, 0, "Entering Passive Mode\r\n"},
  };
  for (const Case& c : cases) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    std::vector<std::pair<bool, std::string>> control = {{false, banner}};
    for (auto [host, port] : c.replies) control.push_back({false, pasv(host, port, c.words)});
    auto frames = Open(47100, 21, control);
    Seg d;
    d.sport = 47101, d.dst = c.dataServer, d.dport = static_cast<uint16_t>(c.dataPort), d.flags = SYN;
    Frame syn;
    syn.bytes = Ethernet(TcpPacket(d));
    syn.microseconds = 900000;
    frames.push_back(syn);
    const auto seen = run.slab.Run({&stage}, frames);
    const auto& b = seen.back().bytes;
    const int source = (static_cast<unsigned char>(b[34]) << 8) | static_cast<unsigned char>(b[35]);
    EXPECT_EQ(source == 20, c.predicted) << c.name;
    EXPECT_EQ(run.slab.Page("TCPReass-00-00", CFilterTCPReass::kFields).at("waiting-fp"), c.waiting) << c.name;
  }
  // The 34th reply pushes out the oldest of 33.
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  std::vector<std::pair<bool, std::string>> control = {{false, banner}};
  for (int i = 0; i < 34; ++i) control.push_back({false, pasv(2, 40000 + i)});
  run.slab.Run({&stage}, Open(47200, 21, control));
  EXPECT_EQ(run.slab.Page("TCPReass-00-00", CFilterTCPReass::kFields).at("waiting-fp"), 33u);
}

namespace {

// The shard (of two) that takes the connection from 10.0.0.1:`port` to 10.0.0.2:`server`.
uint32_t ShardOf(uint16_t port, uint16_t server) {
  Seg s;
  s.sport = port, s.dport = server;
  const std::string packet = TcpPacket(s);
  char key[128];
  MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(packet.data()),
                              reinterpret_cast<const tcphdr*>(packet.data() + 20), key);
  return veltor::MurmurHash2(key, veltor::packetpipe::kIP4KeyLength, veltor::kKeyHashSeed) & 1;
}

// The first client port from `from` on whose connection to `server` the given shard takes.
uint16_t PortOnShard(uint32_t shard, uint16_t server, uint16_t from) {
  while (ShardOf(from, server) != shard) ++from;
  return from;
}

// The client's port of each datagram of the connection to 10.0.0.2:`server` (its first frame `first`).
std::vector<int> ClientPorts(const std::vector<Seen>& seen, size_t first, size_t count, uint16_t server) {
  std::vector<int> ports;
  for (size_t i = first; i < first + count; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(seen[i].bytes.data()) + 34;
    const int source = b[0] << 8 | b[1], destination = b[2] << 8 | b[3];
    ports.push_back(source == server ? destination : source);
  }
  return ports;
}

const std::string kBanner = "220 Welcome to the test server, nothing to see here at all\r\n";

std::string Pasv(int port) {
  return "227 Entering Passive Mode (10,0,0,2," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) +
         ")\r\n";
}

}  // namespace

// The two shards of a pipe share the waiting endpoints: a reply read by one predicts a data connection the
// other takes, also when the data connection's shard runs first over the slab that holds both.
TEST(TCPReassHandlers, FtpPredictionAcrossShards) {
  struct Case {
    const char* name;
    uint32_t controlShard, dataShard;
    size_t batch;  // frames per slab
    bool split = false;  // the reply in two segments
  } cases[] = {
      {"reply on the later shard, data on the earlier, one slab", 1, 0, 64},
      {"reply on the earlier shard, data on the later, one slab", 0, 1, 64},
      {"both on the later shard", 1, 1, 64},
      {"both on the earlier shard", 0, 0, 64},
      {"reply on the later shard, data in the next slabs", 1, 0, 6},
      {"reply split over two segments on the later shard, data on the earlier, one slab", 1, 0, 64, true},
      // The reply's second part and the data connection's SYN share the second slab.
      {"reply split over two slabs on the later shard, data on the earlier", 1, 0, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run;
    auto ftp = std::make_shared<veltor::packetpipe::CFtpWaiting>();
    CFilterTCPReass first(run.slab.ConfigPath(), 256, ftp), second(run.slab.ConfigPath(), 257, ftp);
    const std::string reply = Pasv(50000);
    std::vector<std::pair<bool, std::string>> control = {{false, kBanner}, {false, reply}};
    if (c.split) control = {{false, kBanner}, {false, reply.substr(0, 20)}, {false, reply.substr(20)}};
    auto frames = Open(PortOnShard(c.controlShard, 21, 47300), 21, control);
    const size_t dataAt = frames.size();
    const uint16_t dataPort = PortOnShard(c.dataShard, 50000, 47400);
    const auto data = Open(dataPort, 50000, {{false, std::string(100, 'd')}});
    frames.insert(frames.end(), data.begin(), data.end());
    const auto seen = run.slab.Run({&first, &second}, frames, c.batch);
    EXPECT_EQ(ClientPorts(seen, dataAt, data.size(), 50000), std::vector<int>(data.size(), 20));
    EXPECT_EQ(seen.back().flowFlags & CFilterTCPReass::FLOWF_REASSOFF, CFilterTCPReass::FLOWF_REASSOFF);
    // A later connection to the endpoint, on the other shard: the endpoint was taken.
    const uint16_t laterPort = PortOnShard(1 - c.dataShard, 50000, 47500);
    const auto later = Open(laterPort, 50000, {{false, std::string(100, 'd')}});
    EXPECT_EQ(ClientPorts(run.slab.Run({&first, &second}, later, c.batch), 0, later.size(), 50000),
              std::vector<int>(later.size(), laterPort));
    for (const char* page : {"TCPReass-01-00", "TCPReass-01-01"}) {
      const auto counters = run.slab.Page(page, CFilterTCPReass::kFields);
      EXPECT_EQ(counters.at("waiting-fp"), 0u) << page;
      EXPECT_EQ(counters.at("fp-ahead-unread"), 0u) << page;
    }
    EXPECT_EQ(ftp->Ahead(), 0u);
  }
}

namespace {

// A segment of the server 10.0.0.2:21 to the client port `port` of a connection made by Open.
Frame ServerSegment(uint16_t port, uint32_t seq, const std::string& payload) {
  Seg s;
  s.src = 0x0A000002, s.sport = 21, s.dst = 0x0A000001, s.dport = port;
  s.seq = seq, s.ack = 101, s.flags = ACK | PSH, s.payload = payload;
  Frame f;
  f.bytes = Ethernet(TcpPacket(s));
  f.microseconds = 500000;
  return f;
}

}  // namespace

// The first shard reads ahead only what the owner reads: a retransmitted reply, or the part of an overlapping
// segment seen before, announces nothing again after a data connection took its endpoint.
TEST(TCPReassHandlers, FtpReadAheadReadsNothingTwice) {
  const std::string reply = Pasv(50000);
  const uint32_t replySeq = 501 + static_cast<uint32_t>(kBanner.size());
  struct Case {
    const char* name;
    uint32_t seq;
    std::string bytes;
    int newPort;  // announced by the new bytes, or 0
  } cases[] = {
      {"the reply sent again", replySeq, reply, 0},
      {"the reply sent again with a new reply", replySeq, reply + Pasv(50001), 50001},
      {"the reply's end sent again with a new reply", replySeq + 10, reply.substr(10) + Pasv(50001), 50001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run;
    auto ftp = std::make_shared<veltor::packetpipe::CFtpWaiting>();
    CFilterTCPReass first(run.slab.ConfigPath(), 256, ftp), second(run.slab.ConfigPath(), 257, ftp);
    const uint16_t controlPort = PortOnShard(1, 21, 47300);
    auto frames = Open(controlPort, 21, {{false, kBanner}, {false, reply}});
    const size_t dataAt = frames.size();
    const auto data = Open(PortOnShard(0, 50000, 47400), 50000, {{false, std::string(100, 'd')}});
    frames.insert(frames.end(), data.begin(), data.end());
    auto seen = run.slab.Run({&first, &second}, frames, 64);
    ASSERT_EQ(ClientPorts(seen, dataAt, data.size(), 50000), std::vector<int>(data.size(), 20));

    // The segment again, then a connection to the taken endpoint and one to the new one, all in one slab.
    frames = {ServerSegment(controlPort, c.seq, c.bytes)};
    const uint16_t laterPort = PortOnShard(0, 50000, 47500);
    const auto later = Open(laterPort, 50000, {{false, std::string(100, 'd')}});
    frames.insert(frames.end(), later.begin(), later.end());
    const uint16_t newClient = c.newPort ? PortOnShard(0, static_cast<uint16_t>(c.newPort), 47600) : 0;
    const auto fresh = c.newPort ? Open(newClient, static_cast<uint16_t>(c.newPort), {}) : std::vector<Frame>{};
    frames.insert(frames.end(), fresh.begin(), fresh.end());
    seen = run.slab.Run({&first, &second}, frames, 64);
    EXPECT_EQ(ClientPorts(seen, 1, later.size(), 50000), std::vector<int>(later.size(), laterPort));
    if (c.newPort) {
      EXPECT_EQ(ClientPorts(seen, 1 + later.size(), fresh.size(), static_cast<uint16_t>(c.newPort)),
                std::vector<int>(fresh.size(), 20));
    }
    EXPECT_EQ(run.slab.Page("TCPReass-01-01", CFilterTCPReass::kFields).at("waiting-fp"), 0u);
    EXPECT_EQ(ftp->Ahead(), 0u);
  }
}

// A reply read ahead that its owner never reads (it dropped the connection's bytes, or does not take the
// connection for FTP) leaves with its endpoint at the end of the owner's slab, and is counted there.
TEST(TCPReassHandlers, FtpRepliesItsOwnerNeverReadsLeave) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::pair<bool, std::string>> before;  // segments before the reply
  } cases[] = {
      {"the owner dropped the bytes", {{"Reassembly/TCPReassembly/MaxBufferedBytes", "100"}},
       {{false, kBanner}, {false, "220-" + std::string(150, 'x') + "\r\n"}}},
      {"not FTP to the owner", {}, {{true, "GET /\r\n"}, {false, kBanner}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run(c.settings);
    auto ftp = std::make_shared<veltor::packetpipe::CFtpWaiting>();
    CFilterTCPReass first(run.slab.ConfigPath(), 256, ftp), second(run.slab.ConfigPath(), 257, ftp);
    auto control = c.before;
    control.push_back({false, Pasv(50000)});
    run.slab.Run({&first, &second}, Open(PortOnShard(1, 21, 47300), 21, control), 64);
    EXPECT_EQ(ftp->Ahead(), 0u);
    EXPECT_EQ(ftp->Entries(), 0u);
    const uint16_t dataPort = PortOnShard(0, 50000, 47400);
    const auto data = Open(dataPort, 50000, {});
    EXPECT_EQ(ClientPorts(run.slab.Run({&first, &second}, data, 64), 0, data.size(), 50000),
              std::vector<int>(data.size(), dataPort));
    const auto owner = run.slab.Page("TCPReass-01-01", CFilterTCPReass::kFields);
    EXPECT_EQ(owner.at("fp-ahead-unread"), 1u);
    EXPECT_EQ(owner.at("waiting-fp"), 0u);
    EXPECT_EQ(run.slab.Page("TCPReass-01-00", CFilterTCPReass::kFields).at("waiting-fp"), 0u);
  }
}

// The limit holds for the pipe's table: of 34 replies on one shard the oldest is gone for a data connection on
// the other, the newest is there.
TEST(TCPReassHandlers, FtpWaitingLimitAcrossShards) {
  for (uint32_t controlShard : {0u, 1u}) {
    SCOPED_TRACE(controlShard);
    Harness run;
    auto ftp = std::make_shared<veltor::packetpipe::CFtpWaiting>();
    CFilterTCPReass first(run.slab.ConfigPath(), 256, ftp), second(run.slab.ConfigPath(), 257, ftp);
    std::vector<std::pair<bool, std::string>> control = {{false, kBanner}};
    for (int i = 0; i < 34; ++i) control.push_back({false, Pasv(40000 + i)});
    auto frames = Open(PortOnShard(controlShard, 21, 47600), 21, control);
    run.slab.Run({&first, &second}, frames, 64);
    for (const char* page : {"TCPReass-01-00", "TCPReass-01-01"}) {
      const auto counters = run.slab.Page(page, CFilterTCPReass::kFields);
      EXPECT_EQ(counters.at("waiting-fp"), 33u) << page;
      EXPECT_EQ(counters.at("waiting-fpkeys"), 33u) << page;
    }
    const uint32_t other = 1 - controlShard;
    const uint16_t oldestPort = PortOnShard(other, 40000, 47700), newestPort = PortOnShard(other, 40033, 47700);
    auto oldest = Open(oldestPort, 40000, {});
    const auto newest = Open(newestPort, 40033, {});
    oldest.insert(oldest.end(), newest.begin(), newest.end());
    const auto seen = run.slab.Run({&first, &second}, oldest, 64);
    EXPECT_EQ(ClientPorts(seen, 0, newest.size(), 40000), std::vector<int>(newest.size(), oldestPort));
    EXPECT_EQ(ClientPorts(seen, newest.size(), newest.size(), 40033), std::vector<int>(newest.size(), 20));
  }
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// DER certificates made by the openssl program: a root, an intermediate it signed and a server certificate
// the intermediate signed, each with its organisation. With `hosts`, the server certificate names that many
// hosts (subjectAltName), as a content network's does.
struct Chain {
  explicit Chain(int hosts = 0) {
    const std::string d = dir.path();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    std::string names;
    for (int i = 0; i < hosts; ++i) names += (i ? ",DNS:host-" : "DNS:host-") + std::to_string(i) + ".cdn.example.net";
    std::ofstream(dir / "server.ext") << (hosts ? "subjectAltName=" + names + "\n" : std::string());
    std::string script = "set -e; cd " + d + ";" + "openssl req -x509" + key +
                         " -keyout root.key -out root.pem -subj '/O=Root Org/CN=root' 2>/dev/null;";
    for (auto [name, issuer, org] : {std::tuple{"inter", "root", "Inter Org"}, {"server", "inter", "Server Org"}})
      script += std::string("openssl req") + key + " -keyout " + name + ".key -out " + name + ".csr -subj '/O=" +
                org + "/CN=" + name + "' 2>/dev/null;" + "openssl x509 -req -in " + name + ".csr -CA " + issuer +
                ".pem -CAkey " + issuer + ".key -CAcreateserial -out " + name + ".pem -days 2" +
                (std::string(name) == "server" ? " -extfile server.ext" : "") + " 2>/dev/null;";
    for (const char* name : {"root", "inter", "server"})
      script += std::string("openssl x509 -in ") + name + ".pem -outform DER -out " + name + ".der;";
    ok = std::system(script.c_str()) == 0;
    for (const char* name : {"server", "inter", "root"}) der.push_back(ReadFile(dir / (std::string(name) + ".der")));
  }
  veltor::test::TempDir dir;
  bool ok = false;
  std::vector<std::string> der;  // server first
};

std::string CertificateMessage(const std::vector<std::string>& chain) {
  std::string list;
  for (const std::string& c : chain)
    list += std::string{static_cast<char>(c.size() >> 16), static_cast<char>((c.size() >> 8) & 0xFF),
                        static_cast<char>(c.size() & 0xFF)} +
            c;
  const std::string body = std::string{static_cast<char>(list.size() >> 16),
                                       static_cast<char>((list.size() >> 8) & 0xFF),
                                       static_cast<char>(list.size() & 0xFF)} +
                           list;
  return Handshake(11, body);
}

std::string CertificateRecord(const std::vector<std::string>& chain) {
  return Record(22, ServerHello(3, 3, "\x07") + CertificateMessage(chain));
}

}  // namespace

TEST(TCPReassHandlers, CertificateChainsGiveOrganisationsAndAreDecodedOnce) {
  Chain chain;
  ASSERT_TRUE(chain.ok);
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  auto frames = Open(48000, 443, {{true, kClientHello}, {false, CertificateRecord(chain.der)}});
  auto again = Open(48001, 443, {{true, kClientHello}, {false, CertificateRecord(chain.der)}});
  auto self = Open(48002, 443, {{true, kClientHello}, {false, CertificateRecord({chain.der[2]})}});
  frames.insert(frames.end(), again.begin(), again.end());
  frames.insert(frames.end(), self.begin(), self.end());
  run.slab.Run({&stage}, frames);
  std::vector<std::string> orgs;
  for (const std::string& a : run.monitor.seen)
    if (a.rfind("TLS:O=", 0) == 0 || a.rfind("TLS:CA:", 0) == 0) orgs.push_back(a);
  EXPECT_EQ(orgs, (std::vector<std::string>{"TLS:O=Server Org", "TLS:CA:INTER=Inter Org", "TLS:CA:ROOT=Root Org",
                                            "TLS:O=Server Org", "TLS:CA:INTER=Inter Org", "TLS:CA:ROOT=Root Org",
                                            "TLS:O=Root Org", "TLS:CA:ROOT=Self Signed"}));
  const auto page = run.slab.Page("TCPReass-00-00", CFilterTCPReass::kFields);
  EXPECT_EQ(page.at("x509-misses"), 3u);
  EXPECT_EQ(page.at("x509-hits"), 4u);
}

TEST(TCPReassHandlers, EveryHeaderBlockIsOneDocumentWithoutCredentials) {
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  const std::string first =
      "GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2VjcmV0\r\ncookie: sid=hush\r\nAccept: */*\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n\r\n";
  const auto seen = run.slab.Run({&stage}, Open(49000, 80, {{true, first + second}}));
  std::vector<std::pair<std::string, std::string>> docs;
  for (const Seen& s : seen)
    for (const auto& r : s.records)
      if (RecordType(r) == PM_FTS_UPDATE) {
        const char* text1 = reinterpret_cast<const char*>(r.data()) + offsetof(PMS_FTS_UPDATE, data);
        docs.emplace_back(text1, text1 + strlen(text1) + 1);
      }
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].second.find("Authorization: [redacted]\r\ncookie: [redacted]\r\n"), std::string::npos)
      << docs[0].second;
  for (const auto& [text, raw] : docs)
    for (const char* secret : {"c2VjcmV0", "hush"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(raw.find(secret), std::string::npos) << raw;
    }
  EXPECT_NE(docs[1].second.find("GET /b HTTP/1.1"), std::string::npos);
}

TEST(TCPReassHandlers, ResponseBodiesArePassedOverToTheNextHeader) {
  // A body that begins with text looking like a header is not scanned, whether it arrives with its header
  // or after it (the flow keeps a body's last 3000 bytes, where the next header may start).
  const std::string fake = "HTTP/1.1 500 Fake\r\nContent-Type: fake/body\r\n\r\n";
  std::string body1;
  while (body1.size() < 5000) body1 += fake;
  body1.append(4000, 'b');
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/one\r\nContent-Length: " +
                            std::to_string(body1.size()) + "\r\n\r\n" + body1;
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Type: text/two\r\nContent-Length: 4\r\n\r\nbody";
  for (size_t mss : {1448u, 20000u}) {
    Harness run;
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    std::vector<std::pair<bool, std::string>> segments = {{true, kGet + kGet}};
    const std::string server = first + second;
    for (size_t at = 0; at < server.size(); at += mss) segments.push_back({false, server.substr(at, mss)});
    run.slab.Run({&stage}, Open(49500, 80, segments));
    std::vector<std::string> types;
    for (const std::string& a : run.monitor.seen)
      if (a.rfind("Content-Type=", 0) == 0) types.push_back(a);
    EXPECT_EQ(types, (std::vector<std::string>{"Content-Type=text/one", "Content-Type=text/two"})) << mss;
  }
}

namespace {

const GUID kHostsGroup = {0x48057A11, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const GUID kSessionsGroup = {0x48057A12, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// Meters each flow's traffic by its Host values, as the HTTP Hosts monitor does: a flow counter per value.
class HostCounters : public ValueMonitor {
 public:
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flow, long, const char* attribute,
                       const unsigned char* value, unsigned int length) override {
    if (std::string(attribute) == "Host")
      engine->AddFlowProcCounter(kSessionsGroup, flow, kHostsGroup,
                                 std::string(reinterpret_cast<const char*>(value), length).c_str(), 0, 0);
    return 0;
  }
};

std::string HostRequest(const std::string& uri, const std::string& host) {
  return "GET " + uri + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: y\r\nAccept: */*\r\nAccept-Language: en\r\n\r\n";
}

// (uri, label) of the resource records among `seen`, in order.
std::vector<std::pair<std::string, std::string>> ResourceRecords(const std::vector<Seen>& seen) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Seen& s : seen)
    for (const auto& r : s.records)
      if (RecordType(r) == PM_RESOURCE_GROUP_UPDATE) {
        const char* data = reinterpret_cast<const char*>(r.data()) + offsetof(PMS_RESOURCE_GROUP_UPDATE, data);
        out.emplace_back(data, data + std::strlen(data) + 1);
      }
  return out;
}

}  // namespace

TEST(TCPReassHandlers, AConnectionNamingAHostPerRequestHoldsFewFlowCounters) {
  // 2000 requests on one connection, each with a Host of its own in a segment of its own, then the server's
  // answer in ten segments; beside it a connection of one host. The first values get a flow counter that
  // meters the rest of the flow; every later one counts once, with the segment that named it, and no
  // datagram is handed more keys of the group than it can hold.
  constexpr int kHosts = 2000;
  std::vector<std::pair<bool, std::string>> hostile;
  for (int i = 0; i < kHosts; ++i)
    hostile.push_back({true, HostRequest("/" + std::to_string(i), "h" + std::to_string(i))});
  for (int i = 0; i < 10; ++i) hostile.push_back({false, std::string(1000, 'r')});
  std::vector<Frame> frames = Open(44000, 80, hostile);
  const size_t hostileFrames = frames.size();
  const std::vector<Frame> good =
      Open(44001, 80, {{true, HostRequest("/", "good.example")}, {false, "HTTP/1.1 200 OK\r\n\r\n"}});
  frames.insert(frames.end(), good.begin(), good.end());

  HostCounters monitor;
  Harness run;
  run.slab.Slab().PluginContext().m_flowMonitors.assign({&monitor});
  run.slab.Slab().ActiveGuids().AddGuids({kHostsGroup}, 0);
  const int slot = run.slab.Slab().ActiveGuids().Lookup(kHostsGroup);
  ASSERT_GE(slot, 0);
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  const std::vector<Seen> seen = run.slab.Run({&stage}, frames);
  ASSERT_EQ(seen.size(), frames.size());

  std::map<std::string, int64_t> metered, expected;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].meterDrops, 0u) << "frame " << i;
    for (const auto& [where, value] : seen[i].meters)
      if (std::get<0>(where) == slot && std::get<2>(where) == 0) metered[std::get<1>(where)] += value;
  }
  // Frames 0-2 are the handshake; frame 3 + i carries host i.
  const size_t held = CFlowCounterList::kMaxPerGroup;
  for (int i = 0; i < kHosts; ++i) {
    const size_t from = 3 + static_cast<size_t>(i);
    const size_t to = static_cast<size_t>(i) < held ? hostileFrames : from + 1;
    for (size_t f = from; f < to; ++f)
      expected["h" + std::to_string(i)] += static_cast<int64_t>(frames[f].bytes.size());
  }
  for (size_t f = hostileFrames + 3; f < frames.size(); ++f)
    expected["good.example"] += static_cast<int64_t>(frames[f].bytes.size());
  EXPECT_EQ(metered.size(), expected.size());
  for (const auto& [host, bytes] : expected) EXPECT_EQ(metered[host], bytes) << host;
}

TEST(TCPReassHandlers, TheUriLogHoldsABoundOfUnansweredRequests) {
  // 300 pipelined requests before any answer, then their 300 answers: the log keeps the first requests up to
  // its bound and pairs each with its own answer; the rest, and their answers, are dropped and counted. A
  // connection beside it is logged whole.
  constexpr size_t kRequests = 300;
  const size_t kept = CXFlowProcURILog::kMaxPending;
  std::vector<std::pair<bool, std::string>> hostile;
  for (size_t i = 0; i < kRequests; ++i) hostile.push_back({true, HostRequest("/" + std::to_string(i), "x")});
  for (size_t i = 0; i < kRequests; ++i)
    hostile.push_back({false, "HTTP/1.1 200 OK\r\nContent-Type: text/t" + std::to_string(i) +
                                  "\r\nContent-Length: 0\r\n\r\n"});
  std::vector<Frame> frames = Open(45000, 80, hostile);
  const std::vector<Frame> good =
      Open(45001, 80, {{true, HostRequest("/g", "good")},
                       {false, "HTTP/1.1 404 Not Found\r\nContent-Type: text/good\r\nContent-Length: 0\r\n\r\n"}});
  frames.insert(frames.end(), good.begin(), good.end());
  Harness run;
  CFilterTCPReass stage(run.slab.ConfigPath(), 0);
  const uint64_t droppedBefore = CXFlowProcURILog::DroppedTotal();
  const auto records = ResourceRecords(run.slab.Run({&stage}, frames));
  EXPECT_EQ(CXFlowProcURILog::DroppedTotal() - droppedBefore, 2 * (kRequests - kept));
  ASSERT_EQ(records.size(), kept + 1);
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(records[i].first, "GET x /" + std::to_string(i) + " HTTP/1.1");
    EXPECT_EQ(records[i].second.rfind("HTTP/1.1 200 OK text/t" + std::to_string(i) + " usec:", 0), 0u)
        << records[i].second;
  }
  EXPECT_EQ(records.back().first, "GET good /g HTTP/1.1");
  EXPECT_EQ(records.back().second.rfind("HTTP/1.1 404 Not Found text/good usec:", 0), 0u) << records.back().second;
}

TEST(TCPReassHandlers, HandshakeRecordsLargerThanKickoffBytesArriveInSegments) {
  // A server certificate naming 200 hosts; the hello and the certificates in one record or each in its own;
  // the server's bytes in one segment, or in segments of 1400 bytes as a live flow brings them. Each way gives
  // the same attributes, one certificate document and one certificate log entry.
  Chain chain(200);
  ASSERT_TRUE(chain.ok);
  const std::string hello = ServerHello(3, 3, "\x08"), certificate = CertificateMessage(chain.der);
  ASSERT_GT(certificate.size(), 5000u);  // the default KickoffBytes
  auto record = [](size_t body) { return "TLS:RECORD#" + std::to_string(5 + body); };
  const std::vector<std::string> chainAttributes = {"TLS:O=Server Org", "TLS:CA:INTER=Inter Org",
                                                    "TLS:CA:ROOT=Root Org"};
  struct Layout {
    const char* name;
    std::string server;
    std::vector<std::string> attributes;
  } layouts[] = {
      {"hello and certificates in one record", Record(22, hello + certificate),
       {record(hello.size() + certificate.size()), "TLS:CIPHER=C02F"}},
      {"certificates in a record of their own", Record(22, hello) + Record(22, certificate),
       {record(hello.size()), "TLS:CIPHER=C02F", record(certificate.size())}},
  };
  for (Layout& layout : layouts) {
    layout.attributes.insert(layout.attributes.begin(), record(kClientHello.size() - 5));
    layout.attributes.insert(layout.attributes.end(), chainAttributes.begin(), chainAttributes.end());
    for (size_t mss : {layout.server.size(), size_t{1400}}) {
      SCOPED_TRACE(std::string(layout.name) + ", segments of " + std::to_string(mss));
      Harness run;
      CFilterTCPReass stage(run.slab.ConfigPath(), 0);
      std::vector<std::pair<bool, std::string>> segments = {{true, kClientHello}};
      for (size_t at = 0; at < layout.server.size(); at += mss)
        segments.push_back({false, layout.server.substr(at, mss)});
      const auto seen = run.slab.Run({&stage}, Open(48500, 443, segments));
      std::vector<std::string> tls;
      for (const std::string& a : run.monitor.seen)
        if (a.rfind("TLS:", 0) == 0) tls.push_back(a);
      EXPECT_EQ(tls, layout.attributes);
      std::vector<std::string> documents;
      for (const Seen& s : seen)
        for (const auto& r : s.records)
          if (RecordType(r) == PM_FTS_UPDATE)
            documents.emplace_back(reinterpret_cast<const char*>(r.data()) + offsetof(PMS_FTS_UPDATE, data));
      EXPECT_EQ(documents.size(), 1u);
      for (const std::string& d : documents) EXPECT_EQ(d.substr(d.size() - 12), " chaindepth3");
      const auto logged = ResourceRecords(seen);
      EXPECT_EQ(logged.size(), 1u);
      for (const auto& [summary, pem] : logged) EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    }
  }
}

TEST(TCPReassHandlers, RecordsPastAChangeCipherSpecAreNotWaitedForWithoutExtraction) {
  // Past the server's change cipher spec (TLS 1.3 sends one before its encrypted records) records are only
  // passed over: without record extraction a long one switches the flow off once KickoffBytes of it have
  // come; with extraction it is waited for, and the alert after it is still reported.
  std::vector<std::pair<bool, std::string>> segments = {
      {true, kClientHello}, {false, Record(22, ServerHello(3, 3, "")) + Record(20, "\x01")}};
  const std::string later = Record(23, std::string(16000, 'a')) + Record(21, "\x02\x28");
  for (size_t at = 0; at < later.size(); at += 1400) segments.push_back({false, later.substr(at, 1400)});
  for (bool extraction : {false, true}) {
    SCOPED_TRACE(extraction);
    Harness run(extraction ? Settings{{"Reassembly/TCPReassembly/Applications/EnableSSLRecordExtraction", "true"}}
                           : Settings{});
    CFilterTCPReass stage(run.slab.ConfigPath(), 0);
    const auto seen = run.slab.Run({&stage}, Open(48600, 443, segments));
    EXPECT_EQ(seen.back().flowFlags & CFilterTCPReass::FLOWF_REASSOFF,
              extraction ? 0u : CFilterTCPReass::FLOWF_REASSOFF);
    EXPECT_EQ(std::count(run.monitor.seen.begin(), run.monitor.seen.end(), "TLS:RECORD#7"), extraction ? 1 : 0);
  }
}
