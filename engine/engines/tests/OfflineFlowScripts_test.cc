// The flow stages' Lua scripts in the built engine in the run mode "offline", found in a VELTOR_LUA_PATHS
// directory, on a capture of real clients (curl, dig, ping): a reassembly handler, a packet-storage script,
// a flow monitor and a message monitor each log what they are handed, and tshark's fields of the same
// capture are the judge.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

std::string Endpoint(const std::string& address, long port) { return address + ":" + std::to_string(port); }

// A flow key ("06A:7F.00.00.01:p-CB50_7F.00.00.02:p-1F99") as "<protocol> <endpoint> <endpoint>", the two
// endpoints in text order, so that keys and tshark's conversations meet whatever side a key starts from.
std::string Conversation(const std::string& key) {
  unsigned proto, a[4], b[4], pa, pb;
  char kind;
  if (std::sscanf(key.c_str(), "%2x%c:%x.%x.%x.%x:p-%4x_%x.%x.%x.%x:p-%4x", &proto, &kind, &a[0], &a[1], &a[2],
                  &a[3], &pa, &b[0], &b[1], &b[2], &b[3], &pb) != 12)
    return "unparsed " + key;
  auto dotted = [](const unsigned* v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
  };
  std::string x = Endpoint(dotted(a), pa), y = Endpoint(dotted(b), pb);
  if (y < x) std::swap(x, y);
  return std::to_string(proto) + " " + x + " " + y;
}

std::string Conversation(int proto, const std::string& x, const std::string& y) {
  return std::to_string(proto) + " " + std::min(x, y) + " " + std::max(x, y);
}

// What tshark reads of each TCP and UDP conversation.
struct Judged {
  std::set<std::string> tcp, udp;
  std::map<std::string, std::map<int, long>> payload;  // TCP: bytes by direction (1 from the SYN's sender)
  std::map<std::string, long> firstDatagram;           // UDP: payload bytes of the first datagram
  std::map<std::string, long> handshakeMicros;         // TCP: initial RTT of a handshake that was answered
  std::set<std::string> finishedBothWays;              // TCP: a FIN from each end
};

Judged Tshark(const std::string& pcap) {
  Judged j;
  std::map<std::string, std::string> client;  // conversation -> the SYN's sender
  std::map<std::string, std::set<std::string>> fins;
  std::set<std::string> answered;  // a SYN-ACK came back
  for (const std::string& row : Split(
           CommandOutput("tshark -r '" + pcap + "' -Y '(tcp or udp) and not icmp' -T fields -E separator=, -e ip.proto"
                         " -e ip.src -e tcp.srcport -e udp.srcport -e ip.dst -e tcp.dstport -e udp.dstport -e tcp.len"
                         " -e udp.length -e tcp.flags.syn -e tcp.flags.ack -e tcp.flags.fin"
                         " -e tcp.analysis.initial_rtt 2>/dev/null"),
           '\n')) {
    std::vector<std::string> f = Split(row, ',');
    f.resize(13);
    const bool tcp = f[0] == "6";
    const std::string from = Endpoint(f[1], std::stol(tcp ? f[2] : f[3]));
    const std::string to = Endpoint(f[4], std::stol(tcp ? f[5] : f[6]));
    const std::string c = Conversation(tcp ? 6 : 17, from, to);
    if (!tcp) {
      j.udp.insert(c);
      j.firstDatagram.emplace(c, std::stol(f[8]) - 8);
      continue;
    }
    j.tcp.insert(c);
    if (f[9] == "1" && f[10] == "0") client[c] = from;
    if (f[9] == "1" && f[10] == "1") answered.insert(c);
    if (f[11] == "1") fins[c].insert(from);
    // tshark also times a SYN answered by a reset.
    if (!f[12].empty() && answered.count(c)) j.handshakeMicros[c] = std::lround(std::stod(f[12]) * 1e6);
    if (std::stol(f[7]) > 0) j.payload[c][client[c] == from ? 1 : 0] += std::stol(f[7]);
  }
  for (const auto& [c, senders] : fins)
    if (senders.size() == 2) j.finishedBothWays.insert(c);
  return j;
}

TEST(OfflineFlowScripts, EachKindSeesTheFlowsOfRealClientsAsTsharkDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
  if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
  veltor::test::ContextTree tree;
  const std::string pcap = tree.Path("clients.pcap"), log = tree.Path("scripts.log");
  const std::string lua = veltor::test::WriteLoggingScripts(tree, log, {
    {"reass.lua", R"(reassembly_handler = {
  onnewflow = function(e, ts, key) put("new %s", key:key()) end,
  onpayload = function(e, ts, key, dir, seekpos, buf) put("payload %s %d %d", key:key(), dir, seekpos + buf:size()) end,
  onterminateflow = function(e, ts, key) put("end %s", key:key()) end,
},)"},
    {"ring.lua", R"(packet_storage = {
  filter = function(e, ts, key) put("storefilter %s", key:key()) return -1 end,
  filter_payload = function(e, ts, key, dir, seekpos, buf)
    put("storepayload %s %d %d %d", key:key(), dir, seekpos, buf:size())
    return -1
  end,
},)"},
    {"fmon.lua", R"(flowmonitor = {
  onflowattribute = function(e, key, start, name, buf) put("attribute %s [%s] %d", key:key(), name, buf:size()) end,
},)"},
    {"mmon.lua", R"(messagemonitor = {
  onflowmetric = function(e, key, meter, value) put("metric %s %d %d", key:key(), meter, value) end,
},)"},
  });
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  veltor::test::RecordClients(pcap);
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = veltor::test::ImportOffline(tree, pcap, hub);
  unsetenv("VELTOR_LUA_PATHS");
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const Judged judged = Tshark(pcap);
  ASSERT_FALSE(judged.tcp.empty());
  ASSERT_FALSE(judged.udp.empty());
  ASSERT_FALSE(judged.finishedBothWays.empty());

  std::multiset<std::string> storeFilters, news, ends, finals;
  std::set<std::string> starts;
  std::map<std::string, std::map<int, long>> delivered;
  std::map<std::string, long> firstDatagram, handshake;
  std::map<std::string, int> storePayloads;  // TCP: calls per conversation and direction
  const std::string text = veltor::test::ReadFile(log);
  for (const std::string& line : Split(text, '\n')) {
    const std::vector<std::string> f = Split(line, ' ');
    ASSERT_GE(f.size(), 2u) << line;
    const std::string c = Conversation(f[1]);
    if (f[0] == "storefilter") storeFilters.insert(c);
    if (f[0] == "new") news.insert(c);
    if (f[0] == "end") ends.insert(c);
    if (f[0] == "payload") delivered[c][std::stoi(f[2])] = std::max(delivered[c][std::stoi(f[2])], std::stol(f[3]));
    if (f[0] == "storepayload") {
      EXPECT_EQ(f[3], "0") << "a storage verdict comes from a direction's first bytes: " << line;
      if (c.rfind("17 ", 0) == 0)
        firstDatagram.emplace(c, std::stol(f[4]));
      else
        ++storePayloads[c + " " + f[2]];
    }
    if (f[0] == "attribute") {
      // Both attributes of these flows are empty: the flow's start and its removal.
      EXPECT_EQ(f.back(), "0") << line;
      if (f[2] == "[]") starts.insert(c);
      if (f[2] == "[^D]") finals.insert(c);
    }
    if (f[0] == "metric" && f[2] == "6") handshake[c] = std::stol(f[3]);
  }
  std::multiset<std::string> conversations(judged.tcp.begin(), judged.tcp.end());
  conversations.insert(judged.udp.begin(), judged.udp.end());
  EXPECT_EQ(storeFilters, conversations) << text;
  const std::multiset<std::string> tcp(judged.tcp.begin(), judged.tcp.end());
  EXPECT_EQ(news, tcp);
  EXPECT_EQ(ends, tcp);
  EXPECT_EQ(delivered, judged.payload) << text;
  EXPECT_EQ(firstDatagram, judged.firstDatagram);
  for (const auto& [direction, calls] : storePayloads) EXPECT_EQ(calls, 1) << direction;
  EXPECT_EQ(starts, judged.tcp);
  // Every flow is removed once, in the capture when both ends closed it, else at the end of the run.
  EXPECT_EQ(finals, tcp);
  EXPECT_EQ(handshake, judged.handshakeMicros);
}

}  // namespace

// Flow exports imported offline: the flow-export meter hands each exported record to the message monitors as
// a finished flow record, so a script's onnewflowrecord sees every record tshark decodes, with its bytes and
// packets on one side.
TEST(OfflineFlowScripts, AMessageMonitorGetsEveryExportedFlowRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records its exports in a network namespace of its own";
  for (const char* tool : {"softflowd", "softflowctl", "nfcapd", "tshark", "tcpdump"})
    if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
  veltor::test::ContextTree tree;
  const std::string clients = tree.Path("clients.pcap"), exports = tree.Path("exports.pcap");
  const std::string log = tree.Path("scripts.log");
  const std::string lua = veltor::test::WriteLoggingScripts(tree, log, {{"mmon.lua", R"(messagemonitor = {
  onnewflowrecord = function(e, key, az, za, paz, pza) put("record %s %d %d %d %d", key:key(), az, za, paz, pza) end,
},)"}});
  setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  veltor::test::PrepareMeteringTree(tree);
  if (HasFatalFailure()) return;
  tree.Set("App/VeltorMode", "NETFLOW_TAP");
  veltor::test::RecordClients(clients);
  CommandOutput("mkdir -p '" + tree.Path("nf") + "' && unshare -n sh '" VELTOR_SOURCE_DIR
                "/plugins/tests/data/record_netflow.sh' '" + clients + "' '" + exports + "' '" + tree.Path("nf") + "' 5");
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = veltor::test::ImportOffline(tree, exports, hub);
  unsetenv("VELTOR_LUA_PATHS");
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();

  std::multiset<std::string> exported, seen;  // "<bytes> <packets>" of each record
  for (const std::string& row :
       Split(CommandOutput("tshark -r '" + exports + "' -d udp.port==2055,cflow -Y cflow -T fields -e cflow.octets"
                           " -e cflow.packets 2>/dev/null"),
             '\n')) {
    const std::vector<std::string> cols = Split(row, '\t');
    ASSERT_EQ(cols.size(), 2u) << row;
    const std::vector<std::string> bytes = Split(cols[0], ','), packets = Split(cols[1], ',');
    ASSERT_EQ(bytes.size(), packets.size()) << row;
    for (size_t i = 0; i < bytes.size(); ++i) exported.insert(bytes[i] + " " + packets[i]);
  }
  ASSERT_FALSE(exported.empty()) << "softflowd exported nothing";
  const std::string text = veltor::test::ReadFile(log);
  for (const std::string& line : Split(text, '\n')) {
    const std::vector<std::string> f = Split(line, ' ');
    ASSERT_EQ(f.size(), 6u) << line;
    EXPECT_EQ(f[1].substr(2, 2), "C:") << "an IPv4 flow-export session key: " << line;
    const bool az = f[2] != "0" || f[4] != "0";
    EXPECT_TRUE(az ? f[3] == "0" && f[5] == "0" : f[2] == "0" && f[4] == "0") << "one side only: " << line;
    seen.insert(az ? f[2] + " " + f[4] : f[3] + " " + f[5]);
  }
  EXPECT_EQ(seen, exported) << text;
}
