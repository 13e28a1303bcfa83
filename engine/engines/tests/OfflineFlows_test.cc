// The built engine imports a capture of real TCP clients (curl against an HTTP server, openssl s_client
// against s_server) with the context configuration as shipped (no Reassembly section): the two TCP
// reassembly shards of the capture-file pipe count every connection once, in the shard its key hash
// selects, with its handshake and close, and the UDP stage switches itself off without scripts.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/FlowKeys.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "sdk/VeltorHash.h"

namespace {

using veltor::test::CommandOutput;

const char* const kNames[] = {"total", "expired", "taildisabled", "tailclosed", "tailactive", "prunes",
                              "pruneactive", "marked-10K", "marked-100K", "marked-1M", "marked-10M",
                              "out-of-window", "unable-to-id", "master-size", "cpu-ticks-token", "x509-hits",
                              "x509-misses", "rst-fins", "latency-samp", "retran-samp", "expire-tail-size",
                              "waiting-fpkeys", "waiting-fp", "ssl-seesion-keys", "ssl-sessions", "x509-cache-sz"};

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
                                        "-e tcp.flags.syn -e tcp.flags.ack -e tcp.flags.fin 2>/dev/null");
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

}  // namespace

TEST(OfflineFlows, TheTcpShardsCountEveryConnectionOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
  if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  // One worker: slabs may overtake one another between stages, and a connection's segments must reach the
  // shards in capture order for its counts to be exact.
  tree.Set("Tuning/InflightTokens", "1");
  const std::string pcap = tree.Path("tcp.pcap");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/engine/reassembly/tests/data/record_tcp_clients.sh' '" + pcap + "'");

  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  const veltor::test::RunResult run =
      veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();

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
    EXPECT_EQ(p.counters.at("retran-samp"), 0u) << name;
  }
  const std::string log = tree.Log();
  EXPECT_NE(log.find("FIPTRACK No LUA functionality attached to IPTRACK, disabling "), std::string::npos);
  EXPECT_EQ(log.find("FIPTRACK No LUA functionality"), log.rfind("FIPTRACK No LUA functionality")) << "logged once";
}
