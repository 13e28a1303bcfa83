// Real flow exports through the built engine: softflowd turns a capture of real clients into NetFlow v5 and
// v1 exports, collected by nfcapd and recorded by tcpdump in a network namespace of the test's own; the
// built engine, its probe context in NETFLOW_TAP mode, imports the recorded exports into a stand-in hub.
// nfdump over the collector's files and tshark's NetFlow dissector are the judges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "plugins/flowdecoders/SFlowDecoder.h"
#include "plugins/tests/support/PluginHarness.h"
#include "plugins/tests/support/SFlowDatagram.h"

namespace {

using veltor::test::CommandOutput;
using Totals = veltor::test::HostTotals;

constexpr char kAggregatesGuid[] = "{393B5EBC-AB41-4387-8F31-8077DB917336}";
constexpr char kFlowGensGuid[] = "{2314BB8E-2BCC-4B86-8AA2-677E5554C0FE}";
constexpr char kFlowIntfsGuid[] = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";

// "127.0.0.1" as a host key.
std::string HostKey(const std::string& dotted) {
  unsigned a, b, c, d;
  if (sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return dotted;
  char key[16];
  snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", a, b, c, d);
  return key;
}

// nfdump's per-host bytes and packets over a collector directory.
void AddNfdump(const std::string& dir, Totals& totals) {
  std::istringstream out(CommandOutput("nfdump -R '" + dir + "' -s ip/bytes -n 0 -o csv 2>/dev/null"));
  std::string line;
  std::getline(out, line);  // heading
  while (std::getline(out, line) && !line.empty()) {
    std::vector<std::string> f;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) f.push_back(cell);
    if (f.size() < 10) break;
    auto& [bytes, packets] = totals[HostKey(f[4])];
    bytes += std::stol(f[9]);
    packets += std::stol(f[7]);
  }
}

// tshark's fields of every frame, each column split at its commas.
std::vector<std::vector<std::vector<std::string>>> TsharkRows(const std::string& command) {
  std::istringstream out(CommandOutput(command));
  std::vector<std::vector<std::vector<std::string>>> rows;
  for (std::string line; std::getline(out, line);) {
    std::vector<std::vector<std::string>> cols;
    std::stringstream row(line);
    for (std::string c; std::getline(row, c, '\t');) {
      std::vector<std::string> parts;
      std::stringstream cell(c);
      for (std::string p; std::getline(cell, p, ',');) parts.push_back(p);
      cols.push_back(parts);
    }
    rows.push_back(cols);
  }
  return rows;
}

// tshark's sums over the records of the recorded exports: per host, and in all.
Totals TsharkRecords(const std::string& pcap, std::pair<long, long>* all) {
  Totals totals;
  for (const auto& cols : TsharkRows("tshark -r '" + pcap + "' -d udp.port==2055,cflow -Y cflow -T fields "
                                     "-e cflow.srcaddr -e cflow.dstaddr -e cflow.octets -e cflow.packets 2>/dev/null")) {
    if (cols.size() < 4) continue;
    const auto &src = cols[0], &dst = cols[1], &bytes = cols[2], &packets = cols[3];
    for (size_t i = 0; i < src.size() && i < bytes.size() && i < packets.size() && i < dst.size(); ++i) {
      const long b = std::stol(bytes[i]), p = std::stol(packets[i]);
      for (const std::string& host : {src[i], dst[i]}) {
        totals[HostKey(host)].first += b;
        totals[HostKey(host)].second += p;
      }
      all->first += b;
      all->second += p;
    }
  }
  return totals;
}

// The flushed "TOTALBW" bytes and packets, and the exporter's last feed type.
std::pair<long, long> FlushedTotals(const std::vector<FLUSHER::Message>& messages, std::string* feedType,
                                    const std::string& exporterKey = "7F.00.00.01") {
  std::pair<long, long> total{0, 0};
  std::string group;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() == FLUSHER::Message::BEGIN_KEY_UPDATE) group = m.begin_key_update().guid();
    if (m.command() == FLUSHER::Message::CG_FLUSH && group == kAggregatesGuid && m.cg_flush().key() == "TOTALBW" &&
        m.cg_flush().values_size() >= 2) {
      total.first += m.cg_flush().values(0);
      total.second += m.cg_flush().values(1);
    }
    if (m.command() == FLUSHER::Message::SET_KEY_ATTRIBUTE && m.set_key_attribute().key() == exporterKey &&
        m.set_key_attribute().attribute_name() == "netflow.feed_type")
      *feedType = m.set_key_attribute().attribute_value();
  }
  return total;
}

class FlowExportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its exports in a network namespace of its own";
    for (const char* tool : {"softflowd", "softflowctl", "nfcapd", "nfdump", "tshark", "tcpdump", "mergecap"})
      if (CommandOutput(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not available";
    PrepareTree();
    if (HasFatalFailure()) return;
    veltor::test::RecordClients(clients);
  }

  // The probe context in NETFLOW_TAP mode, with sums rather than per-second rates in the flushed buckets of
  // the totals.
  void PrepareTree() {
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("App/VeltorMode", "NETFLOW_TAP");
    CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" +
                  kAggregatesGuid + "' AND SubItem IN (0, 1)\"");
  }

  // Exports of `version` made from the clients' capture into `pcap`, collected into `dir`.
  void Export(int version, const std::string& pcap, const std::string& dir) {
    CommandOutput("mkdir -p '" + dir + "'");
    CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/plugins/tests/data/record_netflow.sh' '" + clients + "' '" +
                  pcap + "' '" + dir + "' " + std::to_string(version));
  }

  // Exports of `first` and then `second` (v5 and v1 by default) of the clients' capture in one capture; the
  // collector's files of each in "nf" and the version.
  std::string ExportBoth(int first = 5, int second = 1) {
    std::string pcaps;
    for (int v : {first, second}) {
      const std::string name = "v" + std::to_string(v) + ".pcap";
      Export(v, tree.Path(name), tree.Path("nf" + std::to_string(v)));
      pcaps += " '" + tree.Path(name) + "'";
    }
    const std::string both = tree.Path("exports.pcap");
    CommandOutput("mergecap -a -F pcap -w '" + both + "'" + pcaps);
    return both;
  }

  // ExportBoth, recorded again while the recorded exports differ from what the collector took (a datagram a
  // loaded machine kept from tcpdump or from nfcapd): tshark's totals of the recorded exports in `tshark`
  // (their records in all in `records`), the collector's by nfdump in `nfdump`.
  std::string ExportBothWhole(Totals& tshark, Totals& nfdump, std::pair<long, long>& records, int first = 5,
                              int second = 1) {
    std::string both;
    veltor::test::ReferenceTries tries;
    do {
      nfdump.clear();
      records = {0, 0};
      for (int v : {first, second}) CommandOutput("rm -rf '" + tree.Path("nf" + std::to_string(v)) + "'");
      both = ExportBoth(first, second);
      for (int v : {first, second}) AddNfdump(tree.Path("nf" + std::to_string(v)), nfdump);
      tshark = TsharkRecords(both, &records);
    } while (tries.Again("the recorded exports " + both + " beside what the collector took",
                         !nfdump.empty() && tshark == nfdump ? 1 : 0, 1));
    return both;
  }

  std::vector<FLUSHER::Message> Import(const std::string& capture) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run =
        veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    // The engine has ended, so its CLOSE_ENGINE is on its way or lost: each frame is parsed once, at the end.
    EXPECT_TRUE(hub.WaitForLast(FLUSHER::Message::CLOSE_ENGINE))
        << hub.Frames().size() << " frames came, the last not CLOSE_ENGINE\n" << tree.Log();
    std::vector<FLUSHER::Message> messages;
    for (const std::string& frame : hub.Frames()) {
      FLUSHER::Message m;
      if (m.ParseFromString(frame)) messages.push_back(std::move(m));
    }
    return messages;
  }

  veltor::test::ContextTree tree;
  std::string clients = tree.Path("clients.pcap");
};

TEST_F(FlowExportRun, SoftflowdExportsReachTheHubAsNfdumpCountsThem) {
  Totals tshark, nfdump;
  std::pair<long, long> records{0, 0};
  const std::string both = ExportBothWhole(tshark, nfdump, records);
  ASSERT_FALSE(nfdump.empty()) << "nfcapd collected nothing";
  ASSERT_EQ(tshark, nfdump) << "the recorded exports differ from what the collector took";

  const std::vector<FLUSHER::Message> messages = Import(both);
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), nfdump) << tree.Log();

  std::string feedType;
  const std::pair<long, long> total = FlushedTotals(messages, &feedType);
  EXPECT_EQ(total, records);
  EXPECT_EQ(feedType, "NFv1,NFv5");
  // The sources and interfaces groups were registered with their meters (the engine adds its own after
  // them), and the sources group attached the NBAR labels.
  struct Group {
    const char* guid;
    int last;
    const char* description;
  };
  for (const Group& g : {Group{kFlowGensGuid, 15, "SYSLOG"}, Group{kFlowIntfsGuid, 6, "Recv-Xmit-Ratio"}}) {
    const std::string where = std::string("ItemGUID='") + g.guid + "' AND SubItem";
    EXPECT_EQ(CommandOutput("sqlite3 '" + tree.configDB + "' \"SELECT COUNT(*) FROM VELTOR_CTL_COUNTERVARS WHERE " +
                            where + " <= " + std::to_string(g.last) + "\""),
              std::to_string(g.last + 1) + "\n");
    EXPECT_EQ(CommandOutput("sqlite3 '" + tree.configDB + "' \"SELECT Description FROM VELTOR_CTL_COUNTERVARS WHERE " +
                            where + " = " + std::to_string(g.last) + "\""),
              std::string(g.description) + "\n");
  }
  EXPECT_EQ(CommandOutput("grep -c 'NBAR: SUCCESS Set persistent key label database with .*/NBMAP.SQT' '" +
                          tree.Path("register.log") + "'"),
            "1\n");
}

// v9 and IPFIX exports carry their records by templates, which each slab context learns from the datagram
// that brings them or from its broadcast. Exports of 600 conversations, spaced 0.6 s apart, so that each
// datagram is a slab of its own and the slabs after a template's are metered while it is: at any worker
// count, and every time, each record whose template came before it is metered.
TEST_F(FlowExportRun, V9AndIPFIXExportsReachTheHubAsNfdumpCountsThemAtAnyWorkerCount) {
  clients = tree.Path("flows.pcap");
  CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/plugins/tests/data/many_flows.py' '" + clients +
                "' 1700000000 600");
  Totals tshark, nfdump;
  std::pair<long, long> records{0, 0};
  const std::string both = ExportBothWhole(tshark, nfdump, records, 9, 10);
  ASSERT_FALSE(nfdump.empty()) << "nfcapd collected nothing";
  EXPECT_EQ(tshark, nfdump) << "the recorded exports differ from what the collector took";
  const std::string spaced = tree.Path("spaced.pcap");
  CommandOutput("editcap -S -0.6 '" + both + "' '" + spaced + "'");
  ASSERT_GE(std::stoi("0" + CommandOutput("capinfos -c -M -T -r '" + spaced + "' | cut -f2")), 16)
      << "too few exports to spread over the slabs";

  // "": as many as the machine has hardware threads.
  for (const char* workers : {"1", "4", "8", "8", "4", ""}) {
    tree.Set("Tuning/InflightTokens", workers);
    const std::vector<FLUSHER::Message> messages = Import(spaced);
    EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), nfdump) << workers << " workers\n"
                                                                                   << tree.Log();
    std::string feedType;
    const std::pair<long, long> total = FlushedTotals(messages, &feedType);
    EXPECT_EQ(total, records) << workers << " workers";
    // Every slab context meets only some of the exports; the exporter's last label names both versions.
    EXPECT_EQ(feedType, "NFv9,IPFIX") << workers << " workers";
  }
}

// "fd00::1" as an IPv6 host key: its 16 bytes in upper-case hexadecimal; other texts as they are.
std::string HostKey6(const std::string& text) {
  unsigned char a[16];
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return text;
  char key[33];
  for (int i = 0; i < 16; ++i) snprintf(key + 2 * i, 3, "%02X", a[i]);
  return key;
}

// Two IPv6 hosts, three echo requests and replies and twenty short TCP conversations, exported by softflowd
// in v9 and IPFIX: the IPv6 hosts group holds what nfdump counts for each address, the echo replies (which
// match the requests in all but their addresses) included.
TEST_F(FlowExportRun, IPv6HostsReachTheHubAsNfdumpCountsThem) {
  constexpr char kHostsIPv6Guid[] = "{9807E97A-6CD2-442F-BB18-8C104C8EB204}";
  CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" +
                kHostsIPv6Guid + "' AND SubItem IN (0, 3)\"");
  clients = tree.Path("ipv6.pcap");
  CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/plugins/tests/data/ipv6_hosts.py' '" + clients +
                "' 1700000000");
  Totals tshark, nfdump;
  std::pair<long, long> records{0, 0};
  const std::string both = ExportBothWhole(tshark, nfdump, records, 9, 10);
  Totals expected;
  for (const auto& [address, counts] : nfdump) expected[HostKey6(address)] = counts;
  ASSERT_EQ(expected.size(), 2u) << "nfcapd collected the two hosts' flows";

  const std::vector<FLUSHER::Message> messages = Import(both);
  Totals flushed;
  std::string group;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() != FLUSHER::Message::CG_FLUSH || group != kHostsIPv6Guid || m.cg_flush().values_size() < 4 ||
        m.cg_flush().key().rfind("SYS:", 0) == 0)
      continue;
    flushed[m.cg_flush().key()].first += m.cg_flush().values(0);
    flushed[m.cg_flush().key()].second += m.cg_flush().values(3);
  }
  EXPECT_EQ(flushed, expected) << tree.Log();
}

// The built flush daemon keeps the exporter's feed type in the sources group's keys of its persist tier.
TEST_F(FlowExportRun, TheHubKeepsTheExportersFeedType) {
  const std::string both = ExportBoth();
  veltor::test::HubTree hub;
  hub.probes = {{"probe7", 0}};  // the context tree's probe
  hub.Write();
  veltor::test::FlushdProcess flushd(hub);
  ASSERT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint});
  });
  const veltor::test::RunResult run =
      veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", both});
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  ASSERT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();
  const std::string keys = hub.trafficRoot + "/persist/c-" +
                           std::string(kFlowGensGuid).substr(1, std::string(kFlowGensGuid).size() - 2) + ".SQT";
  EXPECT_EQ(CommandOutput("sqlite3 '" + keys + "' \"SELECT ATTR_VALUE FROM KEY_ATTRIBUTES WHERE KEY='7F.00.00.01' "
                          "AND ATTR_NAME='netflow.feed_type'\" 2>&1"),
            "NFv1,NFv5\n")
      << hub.Log();
  flushd.Signal(SIGTERM);
  EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
}

// sFlow datagrams written here from the published format: flow samples of sampled Ethernet headers at
// several rates (VLAN-tagged and 802.3/SNAP frames among them, some in expanded samples), with counters
// samples and a sample of an unknown tag between them. tshark's sFlow dissector is the judge.
class SFlowExportRun : public FlowExportRun {
 protected:
  void SetUp() override {
    if (CommandOutput("command -v tshark").empty()) GTEST_SKIP() << "tshark is not available";
    PrepareTree();
    if (HasFatalFailure()) return;
    // Sums for the exporter's sample count and the interfaces' bytes too.
    CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE (ItemGUID='" +
                  kFlowGensGuid + "' AND SubItem=8) OR (ItemGUID='" + kFlowIntfsGuid + "' AND SubItem IN (1, 2))\"");
  }

  // The datagrams as UDP from the agent to port 6343, one a second.
  void WriteCapture(const std::string& path, const std::vector<veltor::plugins::test::SFBytes>& datagrams) {
    std::string error;
    ASSERT_TRUE(veltor::plugins::test::WriteUDPCapture(path, 50000, 6343, datagrams, &error)) << error;
  }
};

// tshark's per-host bytes (frame length × sampling rate) and packets (the rate) of the flow samples, and
// their sum; the first address of each frame is the datagram's own.
Totals TsharkSFlow(const std::string& pcap, std::pair<long, long>* all) {
  Totals totals;
  for (const auto& cols : TsharkRows("tshark -r '" + pcap + "' -Y sflow -T fields -e sflow.flow_sample.sampling_rate "
                                     "-e sflow_245.header.frame_length -e ip.src -e ip.dst 2>/dev/null")) {
    if (cols.size() < 4) continue;
    const auto &rates = cols[0], &lengths = cols[1], &src = cols[2], &dst = cols[3];
    for (size_t i = 0; i < rates.size() && i < lengths.size() && i + 1 < src.size() && i + 1 < dst.size(); ++i) {
      const long rate = std::stol(rates[i]), bytes = std::stol(lengths[i]) * rate;
      for (const std::string& host : {src[i + 1], dst[i + 1]}) {
        totals[HostKey(host)].first += bytes;
        totals[HostKey(host)].second += rate;
      }
      all->first += bytes;
      all->second += rate;
    }
  }
  return totals;
}

// The sum of one meter of one key of a group over the flushed buckets.
long Flushed(const std::vector<FLUSHER::Message>& messages, const std::string& guid, const std::string& key, int meter) {
  long sum = 0;
  std::string group;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() == FLUSHER::Message::CG_FLUSH && group == guid && m.cg_flush().key() == key &&
        m.cg_flush().values_size() > meter)
      sum += m.cg_flush().values(meter);
  }
  return sum;
}

TEST_F(SFlowExportRun, SampledTrafficReachesTheHubAsTsharkDecodesIt) {
  using namespace veltor::plugins::test;
  struct Flow {
    const char* src;
    const char* dst;
    uint8_t protocol;
    uint16_t srcPort, dstPort;
    uint32_t rate, frameLength;
    int vlan;
    bool snap, expanded;
    uint32_t input, output;
  };
  const std::vector<Flow> flows = {
      {"10.0.0.5", "10.0.0.9", 6, 40000, 443, 512, 1000, 0, false, false, 2, 3},
      {"10.0.0.9", "10.0.0.5", 6, 443, 40000, 512, 1500, 0, false, false, 3, 2},
      {"10.0.0.7", "8.8.8.8", 17, 5353, 53, 64, 90, 42, false, false, 2, 5},
      {"192.168.1.20", "10.0.0.5", 17, 2000, 3000, 1000, 200, 0, true, true, 7, 2},
      {"10.0.0.8", "172.16.0.1", 6, 50000, 22, 128, 66, 0, false, true, 2, 3},
  };
  std::vector<SFBytes> datagrams;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<uint32_t, Xdr>> samples;
    for (size_t i = 0; i < flows.size(); ++i) {
      const Flow& fl = flows[i];
      FrameSpec f;
      f.src = fl.src;
      f.dst = fl.dst;
      f.protocol = fl.protocol;
      f.srcPort = fl.srcPort;
      f.dstPort = fl.dstPort;
      f.vlan = fl.vlan;
      f.snap = fl.snap;
      const uint32_t sequence = static_cast<uint32_t>(round * 10 + i + 1);
      samples.push_back({fl.expanded ? SFLFLOW_SAMPLE_EXPANDED : SFLFLOW_SAMPLE,
                         FlowSample(sequence, fl.rate, fl.input, fl.output,
                                    {{1, SampledHeader(EthernetFrame(f), fl.frameLength)}}, fl.expanded)});
      if (i == 1) samples.push_back({SFLCOUNTERS_SAMPLE, CountersSample(sequence, 2)});
      if (i == 3) samples.push_back({5, Xdr().u32(7).u32(8)});
    }
    datagrams.push_back(SFlowV5(samples, "192.0.2.1", -1, static_cast<uint32_t>(round + 1)));
  }
  // Faulty datagrams end where their fault is: one cut inside its header, one of version 3, one that
  // announces a sample more than it holds (its two samples are metered).
  datagrams.push_back(SFBytes(datagrams[0].begin(), datagrams[0].begin() + 24));
  datagrams.push_back([&] {
    SFBytes b = datagrams[0];
    b[3] = 3;
    return b;
  }());
  {
    FrameSpec f;
    f.src = "10.0.0.66";
    datagrams.push_back(SFlowV5({{SFLFLOW_SAMPLE, FlowSample(90, 10, 2, 3, {{1, SampledHeader(EthernetFrame(f), 100)}})},
                                 {SFLFLOW_SAMPLE, FlowSample(91, 10, 2, 3, {{1, SampledHeader(EthernetFrame(f), 100)}})}},
                                "192.0.2.1", 3, 9));
  }
  const std::string capture = tree.Path("sflow.pcap");
  WriteCapture(capture, datagrams);
  std::pair<long, long> all{0, 0};
  const Totals tshark = TsharkSFlow(capture, &all);
  ASSERT_EQ(tshark.size(), 8u) << "tshark decoded other samples than were written";

  const std::vector<FLUSHER::Message> messages = Import(capture);
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), tshark) << tree.Log();
  std::string feedType;
  EXPECT_EQ(FlushedTotals(messages, &feedType, "C0.00.02.01"), all);
  EXPECT_EQ(feedType, "SFLOW");
  EXPECT_EQ(Flushed(messages, kFlowGensGuid, "C0.00.02.01", 8), 4 * long(flows.size()) + 2);
  const std::string log = tree.Log();
  EXPECT_NE(log.find("SFLOW: unexpected end of datagram after sample 2 of 3"), std::string::npos) << log;
  // Per interface of the exporter: what came in and what went out.
  std::map<uint32_t, std::pair<long, long>> interfaces;
  for (const Flow& fl : flows) {
    interfaces[fl.input].first += 4L * fl.rate * fl.frameLength;
    interfaces[fl.output].second += 4L * fl.rate * fl.frameLength;
  }
  interfaces[2].first += 2 * 10 * 100;
  interfaces[3].second += 2 * 10 * 100;
  for (const auto& [index, inOut] : interfaces) {
    char key[24];
    snprintf(key, sizeof key, "C0.00.02.01_%08X", index);
    EXPECT_EQ(Flushed(messages, kFlowIntfsGuid, key, 1), inOut.first) << key;
    EXPECT_EQ(Flushed(messages, kFlowIntfsGuid, key, 2), inOut.second) << key;
  }
}

// pmacctd's sFlow probe, a real exporter, samples the clients' capture (its IPv4 frames that are neither
// ICMP nor fragments, so that every flow sample's header holds one IP header for the judge).
TEST_F(FlowExportRun, PmacctSFlowExportsReachTheHubAsTsharkDecodesThem) {
  if (CommandOutput("command -v pmacctd").empty()) GTEST_SKIP() << "pmacctd is not available";
  const std::string v4 = tree.Path("v4.pcap"), exports = tree.Path("sflow.pcap");
  CommandOutput("tshark -r '" + clients + "' -Y 'ip && !icmp && ip.frag_offset == 0 && ip.flags.mf == 0' -F pcap -w '" +
                v4 + "' 2>/dev/null");
  CommandOutput("unshare -n sh '" VELTOR_SOURCE_DIR "/plugins/tests/data/record_sflow.sh' '" + v4 + "' '" + exports +
                "' 2");
  std::pair<long, long> all{0, 0};
  const Totals tshark = TsharkSFlow(exports, &all);
  ASSERT_FALSE(tshark.empty()) << "pmacctd exported nothing";

  const std::vector<FLUSHER::Message> messages = Import(exports);
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), tshark) << tree.Log();
  std::string feedType;
  EXPECT_EQ(FlushedTotals(messages, &feedType, "C0.00.02.09"), all);
  EXPECT_EQ(feedType, "SFLOW");
}

}  // namespace
