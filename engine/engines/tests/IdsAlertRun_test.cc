// The built engine in the IDS alert run modes on a context tree of the test's own, fed by a sender written
// from the record layouts alone (Python), into the built flush daemon: the hub's alert store holds one row
// per alert with the fields the sensor gave, and the hosts' alert meters count them. With several back ends,
// into stand-in hubs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace {

using veltor::test::CommandOutput;

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

const std::string kSender = VELTOR_SOURCE_DIR "/engine/engines/tests/data/ids_sender.py";

class IdsAlertRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the context's run-as user is root";
    veltor::test::PrepareMeteringTree(tree);
    if (HasFatalFailure()) return;
    tree.Set("Ring/SysStatsUpdateSecs", "1");
    tree.SetEmpty("Ring/BaseDiskname");  // the metronome's disk statistics: none
    veltor::test::AddIdsAlertGroup(tree.configDB);
  }

  // Runs the engine in `mode` on `socketName` (with the node agent already serving), sends the sender's
  // alerts and ends the run: by the control datagram, or by SIGTERM for the Barnyard2 socket, which has none.
  void SendAndEnd(const std::string& mode, const std::string& socketName, bool bySignal) {
    const std::string sock = tree.Path(socketName);
    tree.Set("IDSAlerts/UnixSocket", sock);
    unlink(sock.c_str());  // an earlier run's socket: the file appears again when this engine binds
    veltor::test::CPeerProcess engine({veltor::test::VeltorPath(), "-nodemon", tree.config, "-mode", mode});
    for (int i = 0; i < 60000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(1000);
    if (access(sock.c_str(), F_OK) != 0) {
      ADD_FAILURE() << "the engine bound no socket: " << tree.Log();
      return;
    }
    CommandOutput("/usr/bin/python3 '" + kSender + "' '" + sock + "' " + (bySignal ? "unified2" : "snort"));
    if (bySignal) {
      // The input reads what the socket holds before it sees the stop at a poll time-out.
      EXPECT_TRUE(engine.Signal(SIGTERM));
    }
    EXPECT_EQ(engine.WaitFor(120000), 0) << engine.output() << tree.Log();
    if (bySignal) {
      EXPECT_NE(engine.output().find("Received SIGTERM from process with pid = "), std::string::npos);
    }
  }

  // The same into the built flush daemon; returns the hub's alert rows.
  std::string Run(const std::string& mode, const std::string& socketName, bool bySignal) {
    veltor::test::HubTree hub;
    // The overlay modes send as the probe "overlay".
    hub.probes = {{mode == "idsalertoverlay" ? "overlay" : "probe7", 0}};
    hub.Write();
    veltor::test::FlushdProcess flushd(hub);
    EXPECT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint});
    });
    SendAndEnd(mode, socketName, bySignal);
    EXPECT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();
    flushd.Signal(SIGTERM);
    EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
    // The Hosts group's toppers of its alert meters (tables by meter in hex): each host's alerts.
    const std::string guid = veltor::test::kHostsGroupGuid;
    const std::string topi = CommandOutput("find '" + hub.trafficRoot + "' -path '*/c-" +
                                           guid.substr(1, guid.size() - 2) + ".SQT/layer.0/0.topi' | head -1");
    for (const auto& [table, sent] : {std::pair{"TOPS_05", &veltor::test::kSentAlertSources},
                                      std::pair{"TOPS_0C", &veltor::test::kSentAlertDestinations}}) {
      std::string expected;
      for (const auto& [host, n] : *sent) expected += host + "|" + std::to_string(n) + "\n";
      EXPECT_EQ(CommandOutput("sqlite3 '" + topi.substr(0, topi.size() - 1) + "' \"SELECT Key, SUM(StatVal) FROM " +
                              table + " WHERE Key NOT LIKE 'SYS:%' GROUP BY Key\" 2>&1"),
                expected)
          << table;
    }
    std::string rows;
    const std::string paths = CommandOutput("find '" + hub.trafficRoot + "' -name 0.alert | sort");
    std::istringstream in(paths);
    for (std::string path; std::getline(in, path);)
      rows += CommandOutput("sqlite3 '" + path + "' \"SELECT SourceIP, SourcePort, DestIP, DestPort, SigID, "
                            "Classification, Priority, rtrim(substr(DispatchMessage1, 1, 41), ','), length(DispatchMessage2) "
                            "FROM ALERTS ORDER BY SigID\"");
    return rows;
  }

  veltor::test::ContextTree tree;
};

const std::string kRows =
    "0A.00.00.01|p-04D2|0A.00.00.02|p-0050|sid-2001|cid-3|2|snort params : ,protocol=6,sigrevision=3|6\n"
    "0A.00.00.03|p-0035|0A.00.00.04|p-0035|sid-2002|cid-4|1|snort params : ,protocol=17,sigrevision=3|6\n"
    "0A.00.00.05||0A.00.00.06||sid-2003|cid-5|3|snort params : ,protocol=1,sigrevision=3|7\n"
    "0A.00.00.01|p-0FA0|0A.00.00.02|p-01BB|sid-2004|cid-3|2|snort params : ,protocol=6,sigrevision=3|254\n";

TEST_F(IdsAlertRun, SnortRecordsReachTheHubAndTheControlDatagramEndsTheRun) {
  for (const char* mode : {"idsalert", "idsalertoverlay"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Run(mode, "snort_alert", false), kRows);
  }
}

TEST_F(IdsAlertRun, Unified2RecordsReachTheHubAndSigtermEndsTheRunInOrder) {
  EXPECT_EQ(Run("idsalert", "barnyard2_alert", true), kRows);
}

// With several back ends (a stand-in hub each): the alerts reach back end 0 alone, the hosts' alert meters
// are spread by key hash with each host on one back end, and every back end ends once, after its records.
TEST_F(IdsAlertRun, SeveralBackEndsShareTheCountsAndEachEndsOnce) {
  const struct {
    const char* socket;
    int backends;
  } cases[] = {{"snort_alert", 2}, {"snort_alert", 4}, {"barnyard2_alert", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket) + " " + std::to_string(c.backends));
    std::vector<std::unique_ptr<veltor::test::CStandInHub>> hubs;
    std::vector<std::string> endpoints;
    for (int i = 0; i < c.backends; ++i) {
      hubs.push_back(std::make_unique<veltor::test::CStandInHub>("ipc://" + tree.Path("flush" + std::to_string(i))));
      hubs.back()->Start();
      endpoints.push_back(hubs.back()->endpoint());
    }
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, endpoints);
    });
    const size_t shutdownsBefore = Count(tree.Log(), "Sending PIPE_SHUTDOWN token");
    SendAndEnd("idsalert", c.socket, std::string(c.socket) == "barnyard2_alert");
    std::map<std::string, long> sources, destinations;
    int holding = 0;
    for (int i = 0; i < c.backends; ++i) {
      const std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(*hubs[i]);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().command(), FLUSHER::Message::CLOSE_ENGINE) << "back end " << i;
      EXPECT_EQ(veltor::test::FlushedAlerts(messages),
                i == 0 ? veltor::test::kSentAlerts : std::vector<std::string>{})
          << "back end " << i;
      bool holds = false;
      for (const auto& [meter, sums] : {std::pair{5, &sources}, std::pair{12, &destinations}})
        for (const auto& [host, n] : veltor::test::FlushedHostMeter(messages, meter)) {
          EXPECT_EQ(sums->count(host), 0u) << host << " on two back ends";
          (*sums)[host] = n;
          holds = true;
        }
      holding += holds;
    }
    EXPECT_EQ(sources, veltor::test::kSentAlertSources);
    EXPECT_EQ(destinations, veltor::test::kSentAlertDestinations);
    EXPECT_GT(holding, 1) << "the hosts' counts all went to one back end";
    EXPECT_EQ(Count(tree.Log(), "Sending PIPE_SHUTDOWN token") - shutdownsBefore, static_cast<size_t>(c.backends));
  }
}

}  // namespace
