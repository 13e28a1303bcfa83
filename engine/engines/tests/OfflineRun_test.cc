// The built engine in the run mode "offline" on a context tree of the test's own: the node agent is a
// stand-in (it says the context runs on hub0 and names the flush endpoint), the hub either a PULL socket that
// keeps every frame or the built flush daemon. The engine imports a capture of real clients, flushes it and
// exits 0 by itself; a back end that takes no record of an import sends no flush.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/FlushdImport.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/engines/tests/support/ImportFlows.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/pipeline/RunStatsFiles.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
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
  veltor::test::RunResult Import(const std::string& flushEndpoint, const std::string& capture = {}) {
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {flushEndpoint});
    });
    return veltor::test::RunVeltor(
        {"-nodemon", tree.config, "-mode", "offline", "-in", capture.empty() ? pcap : capture});
  }

  // Imports the capture into a stand-in hub and returns what it received, up to the engine's CLOSE_ENGINE
  // (the socket delivers in the background).
  std::vector<FLUSHER::Message> ImportIntoStandIn(const std::string& capture = {}) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Import(hub.endpoint(), capture);
    EXPECT_EQ(run.status, 0) << run.output << tree.Log();
    return UntilClosed(hub);
  }

  // The capture moved in time so that its middle is the end of a minute: its path, or empty (a failure).
  std::string MovedToAMinuteEnd() {
    const std::string span = CommandOutput("capinfos -T -r -a -e -S '" + pcap + "'");
    double first = 0, last = 0;
    // The recording's pings alone span 0.4 s; how long its clients took beside them is the machine's.
    if (sscanf(span.c_str(), "%*s %lf %lf", &first, &last) != 2 || last <= first) {
      ADD_FAILURE() << "the capture must have packets on both sides of its middle: " << span;
      return {};
    }
    const long mark = (static_cast<long>((first + last) / 2) / 60 + 1) * 60;
    const std::string moved = tree.Path("moved.pcap");
    CommandOutput("editcap -t " + std::to_string(mark - (first + last) / 2) + " '" + pcap + "' '" + moved + "'");
    return moved;
  }

  // Every FLUSHER frame the stand-in hub took, up to CLOSE_ENGINE, the engine's last message.
  std::vector<FLUSHER::Message> UntilClosed(veltor::test::CStandInHub& hub) {
    std::vector<FLUSHER::Message> messages = veltor::test::UntilClosed(hub);
    EXPECT_TRUE(!messages.empty() && messages.back().command() == FLUSHER::Message::CLOSE_ENGINE) << tree.Log();
    return messages;
  }

  // One import of `pcap` into a stand-in hub: the Hosts buckets are tshark's, and the group metrics and run
  // statistics of every engine flush that carried host traffic reach the hub in its bucket.
  void ExpectEveryFlushInItsSlice(const std::string& groupMetrics, const std::string& runStats) {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = Import(hub.endpoint());
    ASSERT_EQ(run.status, 0) << run.output << tree.Log();
    const std::vector<FLUSHER::Message> messages = UntilClosed(hub);

    const veltor::test::HostBuckets flushed = veltor::test::FlushedHosts(messages);
    EXPECT_EQ(flushed, veltor::test::TsharkBuckets(pcap));
    std::set<long> minutes;
    for (const auto& [hostAndEnd, counts] : flushed) minutes.insert(hostAndEnd.second);
    EXPECT_EQ(minutes.size(), 2u) << "the capture straddles a minute's end";

    // Per engine flush that carried host traffic, the bucket its own records are stamped into. The final flush
    // carries host buckets of the other meters only (the flows the last flush closed), and what it meters of
    // itself has no flush after it.
    std::set<long> expected;
    std::map<std::string, std::set<long>> posted;  // group -> bucket stamps of the key it posts under
    long engineFlush = 0;
    std::string group;
    for (const FLUSHER::Message& m : messages) {
      switch (m.command()) {
        case FLUSHER::Message::BEGIN_ENGINE_FLUSH: engineFlush = m.begin_engine_flush().timestamp(); break;
        case FLUSHER::Message::BEGIN_CG_FLUSH: group = m.begin_cg_flush().guid(); break;
        case FLUSHER::Message::CG_FLUSH:
          if (group == veltor::test::kHostsGroupGuid && m.cg_flush().values_size() >= 4 &&
              (m.cg_flush().values(0) > 0 || m.cg_flush().values(3) > 0))
            expected.insert((engineFlush / 60 + 1) * 60);
          if ((group == groupMetrics && m.cg_flush().key() == veltor::test::kHostsGroupGuid) ||
              (group == runStats && m.cg_flush().key() == "engine-0"))
            posted[group].insert(m.cg_flush().timestamp());
          break;
        default: break;
      }
    }
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(posted[groupMetrics], expected);
    EXPECT_EQ(posted[runStats], expected);
    // The engine flushes end in order, the final one after the last of the input, then CLOSE_ENGINE.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].command(), FLUSHER::Message::END_ENGINE_FLUSH);
    const std::string log = tree.Log();
    EXPECT_NE(log.find("feedback records of the last flush to the back ends"), std::string::npos) << log;
    // What the feedback queue drops is logged on its line, what the end of the run drops on its own.
    EXPECT_EQ(log.find(" NBQ "), std::string::npos) << log;
    for (const char* drop : {"broadcast records dropped", "Group set dropped"})
      EXPECT_EQ(log.find(drop), std::string::npos) << log;
  }

  // The five steady minutes of steady_hosts.py from a minute mark.
  std::string SteadyMinutes() {
    const std::string path = tree.Path("steady.pcap");
    CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/steady_hosts.py' '" + path +
                  "' 1700000040 5");
    return path;
  }

  veltor::test::ContextTree tree;
  std::string pcap = tree.Path("clients.pcap");
};

TEST_F(OfflineRun, TheEngineImportsMetersFlushesAndEndsByItself) {
  const std::vector<FLUSHER::Message> messages = ImportIntoStandIn();
  ASSERT_FALSE(messages.empty());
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
  // An import runs no metronome: the start-up wrote the system statistics the probe agent looks for.
  CSystemStats system(tree.runStateDir + "/system.stats");
  EXPECT_TRUE(system.Load()) << CommandOutput("ls -l '" + tree.runStateDir + "'");
  EXPECT_GT(system.m_memInstalled, 0);
}

// A file system of its own on a loop device, mounted in `dir`; skips (`reason`) when the machine has none.
struct LoopDisk {
  explicit LoopDisk(const std::string& root) : image(root + "/disk.img"), dir(root + "/disk") {
    if (access("/dev/loop-control", F_OK) != 0) {
      reason = "no loop devices";
      return;
    }
    try {
      CommandOutput("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "' && mkdir -p '" + dir + "'");
      device = CommandOutput("losetup -f --show '" + image + "'");
      device.erase(device.find_last_not_of('\n') + 1);
      CommandOutput("mount '" + device + "' '" + dir + "'");
      mounted = true;
    } catch (const std::exception& e) {
      reason = std::string("no loop device file system: ") + e.what();
    }
  }
  ~LoopDisk() {
    if (mounted) system(("umount '" + dir + "'").c_str());
    if (!device.empty()) system(("losetup -d '" + device + "'").c_str());
  }
  // Unmounted and mounted again: nothing of it is left in the page cache.
  void Remount() {
    CommandOutput("umount '" + dir + "'");
    mounted = false;
    CommandOutput("mount '" + device + "' '" + dir + "'");
    mounted = true;
  }
  // Completed reads and writes of /proc/diskstats.
  std::pair<uint64_t, uint64_t> Counts() const {
    std::istringstream stats(CommandOutput("cat /proc/diskstats"));
    const std::string name = device.substr(device.rfind('/') + 1);
    for (std::string line; std::getline(stats, line);) {
      char dev[64];
      unsigned long long reads, writes;
      if (sscanf(line.c_str(), "%*u %*u %63s %llu %*u %*u %*u %llu", dev, &reads, &writes) == 3 && name == dev)
        return {reads, writes};
    }
    ADD_FAILURE() << name << " is not in /proc/diskstats";
    return {0, 0};
  }

  std::string image, dir, device, reason;
  bool mounted = false;
};

// The capture disk is the loop device under the packet-store directory: the run statistics of the import's
// flushes carry the device's reads, which reading the capture from it made grow, and its writes.
// Detached, the starter ends with 0 once the engine runs, its input's first file open, the PID file naming the
// engine, which imports the whole capture in the background and ends by itself. An input whose files cannot be
// read fails the start itself: the starter ends with the engine's status.
TEST_F(OfflineRun, ADetachedImportsStarterEndsOnceTheEngineRuns) {
  {
    veltor::test::CStandInHub hub("ipc://" + tree.Path("refused"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    const std::string notACapture = tree.Path("not-a-capture.pcap");
    veltor::test::WriteFile(notACapture, std::string(200, 'x'));
    const veltor::test::RunResult refused =
        veltor::test::RunVeltor({"-demon", tree.config, "-mode", "offline", "-in", notACapture});
    EXPECT_EQ(refused.status, 255) << refused.output << tree.Log();
    EXPECT_NE(tree.Log().find("Unrecognized PCAP file format"), std::string::npos) << tree.Log();
    for (int i = 0; i < 3000 && !veltor::utils::proc::ProcessesRunningOn("veltor", tree.config).empty(); ++i)
      usleep(10000);
    ASSERT_TRUE(veltor::utils::proc::ProcessesRunningOn("veltor", tree.config).empty()) << tree.Log();
  }
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
    return veltor::test::AgentAnswer(r, {hub.endpoint()});
  });
  const veltor::test::RunResult run = veltor::test::RunVeltor({"-demon", tree.config, "-mode", "offline", "-in", pcap});
  ASSERT_EQ(run.status, 0) << run.output << tree.Log();
  EXPECT_EQ(run.output, "");
  const std::string engine = veltor::test::ReadFile(tree.pidFile);
  ASSERT_FALSE(engine.empty());
  EXPECT_EQ(engine.find_first_not_of("0123456789"), std::string::npos) << engine;
  EXPECT_EQ(veltor::test::FlushedHosts(UntilClosed(hub)), veltor::test::TsharkBuckets(pcap));
  // Gone (or a zombie nobody reaps yet) before its tree is.
  const auto ended = [&] {
    const std::string stat = veltor::test::ReadFile("/proc/" + engine + "/stat");
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  for (int i = 0; i < 3000 && !ended(); ++i) usleep(10000);
  EXPECT_TRUE(ended()) << tree.Log();
}

// Each run makes its back end's statistics file anew under one name, and the next start removes what the run
// before left: after ten imports the run directories hold what the first one left, and the last run's file still
// holds its pages for a reader.
TEST_F(OfflineRun, TenRunsLeaveWhatOneRunLeaves) {
  const auto files = [&] {
    std::set<std::string> names;
    for (const std::string& dir : {tree.dbRoot + "/run", tree.runStateDir})
      for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().string());
    return names;
  };
  veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
  hub.Start();
  std::set<std::string> first;
  for (int run = 1; run <= 10; ++run) {
    const veltor::test::RunResult result = Import(hub.endpoint());
    ASSERT_EQ(result.status, 0) << result.output << tree.Log();
    if (run == 1) first = files();
    EXPECT_EQ(files(), first) << "after run " << run;
  }
  const std::string stats = tree.dbRoot + "/run/stenginepipe_0";
  EXPECT_EQ(first.count(stats), 1u);
  EXPECT_NE(veltor::test::ReadFile(stats).find("update-mx"), std::string::npos);
}

TEST_F(OfflineRun, TheRunStatisticsCountTheCaptureDisksReads) {
  LoopDisk disk(tree.root);
  if (!disk.reason.empty()) GTEST_SKIP() << disk.reason;
  const std::string runStats = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";
  veltor::test::RunSqlite(tree.configDB, veltor::test::CounterGroupRow(runStats, "Run Stats") +
                                             veltor::test::CounterVarsRows(runStats, "22222222222222"));
  const std::string capture = disk.dir + "/clients.pcap";
  CommandOutput("cp '" + pcap + "' '" + capture + "'");
  disk.Remount();
  tree.Set("Ring/BaseDir", disk.dir);
  tree.SetEmpty("Ring/BaseDiskname");  // found by the directory's device
  const auto [readsBefore, writesBefore] = disk.Counts();

  const std::vector<FLUSHER::Message> messages = ImportIntoStandIn(capture);
  std::string group;
  uint64_t reads = 0, writes = 0;
  for (const FLUSHER::Message& m : messages) {
    if (m.command() == FLUSHER::Message::BEGIN_CG_FLUSH) group = m.begin_cg_flush().guid();
    if (m.command() != FLUSHER::Message::CG_FLUSH || group != runStats || m.cg_flush().key() != "engine-0") continue;
    ASSERT_GE(m.cg_flush().values_size(), 14);
    reads = std::max<uint64_t>(reads, m.cg_flush().values(12));
    writes = std::max<uint64_t>(writes, m.cg_flush().values(13));
  }
  EXPECT_GT(reads, readsBefore) << tree.Log();
  EXPECT_GE(writes, writesBefore);
  EXPECT_EQ(tree.Log().find("Unable to find diskname"), std::string::npos) << tree.Log();
}

// The capture moved in time so that a minute mark falls in its middle, imported with the default sponge window
// at 1, 4 and 8 workers: the hosts' buckets are still tshark's minute by minute, and what the engine meters
// about its own flushes (each group's metrics, the run statistics) reaches the hub for every flush that
// carried traffic, the last one included, with nothing dropped on the way.
TEST_F(OfflineRun, WhatTheEngineMetersLastReachesTheHubInItsSlice) {
  pcap = MovedToAMinuteEnd();
  ASSERT_FALSE(pcap.empty());
  const std::string groupMetrics = "{4D88CC23-2883-4DEA-A313-A23B60FE8BDA}";
  const std::string runStats = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";
  veltor::test::RunSqlite(tree.configDB, veltor::test::CounterGroupRow(groupMetrics, "Meta Counter Group") +
                                             veltor::test::CounterVarsRows(groupMetrics, "2222222222") +
                                             veltor::test::CounterGroupRow(runStats, "Run Stats") +
                                             veltor::test::CounterVarsRows(runStats, "22222222222222"));
  for (const char* workers : {"1", "4", "8"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    tree.Set("Tuning/InflightTokens", workers);
    ExpectEveryFlushInItsSlice(groupMetrics, runStats);
  }
}

// Five steady minutes from a minute mark: 10.9.0.1 sends 10.9.0.2 a 1,400-byte frame every 5 s, 10.9.0.3
// sends 10.9.0.4 100 bytes every 20 s, so that a minute's last frames come seconds before the next minute's
// first. With the default tuning, at 1, 4 and 8 workers, every record lands in the minute of its packet.
TEST_F(OfflineRun, EverySteadyMinuteIsTsharksAtAnyWorkerCount) {
  pcap = SteadyMinutes();
  const veltor::test::HostBuckets expected = veltor::test::TsharkBuckets(pcap);
  ASSERT_EQ(expected.size(), 20u) << "four hosts in five minutes";
  for (const char* workers : {"1", "4", "8"}) {
    tree.Set("Tuning/InflightTokens", workers);
    EXPECT_EQ(veltor::test::FlushedHosts(ImportIntoStandIn()), expected) << workers << " workers\n" << tree.Log();
  }
}

// The same minutes into the built flush daemon with a threshold alert on the hosts' bytes (high water 5,000):
// the ALARM of each busy host reads the whole minute that crossed it, 16,800 bytes, never a part of it.
TEST_F(OfflineRun, AThresholdAlertSeesTheWholeMinute) {
  pcap = SteadyMinutes();
  const std::string alertRow =
      "INSERT INTO VELTOR_ALERT_GROUPS (AlertGUID, AlertClassGUID, Name, Description, CommitSecs, CommitHiWater, "
      "SendToSyslog, RowStatus) VALUES ";
  veltor::test::RunSqlite(
      tree.configDB,
      alertRow + "('{03AC6B72-FDB7-44C0-9B8C-7A1975C1C5BA}', '', 'Thresholds', '', 10, 1, 'DISABLED', 'Active');\n" +
          "INSERT INTO VELTOR_CI_TCAS (id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater, "
          "HiWaterSus, LoWater, LoWaterSus, ConfigString, DisposalString, Priority) VALUES (1, 'Busy', '', '" +
          veltor::test::kHostsGroupGuid + "', '00~FF', 0, 5000, 1, 0, 1, '', 'x', 1);\n");
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
  if (HasFatalFailure()) return;

  std::map<std::string, std::vector<long>> alarms;  // host -> the values its ALARMs read
  const std::string head = "Item [" + std::string(veltor::test::kHostsGroupGuid) + ",";
  std::istringstream paths(CommandOutput("find '" + hub.trafficRoot + "' -name 0.alert | sort"));
  for (std::string path; std::getline(paths, path);) {
    std::istringstream rows(CommandOutput("sqlite3 '" + path + "' \"SELECT DispatchMessage1 FROM ALERTS WHERE "
                                          "Classification = 'ALARM' ORDER BY id\""));
    for (std::string row; std::getline(rows, row);) {
      char key[64];
      long value = 0;
      ASSERT_EQ(row.rfind(head, 0), 0u) << row;
      ASSERT_EQ(sscanf(row.c_str() + head.size(), "%63[^,],0] is now %ld", key, &value), 2) << row;
      alarms[key].push_back(value);
    }
  }
  // Only the busy hosts, each ALARM with a whole minute's bytes.
  ASSERT_EQ(alarms.size(), 2u) << tree.Log();
  for (const char* host : {"0A.09.00.01", "0A.09.00.02"}) {
    ASSERT_FALSE(alarms[host].empty()) << host;
    for (long value : alarms[host]) EXPECT_EQ(value, 16800) << host;
  }
}

// The same import into the built flush daemon: the topper file of the Hosts group, read with sqlite3, ranks
// each host by what tshark counts for it.
TEST_F(OfflineRun, TheHubStoresTheHostToppersOfTheImport) {
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
  if (HasFatalFailure()) return;
  veltor::test::ExpectHostToppersAsTsharkCounts(hub, pcap);
}

// The five steady minutes with the Hosts group's buckets 10 s long, imported into the built flush daemon with
// the default sponge window, at the default worker count and at 8: each minute's flush brings about six
// buckets of 10.9.0.1 and .2 and three of .3 and .4 (which send every 20 s), the import's first minute and
// its last included. The store, read with its outside reader, holds one record of a host per interval, so that
// the query stamps each with its interval's start, its bucket's end; and the buckets of each minute so
// stamped add up to tshark's minute. (Within a minute the engine's 10-s buckets need not be tshark's: its
// records reach the meter pipes in the slice of their packets, not in order.)
TEST_F(OfflineRun, ShortBucketsAreStoredUnderTheirOwnEnds) {
  pcap = SteadyMinutes();
  const veltor::test::HostBuckets minutes = veltor::test::TsharkBuckets(pcap);
  ASSERT_EQ(minutes.size(), 20u) << "four hosts in five minutes";
  veltor::test::RunSqlite(tree.configDB, std::string("UPDATE VELTOR_COUNTER_GROUPS SET BucketSizeMS = 10000 WHERE "
                                                     "CounterGUID = '") +
                                             veltor::test::kHostsGroupGuid + "';");
  tree.Set("Tuning/SpongeWindow", "1");
  for (const char* workers : {"", "8"}) {
    SCOPED_TRACE(std::string(*workers != 0 ? workers : "default") + " workers");
    if (*workers != 0) tree.Set("Tuning/InflightTokens", workers);
    veltor::test::HubTree hub;
    veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
    if (HasFatalFailure()) return;

    std::map<std::pair<std::string, long>, int> records;  // (host, stamp) -> records of the host there
    veltor::test::HostBuckets byMinute;
    std::string read;
    std::istringstream slices(hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID"));
    for (std::string slice; std::getline(slices, slice);) {
      const std::string dir = hub.trafficRoot + "/oper/0/" + slice.substr(0, 12) + "/c-" +
                              std::string(veltor::test::kHostsGroupGuid).substr(1, 36) + ".SQT/layer.0";
      if (access((dir + "/bfilters.tbl").c_str(), F_OK) != 0) continue;
      const std::string out = CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR
                                            "/hub/flushd/tests/data/read_intervals.py' '" + dir + "' 2>&1");
      read += out;
      std::istringstream lines(out);
      long epoch = 0, secs = 0;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::vector<std::string> f;
        for (std::string field; row >> field;) f.push_back(field);
        if (!f.empty() && f[0] == "header") {
          ASSERT_GE(f.size(), 13u) << line;
          secs = std::stol(f[9]);
          epoch = std::stol(f[12]);
          continue;
        }
        if (f.size() < 3 || f[1].rfind("SYS:", 0) == 0) continue;
        ASSERT_EQ(secs, 10) << line;
        const long stamp = epoch + std::stol(f[0]) * secs;  // an interval's one record of a key
        ++records[{f[1], stamp}];
        std::vector<long> values;
        std::istringstream list(f[2]);
        for (std::string v; std::getline(list, v, ',');) values.push_back(std::stol(v));
        ASSERT_GE(values.size(), 4u) << line;
        if (values[0] == 0 && values[3] == 0) continue;  // only the flows a session flush counted
        auto& [bytes, packets] = byMinute[{f[1], (stamp + 59) / 60 * 60}];
        bytes += values[0];
        packets += values[3];
      }
    }
    for (const auto& [hostStamp, n] : records)
      EXPECT_EQ(n, 1) << hostStamp.first << " at " << hostStamp.second << "\n" << read;
    EXPECT_EQ(byMinute, minutes) << read << hub.Log();
  }
}

// The import into the built flush daemon with the threshold-crossing and disk-space alert groups and a
// threshold alert on the hosts' bytes: the hub's alert table holds one ALARM per host minute above the high
// water (none for the quieter minute), and the disk-space alert when the red mark is below the use. A minute
// ends amid the capture, so records of that minute are still on their way while its flush runs: the ALARM
// still shows the whole minute.
TEST_F(OfflineRun, TheHubStoresTheThresholdAndDiskAlertsOfTheImport) {
  // The capture moved so that its middle is a minute's end, then its first packets again two minutes later:
  // a quieter minute in a later slice.
  const std::string moved = MovedToAMinuteEnd();
  ASSERT_FALSE(moved.empty());
  const std::string tail = tree.Path("tail.pcap"), merged = tree.Path("merged.pcap");
  CommandOutput("editcap -r -t 120 '" + moved + "' '" + tail + "' 1-6 && mergecap -w '" + merged + "' '" + moved +
                "' '" + tail + "'");
  pcap = merged;
  const veltor::test::HostBuckets buckets = veltor::test::TsharkBuckets(pcap);
  std::set<long> volumes;
  for (const auto& [hostMinute, counts] : buckets) volumes.insert(counts.first);
  ASSERT_GE(volumes.size(), 2u) << "the capture needs host minutes of different volumes";
  const long hiWater = *std::next(volumes.rbegin());  // only the busiest host minutes are above it
  std::map<std::string, long> busiest;  // host -> its bytes in the minute above the high water
  for (const auto& [hostMinute, counts] : buckets)
    if (counts.first > hiWater) busiest[hostMinute.first] = counts.first;
  const std::string alertRow =
      "INSERT INTO VELTOR_ALERT_GROUPS (AlertGUID, AlertClassGUID, Name, Description, CommitSecs, CommitHiWater, "
      "SendToSyslog, RowStatus) VALUES ";
  veltor::test::RunSqlite(
      tree.configDB,
      alertRow + "('{03AC6B72-FDB7-44C0-9B8C-7A1975C1C5BA}', '', 'Thresholds', '', 10, 1, 'DISABLED', 'Active');\n" +
          alertRow + "('{B5F1DECB-51D5-4395-B71B-6FA730B772D9}', '', 'Disk', '', 10, 1, 'DISABLED', 'Active');\n" +
          "INSERT INTO VELTOR_CI_TCAS (id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater, "
          "HiWaterSus, LoWater, LoWaterSus, ConfigString, DisposalString, Priority) VALUES (1, 'Busy', '', '" +
          veltor::test::kHostsGroupGuid + "', '00~FF', 0, " + std::to_string(hiWater) + ", 1, 0, 1, '', 'x', 1);\n");
  const std::string dbRoot = veltor::utils::config::GetString(tree.config, "ZYDASurgeConfig/App/DBRoot");
  const CXAlertGroup::DiskUsage usage = CXAlertGroup::QueryDiskUsage(dbRoot);
  if (usage.percent < 3) GTEST_SKIP() << "the scratch file system is nearly empty";
  tree.Set("App/UsageRedMark", "1");

  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint); });
  if (HasFatalFailure()) return;

  std::map<std::string, long> alarms;
  std::string disk;
  const std::string head = "ALARM|Item [" + std::string(veltor::test::kHostsGroupGuid) + ",";
  const std::string hi = "  Hi=" + std::to_string(hiWater) + ", Lo=0[";
  std::istringstream paths(CommandOutput("find '" + hub.trafficRoot + "' -name 0.alert | sort"));
  for (std::string path; std::getline(paths, path);) {
    std::istringstream rows(CommandOutput("sqlite3 '" + path + "' \"SELECT Classification, DispatchMessage1 FROM "
                                          "ALERTS ORDER BY id\""));
    for (std::string row; std::getline(rows, row);) {
      if (row.rfind("DISK", 0) == 0) {
        disk += row + "\n";
        continue;
      }
      char key[64];
      long value = 0;
      ASSERT_EQ(row.rfind(head, 0), 0u) << row;
      ASSERT_EQ(sscanf(row.c_str() + head.size(), "%63[^,],0] is now %ld", key, &value), 2) << row;
      EXPECT_NE(row.find(hi), std::string::npos) << row;
      EXPECT_EQ(alarms.count(key), 0u) << "one ALARM per host: " << row;
      alarms[key] = value;
    }
  }
  ASSERT_EQ(alarms.size(), busiest.size()) << tree.Log();
  for (const auto& [host, bytes] : busiest) EXPECT_EQ(alarms[host], bytes) << host;
  int used = -1;
  ASSERT_EQ(sscanf(disk.c_str(), "DISK-SPACE-CRITICAL|Disk usage is %d%%", &used), 1) << disk;
  // Other writers on the shared file system move the figure while the engine runs: it must lie within what
  // was seen before and after the run.
  const int after = CXAlertGroup::QueryDiskUsage(dbRoot).percent;
  EXPECT_GE(used, std::min<int>(usage.percent, after) - 1);
  EXPECT_LE(used, std::max<int>(usage.percent, after) + 1);
  EXPECT_NE(disk.find("% over red line 1%  Filesystem:" + usage.fileSystem + " DBRoot:" + dbRoot + "\n"),
            std::string::npos) << disk;
  EXPECT_EQ(std::count(disk.begin(), disk.end(), '\n'), 1) << disk;
}

// Every TCP conversation of a capture of real clients over IPv4 and IPv6 reaches the hub as one flow of the
// TCP Sessions group, with what tshark counts for it; so does every conversation of a capture cut short
// while conversations are still open.
TEST_F(OfflineRun, EveryConversationReachesTheHubAsOneFlow) {
  const std::string sessions = tree.Path("sessions.pcap");
  veltor::test::RecordSessions(sessions);
  const std::string cut = tree.Path("cut.pcap");
  // Cut in half, but past the first frame of the fourth conversation: how many refused connects the clients
  // made before their servers listened moves the half.
  const long frames = std::stol(CommandOutput("tshark -r '" + sessions + "' 2>/dev/null | wc -l"));
  const long fourth = std::stol("0" + CommandOutput("tshark -r '" + sessions + "' -Y 'tcp.stream == 3' -T fields "
                                                    "-e frame.number 2>/dev/null | head -1"));
  ASSERT_GT(fourth, 0) << "the recording holds fewer than four conversations";
  CommandOutput("editcap -r '" + sessions + "' '" + cut + "' 1-" + std::to_string(std::max(frames / 2, fourth + 1)));
  for (const std::string& capture : {sessions, cut}) {
    SCOPED_TRACE(capture);
    const std::vector<FLUSHER::Message> messages = ImportIntoStandIn(capture);
    for (const FLUSHER::Message& m : messages)
      if (m.command() == FLUSHER::Message::END_IP_FLOW_FLUSH) {
        EXPECT_EQ(m.end_ip_flow_flush().flush_type(), FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK);
      }
    auto flushed = veltor::test::FlushedConversations(messages, "{99A78737-4B41-4387-8F31-8077DB917336}");
    const auto expected = veltor::test::TsharkConversations(capture);
    ASSERT_GE(expected.size(), 4u);
    EXPECT_EQ(flushed.count("(outside a block)"), 0u);
    EXPECT_EQ(flushed.size(), expected.size()) << tree.Log();
    for (const auto& [name, c] : expected) {
      SCOPED_TRACE(name);
      ASSERT_EQ(flushed[name].size(), 1u);
      const FLUSHER::IPFlowFlush& f = flushed[name][0];
      EXPECT_EQ(f.az_bytes(), c.initiatorBytes);
      EXPECT_EQ(f.za_bytes(), c.responderBytes);
      EXPECT_EQ(f.az_packets(), c.initiatorFrames);
      EXPECT_EQ(f.za_packets(), c.responderFrames);
      EXPECT_EQ(f.start_time(), c.firstSec);
      EXPECT_EQ(f.start_time_usec(), c.firstUsec);
      const double last = static_cast<double>(f.last_time()) + static_cast<double>(f.last_time_usec()) / 1e6;
      EXPECT_GE(last + 1e-6, c.lastClose);
      EXPECT_LE(last, c.last + 1e-6);
      EXPECT_EQ(f.state_flags() & 0x0003, 0x0003);
      if (c.finInitiator && c.finResponder) {
        EXPECT_EQ(f.state_flags() & 0x0800, 0x0800);
      }
    }
  }
}

// The same conversations imported into the built flush daemon: the TCP Sessions group's flow store holds one
// record per conversation, read back with the store's outside reader, flow ids increasing.
TEST_F(OfflineRun, TheHubStoresEveryConversationAsAFlow) {
  const std::string sessions = tree.Path("sessions.pcap");
  veltor::test::RecordSessions(sessions);
  veltor::test::HubTree hub;
  veltor::test::ImportIntoFlushd(hub, tree, [&](const std::string& endpoint) { return Import(endpoint, sessions); });
  if (HasFatalFailure()) return;

  // The flows come in one block per engine flush, and a capture recorded across a minute (or an hour) gives
  // two flushes (or slices): every block of every slice is read.
  const auto expected = veltor::test::TsharkConversations(sessions);
  std::map<std::string, long> bytes;
  std::string read;
  std::istringstream slices(hub.Catalog("SELECT NAME FROM SLICES ORDER BY ID"));
  for (std::string slice; std::getline(slices, slice);) {
    const std::string layer = hub.trafficRoot + "/oper/0/" + slice.substr(0, 12) +
                              "/s-99A78737-4B41-4387-8F31-8077DB917336.SQT/layer.0";
    if (access((layer + "/0.flw").c_str(), F_OK) != 0) continue;
    std::istringstream blocks(CommandOutput("sqlite3 '" + layer + "/0.flw' 'SELECT BLK FROM ZFLOWBLOCKS ORDER BY BLK'"));
    long lastId = -1;
    for (std::string block; std::getline(blocks, block);) {
      const std::string out = CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR
                                            "/hub/stores/tests/data/read_flow_block.py' '" + layer + "' " + block +
                                            " 2>&1");
      read += out;
      std::istringstream rows(out);
      for (std::string line; std::getline(rows, line);) {
        if (line.rfind("header", 0) == 0) continue;
        std::vector<std::string> f;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) f.push_back(field);
        ASSERT_GE(f.size(), 12u) << line;
        const long id = std::stol(f[0]);
        EXPECT_GT(id, lastId);
        lastId = id;
        bytes[veltor::test::ConversationOfKey(f[5] + "A:" + f[1] + ":" + f[2] + "_" + f[3] + ":" + f[4])] +=
            std::stol(f[8]) + std::stol(f[9]);
      }
    }
  }
  ASSERT_EQ(bytes.size(), expected.size()) << read << hub.Log();
  for (const auto& [name, c] : expected) EXPECT_EQ(bytes[name], c.initiatorBytes + c.responderBytes) << name;
}

// Back ends that take no record of an import (a capture without packets, or a few packets that reach only
// some of four back ends) send no engine flush: there is no time to stamp it with, and the old stamp, 1970's
// first minute and the one after, made the hub a slice of 1970 for each. The import still ends by itself,
// and what the back ends did take is in slices of its own time.
TEST(OfflineNoRecord, ABackEndThatTookNoDataSendsNoFlush) {
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string empty = tree.Path("empty.pcap");
  veltor::test::WriteFile(empty, std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\xff\xff\x00\x00\x01\x00\x00\x00", 24));
  const std::string steady = tree.Path("steady.pcap");
  const int64_t first = 1700000040;
  CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/steady_hosts.py' '" + steady +
                "' " + std::to_string(first) + " 1");
  for (const std::string& capture : {empty, steady}) {
    SCOPED_TRACE(capture);
    veltor::test::HubTree hub;
    hub.probes = {{"probe7", 0}};
    hub.flushers.clear();
    std::vector<std::string> endpoints;
    for (int i = 0; i < 4; ++i) {
      endpoints.push_back(hub.Ipc("flusher" + std::to_string(i)));
      hub.flushers.push_back({i, {{endpoints.back(), ""}}});
    }
    hub.Write();
    veltor::test::FlushdProcess flushd(hub);
    ASSERT_TRUE(hub.WaitForLog(" Thread inited on ZMQ endpoint ", 4)) << hub.Log();
    const size_t logged = tree.Log().size();
    {
      veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent",
                                        [&](const VRP::Message& r) { return veltor::test::AgentAnswer(r, endpoints); });
      const veltor::test::RunResult run = veltor::test::RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", capture});
      ASSERT_EQ(run.status, 0) << run.output << tree.Log();
    }
    ASSERT_TRUE(hub.WaitForLog("CloseEngine  Request", 4)) << hub.Log();
    const std::string run = tree.Log().substr(logged);
    const std::string log = hub.Log();
    const std::string begin = "BEGIN-ENGINE-FLUSH  engineid=";
    std::set<int> flushed;  // the back ends that sent an engine flush
    for (size_t at = log.find(begin); at != std::string::npos; at = log.find(begin, at + 1)) {
      flushed.insert(std::stoi(log.substr(at + begin.size())));
      const size_t stamp = log.find("timestamp= ", at) + 11;
      EXPECT_GE(std::stoll(log.substr(stamp)), first) << log.substr(at, log.find('\n', at) - at);
    }
    // A back end that took nothing by a shutdown says so, and sends no flush for it.
    std::set<int> idle;
    const std::string said = " took no data: no engine flush";  // after "back end <n>"
    for (size_t at = run.find(said); at != std::string::npos; at = run.find(said, at + 1)) {
      const size_t id = run.rfind(' ', at - 1) + 1;
      idle.insert(std::stoi(run.substr(id, at - id)));
    }
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(flushed.count(i) + idle.count(i) > 0) << "back end " << i << run;
    if (capture == empty) {
      EXPECT_TRUE(flushed.empty() && idle.size() == 4) << run;
    }
    if (MiscUtils::ValidFile(hub.trafficRoot + "/METASLICE.SQDB")) {
      EXPECT_EQ(hub.Catalog("SELECT COUNT(*) FROM SLICES WHERE FIRST_FLUSH_TS < " + std::to_string(first)), "0\n");
    }
    flushd.Signal(SIGTERM);
    EXPECT_EQ(flushd.Wait(), 0) << flushd.Output();
  }
}

// A capture that ends inside a record, as one does when its writer is killed, in every form the import reads
// (micro- and nanosecond pcap in both byte orders, pcapng, each plain, gzip'd and bzip2'd, and compressed
// streams cut short themselves): the built engine takes every whole record before the cut, says each cut file
// with the reason its reader gave, counts them, and ends 0, for a directory of them and for one such file
// alone. What reaches the hub is tshark's count of the whole records (as editcap reads them), and each
// file's whole records capinfos'.
TEST(OfflineCutCapture, EveryFormGivesItsWholeRecordsAndSaysItsCut) {
  veltor::test::ContextTree tree;
  veltor::test::PrepareMeteringTree(tree);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string base = tree.Path("base.pcap"), in = tree.Path("cut"), whole = tree.Path("whole");
  CommandOutput("mkdir '" + in + "' '" + whole + "'");
  CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR "/engine/engines/tests/data/steady_hosts.py' '" + base +
                "' 1700000040 2");
  // Each cut file, and its whole records as editcap reads them (written apart: tshark ends a cut file with an
  // error), counted by capinfos.
  struct Form {
    std::string file, reference;
    long records = 0;
  };
  std::vector<Form> forms;
  std::istringstream written(CommandOutput("/usr/bin/python3 '" VELTOR_SOURCE_DIR
                                           "/engine/engines/tests/data/cut_captures.py' '" +
                                           base + "' '" + in + "' '" + whole + "'"));
  for (std::string file, cut; written >> file >> cut;) {
    const std::string reference = cut + ".pcapng";
    CommandOutput("editcap -F pcapng '" + cut + "' '" + reference + "' 2>/dev/null");
    const std::string count = CommandOutput("capinfos -T -r -c '" + reference + "'");
    forms.push_back({file, reference, std::stol(count.substr(count.rfind('\t') + 1))});
    ASSERT_GT(forms.back().records, 0) << file;
  }
  ASSERT_EQ(forms.size(), 16u);
  const auto import = [&](const std::string& input, const std::vector<Form>& expected) {
    SCOPED_TRACE(input);
    std::string references;
    long records = 0;
    for (const Form& f : expected) {
      references += " '" + f.reference + "'";
      records += f.records;
    }
    const std::string merged = tree.Path("whole.pcapng");
    CommandOutput("mergecap -F pcapng -w '" + merged + "'" + references);
    const size_t logged = tree.Log().size();
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    const veltor::test::RunResult run = veltor::test::ImportOffline(tree, input, hub);
    ASSERT_EQ(run.status, 0) << run.output << tree.Log().substr(logged);
    EXPECT_EQ(veltor::test::FlushedHosts(veltor::test::UntilClosed(hub)), veltor::test::TsharkBuckets(merged));
    const std::string log = tree.Log().substr(logged);
    EXPECT_NE(log.find("Offline : imported " + std::to_string(records) + " packets"), std::string::npos) << log;
    EXPECT_NE(log.find("; " + std::to_string(expected.size()) + " files cut short, the record each ends in dropped; 0 "
                       "files refused"),
              std::string::npos)
        << log;
    for (const Form& f : expected) {
      EXPECT_NE(log.find("WARN  [PCAPFILE] Offline : " + f.file + " is cut short after " + std::to_string(f.records) +
                         " whole records ("),
                std::string::npos)
          << f.file << "\n" << log;
    }
    for (const char* failure : {"ERROR [PCAPFILE]", "ERROR [FFPCAP]"}) EXPECT_EQ(log.find(failure), std::string::npos) << log;
  };
  import(in, forms);
  // A nanosecond file alone, which was refused whole.
  const auto nano = std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return f.file == in + "/ns-le.pcap"; });
  ASSERT_NE(nano, forms.end());
  import(nano->file, {*nano});
}

}  // namespace
