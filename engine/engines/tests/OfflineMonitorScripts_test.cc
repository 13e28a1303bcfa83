// Back-end monitor scripts in the built engine in the run mode "offline", found in a VELTOR_LUA_PATHS
// directory: a counter-group monitor on the Hosts group that withholds one host from the toppers and feeds a
// key of every new host into the Apps group through the feedback queue, one on the Aggregates group that
// rewrites the flushed total, and an engine monitor that logs each global flush. The capture is of real clients; the hub is a stand-in or the built flush daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"

namespace {

using veltor::test::CommandOutput;
using veltor::test::WriteFile;

constexpr const char* kAppsGroup = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
constexpr const char* kAggregatesGroup = "{393B5EBC-AB41-4387-8F31-8077DB917336}";

class OfflineMonitorScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    veltor::test::RecordClients(pcap);
    endpoints = veltor::test::TsharkEndpoints(pcap);
    ASSERT_GE(endpoints.size(), 2u);
    refused = endpoints.begin()->first;
    CommandOutput("mkdir -p '" + lua + "' && chmod 0755 '" + lua + "'");
    WriteFile(lua + "/hosts.lua", "VeltorPlugin = { id = { name = 'hosts watch' }, cg_monitor = {\n"
                                  "  counter_name_match = 'hosts',\n"
                                  "  ontopperflushfilter = function(e, key, value) return key ~= '" +
                                      refused + "' end,\n"
                                  "  onnewkey = function(e, ts, key)\n"
                                  "    if T.monitor_group_guid == '" + veltor::test::kHostsGroupGuid +
                                      "' then e:update_counter('" + kAppsGroup +
                                      "', 'SEEN:' .. key, 0, 1) end\n"
                                  "  end } }\n");
    // The total's first two meters rewritten, the others kept (a negative element keeps its value).
    WriteFile(lua + "/total.lua", std::string("VeltorPlugin = { id = { name = 'total' }, cg_monitor = {\n"
                                              "  counter_guid = '") + kAggregatesGroup + "',\n"
                                  "  onflushfilter = function(e, ts, key, m)\n"
                                  "    if key == 'TOTALBW' then return true, { 4242, 17, -1 } end\n"
                                  "    return true\n"
                                  "  end } }\n");
    WriteFile(lua + "/engine.lua",
              "VeltorPlugin = { id = { name = 'flush watch' }, engine_monitor = {\n"
              "  onbeginflush = function(e, ts) T.loginfo('begin ' .. ts .. ' id=' .. e:instanceid() .. ' root=' .. "
              "e:getconfigroot()) end,\n"
              "  onendflush = function(e, ts) T.loginfo('end ' .. ts .. ' window=' .. e:timestamp()) end } }\n");
    CommandOutput("chmod 0644 '" + lua + "'/*.lua");
    setenv("VELTOR_LUA_PATHS", lua.c_str(), 1);
  }
  void TearDown() override { unsetenv("VELTOR_LUA_PATHS"); }

  veltor::test::RunResult Import(const std::string& flushEndpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("clients.pcap");
  std::string lua = tree.Path("scripts");
  veltor::test::HostTotals endpoints;
  std::string refused;
};

TEST_F(OfflineMonitorScripts, ScriptsSeeTheFlushesAndFeedTheirRecordsBack) {
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = Import(hub.endpoint());
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  const std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
  const std::string log = tree.Log();
  // The name pattern installs the script once in every group whose name holds it, any case.
  std::map<std::string, int> installs;
  const std::string install = "INFO LUAHOST: cg_monitor install " + lua + "//hosts.lua group=";
  for (const std::string& line : veltor::test::LogMessages(log))
    if (line.rfind(install, 0) == 0) ++installs[line.substr(install.size())];
  EXPECT_EQ(installs, (std::map<std::string, int>{{"HTTP Hosts", 1}, {"Hosts", 1}, {"HostsIPv6", 1}})) << log;

  // Every global flush ran the engine monitor with its time; the hosts' toppers lack the refused one.
  const std::string root = veltor::utils::config::GetString(tree.config, "ZYDASurgeConfig/App/DBRoot");
  std::set<long> flushes;
  std::set<std::string> seen;
  int totals = 0;
  std::string group;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::END_ENGINE_FLUSH) flushes.insert(m.end_engine_flush().timestamp());
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() == FLUSHER::Message::CG_FLUSH && group == kAppsGroup && m.cg_flush().key().rfind("SEEN:", 0) == 0)
      seen.insert(m.cg_flush().key().substr(5));
    if (m.command() == FLUSHER::Message::CG_FLUSH && group == kAggregatesGroup && m.cg_flush().key() == "TOTALBW") {
      ++totals;
      ASSERT_GE(m.cg_flush().values_size(), 3);
      EXPECT_EQ(m.cg_flush().values(0), 4242);
      EXPECT_EQ(m.cg_flush().values(1), 17);
      EXPECT_NE(m.cg_flush().values(2), -1);
    }
  }
  EXPECT_GE(totals, 1) << log;
  ASSERT_FALSE(flushes.empty());
  for (long t : flushes) {
    EXPECT_NE(log.find("[engine.lua] begin " + std::to_string(t) + " id=0 root=" + root + "/config"), std::string::npos)
        << t << log;
    EXPECT_NE(log.find("[engine.lua] end " + std::to_string(t) + " window="), std::string::npos) << t;
  }
  veltor::test::HostTotals expected = endpoints;
  expected.erase(refused);
  EXPECT_EQ(veltor::test::FlushedHostToppers(messages), expected);
  // onnewkey's records went through the feedback queue and the packet pipeline to the back end.
  std::set<std::string> hosts;
  for (const auto& [host, counts] : endpoints) hosts.insert(host);
  EXPECT_EQ(seen, hosts) << log;
}

TEST_F(OfflineMonitorScripts, TheHubStoresTheToppersTheScriptLetThrough) {
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
  if (HasFatalFailure()) return;
  std::string bytes, packets;
  for (const auto& [host, counts] : endpoints) {
    if (host == refused) continue;
    bytes += host + "|" + std::to_string(counts.first) + "\n";
    packets += host + "|" + std::to_string(counts.second) + "\n";
  }
  EXPECT_EQ(veltor::test::StoredHostToppers(hub, "TOPS_00"), bytes) << hub.Log();
  EXPECT_EQ(veltor::test::StoredHostToppers(hub, "TOPS_03"), packets);
}

}  // namespace
