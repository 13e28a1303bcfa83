// The built engine in the IDS alert run modes on a context tree of the test's own, fed by a sender written
// from the record layouts alone (Python), into the built flush daemon: the hub's alert store holds one row
// per alert with the fields the sensor gave.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"

namespace {

using veltor::test::CommandOutput;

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

  // Runs the engine in `mode` on `socketName`, sends the sender's alerts and ends the run (by the control
  // datagram, or by SIGTERM for the Barnyard2 socket, which has none); returns the hub's alert rows.
  std::string Run(const std::string& mode, const std::string& socketName, bool bySignal) {
    const std::string sock = tree.Path(socketName);
    tree.Set("IDSAlerts/UnixSocket", sock);
    unlink(sock.c_str());  // an earlier run's socket: the file appears again when this engine binds
    veltor::test::HubTree hub;
    // The overlay modes send as the probe "overlay".
    hub.probes = {{mode == "idsalertoverlay" ? "overlay" : "probe7", 0}};
    hub.Write();
    veltor::test::FlushdProcess flushd(hub);
    EXPECT_TRUE(hub.WaitForLog("Thread entering loop")) << hub.Log();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint});
    });
    veltor::test::CPeerProcess engine({veltor::test::VeltorPath(), "-nodemon", tree.config, "-mode", mode});
    for (int i = 0; i < 60000 && access(sock.c_str(), F_OK) != 0; ++i) usleep(1000);
    if (access(sock.c_str(), F_OK) != 0) {
      ADD_FAILURE() << "the engine bound no socket: " << tree.Log();
      return {};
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
    EXPECT_TRUE(hub.WaitForLog("CloseEngine  Request")) << hub.Log();
    flushd.Signal(SIGTERM);
    EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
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

}  // namespace
