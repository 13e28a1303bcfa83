// The built engine in the run mode "offline" on a context tree of the test's own: the node agent is a
// stand-in (it says the context runs on hub0 and names the flush endpoint), the hub either a PULL socket that
// keeps every frame or the built flush daemon. The engine imports a capture of real clients, flushes it and
// exits 0 by itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace {

using veltor::test::CommandOutput;

// A context tree whose plug-ins registered their groups, and a capture of real clients to import.
class OfflineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: records its capture in a network namespace of its own";
    if (CommandOutput("tshark -v 2>/dev/null").empty()) GTEST_SKIP() << "tshark is not available";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    veltor::test::RecordClients(pcap);
  }

  // Imports the capture with the built engine, whose node agent names `flushEndpoint` as the hub's.
  veltor::test::RunResult Import(const std::string& flushEndpoint) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    return veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", pcap});
  }

  veltor::test::ContextTree tree;
  const std::string pcap = tree.Path("clients.pcap");
};

TEST_F(OfflineRun, TheEngineImportsMetersFlushesAndEndsByItself) {
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  const veltor::test::RunResult run = Import(hub.endpoint());
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  // CLOSE_ENGINE is the engine's last message; wait for it (the socket delivers in the background).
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
  ASSERT_TRUE(closed()) << tree.Log();
  EXPECT_EQ(messages.front().command(), FLUSHER::Message::OPEN_ENGINE);
  int engineFlushes = 0;
  for (const FLUSHER::Message& m : messages) engineFlushes += m.command() == FLUSHER::Message::END_ENGINE_FLUSH;
  EXPECT_GE(engineFlushes, 1);
  const veltor::test::HostBuckets flushed = veltor::test::FlushedHosts(messages);
  EXPECT_EQ(flushed, veltor::test::TsharkBuckets(pcap));
  EXPECT_EQ(veltor::test::Totals(flushed), veltor::test::TsharkEndpoints(pcap));
  // The import is shorter than the topper interval: its toppers leave with the last flush.
  EXPECT_EQ(veltor::test::FlushedHostToppers(messages), veltor::test::TsharkEndpoints(pcap));
  EXPECT_NE(tree.Log().find("PCAP Import Success"), std::string::npos);
}

// The same import into the built flush daemon: the topper file of the Hosts group, read with sqlite3, ranks
// each host by what tshark counts for it.
TEST_F(OfflineRun, TheHubStoresTheHostToppersOfTheImport) {
  veltor::test::HubTree hub;
  hub.probes = {{"probe7", 0}};  // the context tree's probe
  hub.Write();
  veltor::test::FlushdProcess flushd(hub);
  ASSERT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
  const veltor::test::RunResult run = Import(hub.endpoint);
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  ASSERT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();

  const std::string guid = veltor::test::kHostsGroupGuid;
  const std::string slice = hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID LIMIT 1").substr(0, 12);
  const std::string topi = hub.trafficRoot + "/oper/0/" + slice + "/c-" + guid.substr(1, guid.size() - 2) +
                           ".SQT/layer.0/0.topi";
  auto perHost = [&](const char* table) {
    return CommandOutput("sqlite3 '" + topi + "' \"SELECT Key, SUM(StatVal) FROM " + table +
                         " WHERE Key NOT LIKE 'SYS:%' GROUP BY Key\" 2>&1");
  };
  std::string bytes, packets;
  for (const auto& [host, counts] : veltor::test::TsharkEndpoints(pcap)) {
    bytes += host + "|" + std::to_string(counts.first) + "\n";
    packets += host + "|" + std::to_string(counts.second) + "\n";
  }
  EXPECT_EQ(perHost("TOPS_00"), bytes) << hub.Log();
  EXPECT_EQ(perHost("TOPS_03"), packets);
  flushd.Signal(SIGTERM);
  EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
}

}  // namespace
