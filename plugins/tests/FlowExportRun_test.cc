// Real flow exports through the built engine: softflowd turns a capture of real clients into NetFlow v5 and
// v1 exports, collected by nfcapd and recorded by tcpdump in a network namespace of the test's own; the
// built engine, its probe context in NETFLOW_TAP mode, imports the recorded exports into a stand-in hub.
// nfdump over the collector's files and tshark's NetFlow dissector are the judges.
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

// tshark's sums over the records of the recorded exports: per host, and in all.
Totals TsharkRecords(const std::string& pcap, std::pair<long, long>* all) {
  std::istringstream out(CommandOutput("tshark -r '" + pcap + "' -d udp.port==2055,cflow -Y cflow -T fields "
                                       "-e cflow.srcaddr -e cflow.dstaddr -e cflow.octets -e cflow.packets 2>/dev/null"));
  Totals totals;
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream s(text);
    for (std::string p; std::getline(s, p, ',');) parts.push_back(p);
    return parts;
  };
  for (std::string line; std::getline(out, line);) {
    std::vector<std::string> cols;
    std::stringstream row(line);
    for (std::string c; std::getline(row, c, '\t');) cols.push_back(c);
    if (cols.size() < 4) continue;
    const auto src = split(cols[0]), dst = split(cols[1]), bytes = split(cols[2]), packets = split(cols[3]);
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

// The flushed "TOTALBW" bytes and packets, and the exporter 127.0.0.1's last feed type.
std::pair<long, long> FlushedTotals(const std::vector<FLUSHER::Message>& messages, std::string* feedType) {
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
    if (m.command() == FLUSHER::Message::SET_KEY_ATTRIBUTE && m.set_key_attribute().key() == "7F.00.00.01" &&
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
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("App/VeltorMode", "NETFLOW_TAP");
    // Sums rather than per-second rates in the flushed buckets of the totals.
    CommandOutput("sqlite3 '" + tree.configDB + "' \"UPDATE VELTOR_CTL_COUNTERVARS SET VarType=2 WHERE ItemGUID='" +
                  kAggregatesGuid + "' AND SubItem IN (0, 1)\"");
    veltor::test::RecordClients(clients);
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

  std::vector<FLUSHER::Message> Import(const std::string& capture) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const veltor::test::RunResult run =
        veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    std::vector<FLUSHER::Message> messages;
    auto closed = [&] {
      messages.clear();
      for (const std::string& frame : hub.Frames()) {
        FLUSHER::Message m;
        if (m.ParseFromString(frame)) messages.push_back(m);
      }
      return !messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE;
    };
    for (size_t n = 1; !closed() && hub.WaitFor(n, std::chrono::seconds(30)); n = hub.Frames().size() + 1) {
    }
    EXPECT_TRUE(closed()) << tree.Log();
    return messages;
  }

  veltor::test::ContextTree tree;
  std::string clients = tree.Path("clients.pcap");
};

TEST_F(FlowExportRun, SoftflowdExportsReachTheHubAsNfdumpCountsThem) {
  const std::string both = ExportBoth();

  Totals nfdump;
  AddNfdump(tree.Path("nf5"), nfdump);
  AddNfdump(tree.Path("nf1"), nfdump);
  std::pair<long, long> records{0, 0};
  const Totals tshark = TsharkRecords(both, &records);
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

// v9 and IPFIX exports carry their records by templates: one worker meters them in the capture's order, so
// every record whose template came before it is metered.
TEST_F(FlowExportRun, V9AndIPFIXExportsReachTheHubAsNfdumpCountsThem) {
  tree.Set("Tuning/InflightTokens", "1");
  const std::string both = ExportBoth(9, 10);
  Totals nfdump;
  AddNfdump(tree.Path("nf9"), nfdump);
  AddNfdump(tree.Path("nf10"), nfdump);
  ASSERT_FALSE(nfdump.empty()) << "nfcapd collected nothing";
  std::pair<long, long> records{0, 0};
  EXPECT_EQ(TsharkRecords(both, &records), nfdump) << "the recorded exports differ from what the collector took";

  const std::vector<FLUSHER::Message> messages = Import(both);
  EXPECT_EQ(veltor::test::Totals(veltor::test::FlushedHosts(messages)), nfdump) << tree.Log();
  std::string feedType;
  const std::pair<long, long> total = FlushedTotals(messages, &feedType);
  EXPECT_EQ(total, records);
  EXPECT_EQ(feedType, "NFv9,IPFIX");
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

}  // namespace
