// The built engine imports captures of real clients (curl against an HTTP server, openssl s_client against
// s_server, a lossy download, a UDP bulk flow) with the context configuration as shipped (no Reassembly
// section): the two TCP reassembly shards of the capture-file pipe count every connection once, in the shard
// its key hash selects, with its handshake and close; each flow's handshake time and resends reach the default
// session group's flushes; the UDP stage switches itself off without scripts and marks flow sizes with one.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/FlowKeys.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportFlows.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "sdk/VeltorHash.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::TcpSegment;

const std::string kGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

const char* const kNames[] = {"total", "expired", "taildisabled", "tailclosed", "tailactive", "prunes",
                              "pruneactive", "marked-10K", "marked-100K", "marked-1M", "marked-10M",
                              "out-of-window", "unable-to-id", "master-size", "cpu-ticks-token", "x509-hits",
                              "x509-misses", "rst-fins", "latency-samp", "retran-samp", "expire-tail-size",
                              "waiting-fpkeys", "waiting-fp", "ssl-seesion-keys", "ssl-sessions", "x509-cache-sz",
                              "fp-ahead-unread", "far-segments"};

struct StagePage {
  std::vector<std::string> labels;
  std::map<std::string, uint64_t> counters;
};

// Every stage page of the statistics files in `dir` (files of 2048 pages), counters summed over the files,
// read from the files' own label pages.
std::map<std::string, StagePage> ReadStatsFiles(const std::string& dir) {
  std::map<std::string, StagePage> pages;
  const size_t page = static_cast<size_t>(getpagesize());
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return pages;
  while (dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != 2048 * page) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t k = 0; k < 1024; ++k) {
      const char* labels = bytes.data() + (2 * k + 1) * page;
      if (labels[0] == '\0') break;
      const std::string name(labels + 8, strnlen(labels + 8, 32));
      StagePage& p = pages[name];
      std::vector<std::string> fields;
      for (size_t i = 0; 40 + 20 * i + 20 <= page && labels[40 + 20 * i] != '\0'; ++i) {
        const std::string label(labels + 40 + 20 * i, strnlen(labels + 40 + 20 * i, 16));
        fields.push_back(label);
        uint64_t value;
        std::memcpy(&value, bytes.data() + 2 * k * page + 8 * i, 8);
        p.counters[label] += value;
      }
      p.labels = fields;
    }
  }
  closedir(d);
  return pages;
}

struct Conn {
  std::string key;
  bool synAck = false, laterSegment = false, finClient = false, finServer = false;
};

// The capture's IPv4 TCP connections by tshark, keyed as the engine keys flows.
std::map<std::string, Conn> TsharkConnections(const std::string& pcap) {
  const std::string out = CommandOutput("tshark -r '" + pcap +
                                        "' -Y tcp -T fields -e ip.src -e tcp.srcport -e ip.dst -e tcp.dstport "
                                        "-e tcp.flags.syn -e tcp.flags.ack -e tcp.flags.fin 2>/dev/null || true");  // a cut file ends in an error
  std::map<std::string, Conn> conns;
  std::map<std::string, std::string> clients;  // key -> the client's "address:port"
  std::istringstream lines(out);
  std::string src, sport, dst, dport, syn, ack, fin;
  while (lines >> src >> sport >> dst >> dport >> syn >> ack >> fin) {
    in_addr a{}, b{};
    inet_pton(AF_INET, src.c_str(), &a);
    inet_pton(AF_INET, dst.c_str(), &b);
    char key[kSessionKeyIP4Size];
    MakeSessionKeyIP4(6, ntohl(a.s_addr), static_cast<uint16_t>(std::stoi(sport)), ntohl(b.s_addr),
                      static_cast<uint16_t>(std::stoi(dport)), key);
    const bool isSyn = syn == "1" || syn == "True", isAck = ack == "1" || ack == "True",
               isFin = fin == "1" || fin == "True";
    if (isSyn && !isAck && !conns.count(key)) {
      conns[key].key = key;
      clients[key] = src + ":" + sport;
    }
    auto it = conns.find(key);
    if (it == conns.end()) continue;
    Conn& c = it->second;
    const bool fromClient = clients[key] == src + ":" + sport;
    if (isSyn && isAck) c.synAck = true;
    else if (!isSyn && c.synAck) c.laterSegment = true;
    if (isFin) (fromClient ? c.finClient : c.finServer) = true;
  }
  return conns;
}


// What the handshake-latency rule measures for a conversation: from its first SYN to its first segment without
// SYN after the SYN-ACK; 0 without both.
int64_t SetupMicroseconds(const std::vector<TcpSegment>& segments) {
  int64_t syn = -1;
  bool synAck = false;
  for (const TcpSegment& s : segments) {
    if ((s.flags & 0x12) == 0x02 && syn < 0) syn = s.usec;
    else if ((s.flags & 0x12) == 0x12) synAck = syn >= 0;
    else if (synAck && !(s.flags & 0x02)) return s.usec - syn;
  }
  return 0;
}

// The retransmission rule over one direction: a data segment starting below the highest sequence seen is a
// resend when it overlaps one of the last four segments that raised it, or starts below the oldest of them.
struct Direction {
  uint32_t high = 0;
  int count = 0;
  uint32_t start[4] = {}, end[4] = {};
  bool IsResend(uint32_t seq, uint32_t len) const {
    if (count == 0 || static_cast<int32_t>(seq - high) >= 0) return false;
    for (int i = 0; i < count; ++i)
      if (static_cast<int32_t>(seq - end[i]) < 0 && static_cast<int32_t>(start[i] - (seq + len)) < 0) return true;
    return static_cast<int32_t>(seq - start[0]) < 0;
  }
  void Track(uint32_t seq, uint32_t len) {
    const uint32_t e = seq + len;
    if (count != 0 && static_cast<int32_t>(high - e) >= 0) return;
    high = e;
    if (len == 0) return;
    if (count == 4) {
      std::copy(start + 1, start + 4, start);
      std::copy(end + 1, end + 4, end);
      count = 3;
    }
    start[count] = seq;
    end[count++] = e;
  }
};

// Each data segment of an IPv4 conversation the rule takes for a resend (true) or not, in capture order.
std::vector<bool> ResendsByRule(const std::vector<TcpSegment>& segments) {
  Direction dirs[2];
  bool seqBase = false;
  std::vector<bool> resends;
  for (const TcpSegment& s : segments) {
    Direction& d = dirs[s.byInitiator ? 0 : 1];
    if ((s.flags & 0x12) == 0x12) seqBase = true;
    const uint32_t len = static_cast<uint32_t>(s.length);
    const bool keepAlive = !(s.flags & 0x07) && len <= 1 && d.high != 0 && s.seq + 1 == d.high;
    if (len > 0) resends.push_back(seqBase && !keepAlive && d.IsResend(s.seq, len));
    if (seqBase) d.Track(s.seq, len);
  }
  return resends;
}

// The flows of the default session group by conversation, each conversation's flushes added up.
std::map<std::string, std::pair<int64_t, int64_t>> SetupAndRetransmissions(const std::vector<FLUSHER::Message>& messages) {
  std::map<std::string, std::pair<int64_t, int64_t>> flows;
  for (const auto& [name, flushes] : veltor::test::FlushedConversations(messages, kGroup))
    for (const FLUSHER::IPFlowFlush& f : flushes) {
      flows[name].first += f.setup_rtt();
      flows[name].second += f.retransmissions();
    }
  return flows;
}

class OfflineFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    // Several workers: a connection's segments still reach the shards in capture order.
    tree.Set("Tuning/InflightTokens", "4");
  }

  // Imports `capture` with the engine `program` into a stand-in hub; every frame the hub took up to the
  // engine's CLOSE_ENGINE.
  std::vector<FLUSHER::Message> Import(const std::string& capture, const std::string& program = "veltor") {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run = veltor::test::RunProgram(
        {VELTOR_BIN_DIR "/" + program, "-nodemon", tree.config, "-mode", "offline", "-in", capture});
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
    EXPECT_TRUE(!messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE) << tree.Log();
    return messages;
  }

  veltor::test::ContextTree tree;
};

}  // namespace

TEST_F(OfflineFlows, TheTcpShardsCountEveryConnectionOnce) {
  const std::string pcap = tree.Path("tcp.pcap");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/reassembly/tests/data/record_tcp_clients.sh' '" + pcap + "'");
  Import(pcap);
  if (HasFailure()) return;
  const std::map<std::string, Conn> conns = TsharkConnections(pcap);
  ASSERT_GE(conns.size(), 5u) << "three HTTP fetches and two TLS handshakes";
  uint64_t want[2][3] = {};  // per shard: total, closed from both sides, handshakes seen
  for (const auto& [key, c] : conns) {
    const uint32_t shard = veltor::MurmurHash2(key.data(), 41, 0x465CF14) & 1;
    want[shard][0] += 1;
    want[shard][1] += c.finClient && c.finServer;
    want[shard][2] += c.synAck && c.laterSegment;
  }
  const auto pages = ReadStatsFiles(tree.runStateDir);
  uint64_t retransmissions = 0;
  for (int shard = 0; shard < 2; ++shard) {
    const std::string name = shard ? "TCPReass-01-01" : "TCPReass-01-00";
    ASSERT_TRUE(pages.count(name)) << name << tree.Log();
    const StagePage& p = pages.at(name);
    std::vector<std::string> labels;  // the file keeps 15 characters of each
    for (const char* n : kNames) labels.push_back(std::string(n).substr(0, 15));
    EXPECT_EQ(p.labels, labels) << name;
    EXPECT_EQ(p.counters.at("total"), want[shard][0]) << name;
    EXPECT_EQ(p.counters.at("rst-fins"), want[shard][1]) << name;
    EXPECT_EQ(p.counters.at("tailclosed"), want[shard][1]) << name;
    EXPECT_EQ(p.counters.at("latency-samp"), want[shard][2]) << name;
    retransmissions += p.counters.at("retran-samp");
  }
  // Loopback under load may resend a segment (a tail-loss probe) even without loss: what the rule finds.
  int64_t resends = 0;
  for (const auto& [name, segments] : veltor::test::TsharkSegments(pcap)) {
    const std::vector<bool> rule = ResendsByRule(segments);
    resends += std::count(rule.begin(), rule.end(), true);
  }
  EXPECT_EQ(retransmissions, static_cast<uint64_t>(resends));
  const std::string log = tree.Log();
  EXPECT_NE(log.find("FIPTRACK No LUA functionality attached to IPTRACK, disabling "), std::string::npos);
  EXPECT_EQ(log.find("FIPTRACK No LUA functionality"), log.rfind("FIPTRACK No LUA functionality")) << "logged once";
}

// A capture cut at random points (and within its first record) imports to the end: the shards count the
// connections whose SYN lies before the cut, as tshark reads the cut file.
TEST_F(OfflineFlows, ACaptureCutAnywhereImportsWhatItHolds) {
  const std::string pcap = tree.Path("tcp.pcap");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/reassembly/tests/data/record_tcp_clients.sh' '" + pcap + "'");
  struct stat st {};
  ASSERT_EQ(stat(pcap.c_str(), &st), 0);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::vector<off_t> cuts = {24 + 16 + 10};
  for (int i = 0; i < 4; ++i) cuts.push_back(std::uniform_int_distribution<off_t>(24 + 16, st.st_size - 1)(random));
  for (const off_t cut : cuts) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", cut at " + std::to_string(cut));
    const std::string part = tree.Path("cut.pcap");
    std::filesystem::copy_file(pcap, part, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(truncate(part.c_str(), cut), 0);
    CommandOutput("find '" + tree.runStateDir + "' -maxdepth 1 -type f -delete");  // the last import's statistics
    Import(part);
    const auto pages = ReadStatsFiles(tree.runStateDir);
    const uint64_t total = (pages.count("TCPReass-01-00") ? pages.at("TCPReass-01-00").counters.at("total") : 0) +
                           (pages.count("TCPReass-01-01") ? pages.at("TCPReass-01-01").counters.at("total") : 0);
    EXPECT_EQ(total, TsharkConnections(part).size()) << tree.Log();
  }
}

// Each IPv4 flow carries its handshake time to the microsecond and the resends the rule finds (none, unless
// the loaded loopback sent a tail-loss probe); the TCP stages take IPv4 alone, so IPv6 flows carry neither.
TEST_F(OfflineFlows, EachFlowCarriesItsHandshakeTime) {
  const std::string pcap = tree.Path("sessions.pcap");
  veltor::test::RecordSessions(pcap);
  const auto flows = SetupAndRetransmissions(Import(pcap));
  const auto conversations = veltor::test::TsharkSegments(pcap);
  ASSERT_GE(conversations.size(), 4u) << "curl and TLS over IPv4 and IPv6";
  bool v4 = false, v6 = false;
  for (const auto& [name, segments] : conversations) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(flows.count(name)) << tree.Log();
    const bool ipv6 = segments.front().ipv6;
    (ipv6 ? v6 : v4) = true;
    EXPECT_EQ(flows.at(name).first, ipv6 ? 0 : SetupMicroseconds(segments));
    const std::vector<bool> rule = ResendsByRule(segments);  // none without loss, but for a tail-loss probe
    EXPECT_EQ(flows.at(name).second, ipv6 ? 0 : std::count(rule.begin(), rule.end(), true));
  }
  EXPECT_TRUE(v4 && v6);
}

// A lossy transfer: each flow counts the resends the rule finds in the capture. Where the rule and tshark's
// marks (retransmission, fast retransmission) differ, each data segment must fall into one of these cases:
// - "out of order": the rule counts a resend that tshark calls out of order, as it came within tshark's
//   out-of-order time of the newest segment (the rule has no clock);
// - "spurious": the rule counts a resend that tshark calls spurious, its bytes already acknowledged;
// - "unrecorded original": tshark marks a resend whose bytes the rule's last four segments do not hold, as
//   the earlier copy did not raise the highest sequence (itself a resend or out of order).
TEST_F(OfflineFlows, RetransmissionsOfALossyTransfer) {
  const bool netem =
      !CommandOutput("unshare -n tc qdisc add dev lo root netem loss 5% 2>/dev/null && echo netem || true").empty();
  if (!netem && CommandOutput("command -v nft || true").empty()) GTEST_SKIP() << "neither netem nor nft is available";
  const std::string pcap = tree.Path("lossy.pcap");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/reassembly/tests/data/record_lossy_transfer.sh' '" + pcap + "'");
  const auto flows = SetupAndRetransmissions(Import(pcap));
  const auto conversations = veltor::test::TsharkSegments(pcap);
  std::map<std::string, int> cases;
  int64_t resends = 0;
  bool lossSeen = false;
  for (const auto& [name, segments] : conversations) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(flows.count(name)) << tree.Log();
    const std::vector<bool> rule = ResendsByRule(segments);
    resends += std::count(rule.begin(), rule.end(), true);
    EXPECT_EQ(flows.at(name).second, std::count(rule.begin(), rule.end(), true));
    EXPECT_EQ(flows.at(name).first, SetupMicroseconds(segments));
    size_t i = 0;
    for (const TcpSegment& s : segments) {
      if (s.length == 0) continue;
      const bool byRule = rule[i++], byTshark = s.retransmission || s.fastRetransmission;
      lossSeen = lossSeen || byTshark || s.outOfOrder || s.spurious;
      if (byRule == byTshark) {
        ++cases[byRule ? "both" : "neither"];
      } else if (byRule && s.outOfOrder) {
        ++cases["out of order"];
      } else if (byRule && s.spurious) {
        ++cases["spurious"];
      } else if (byTshark) {
        ++cases["unrecorded original"];
      } else {
        ADD_FAILURE() << "the rule counts a segment at " << s.usec << " us that tshark leaves unmarked";
      }
    }
  }
  EXPECT_TRUE(lossSeen) << "the capture holds no loss";
  const auto pages = ReadStatsFiles(tree.runStateDir);
  ASSERT_TRUE(pages.count("TCPReass-01-00") && pages.count("TCPReass-01-01")) << tree.Log();
  EXPECT_EQ(pages.at("TCPReass-01-00").counters.at("retran-samp") + pages.at("TCPReass-01-01").counters.at("retran-samp"),
            static_cast<uint64_t>(resends));
  std::ostringstream table;
  for (const auto& [c, n] : cases) table << c << ": " << n << "; ";
  RecordProperty("resend_cases", table.str());
  std::cout << "resend cases: " << table.str() << "\n";
}

// With a packet-storage script the UDP stage tracks each flow and marks its datagrams once the flow's IPv4
// total lengths pass 10,240, 102,400, 1,048,576 and 10,485,760 bytes, as tshark's ip.len sums say.
TEST_F(OfflineFlows, TheUdpStageMarksFlowSizes) {
  const std::string pcap = tree.Path("udp.pcap");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/reassembly/tests/data/record_udp_flow.sh' '" + pcap + "'");
  Import(pcap, "veltor_ringscript");
  std::istringstream rows(CommandOutput("tshark -r '" + pcap + "' -Y udp -T fields -e ip.src -e udp.srcport "
                                        "-e ip.dst -e udp.dstport -e ip.len 2>/dev/null"));
  std::map<std::string, int64_t> sums;  // by flow, either direction
  uint64_t want[4] = {};
  std::string src, sport, dst, dport;
  int64_t length;
  const int64_t bounds[] = {10240, 102400, 1048576, 10485760};
  while (rows >> src >> sport >> dst >> dport >> length) {
    const std::string a = src + ":" + sport, b = dst + ":" + dport;
    int64_t& sum = sums[std::min(a, b) + "-" + std::max(a, b)];
    sum += length;
    for (int level = 3; level >= 0; --level)
      if (sum > bounds[level]) {
        ++want[level];
        break;
      }
  }
  ASSERT_GE(sums.size(), 2u) << "the bulk flow and the DNS query";
  ASSERT_GT(want[3], 0u) << "the bulk flow passes 10 MB";
  const auto pages = ReadStatsFiles(tree.runStateDir);
  ASSERT_TRUE(pages.count("IPTrack-00-00")) << tree.Log();
  const auto& counters = pages.at("IPTrack-00-00").counters;
  EXPECT_EQ(counters.at("total"), sums.size());
  const char* const marks[] = {"marked-10K", "marked-100K", "marked-1M", "marked-10M"};
  for (int level = 0; level < 4; ++level) EXPECT_EQ(counters.at(marks[level]), want[level]) << marks[level];
  EXPECT_EQ(tree.Log().find("FIPTRACK No LUA functionality"), std::string::npos);
}
