// Damaged slice files found by the built veltor_flushd at start-up: a flow store cut short and a tracker file
// with a page overwritten are moved aside under ".malformed.<seconds>", healthy files stay, the newest slice of
// an engine instance above 7 is scanned too, and the daemon then writes fresh files in their place.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/VeltTime.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";
constexpr int64_t kEngine = 9;

using FLUSHER::Message;

class FlushdRepair : public FlushdFixture {
 protected:
  void SetUp() override {
    FlushdFixture::SetUp();
    tree.flushers[0].instance = kEngine;
  }
  // One engine flush with one flow and one tracker row of the group.
  void Flush(int64_t ts, int flushes) {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(kEngine);
    probe0.BeginEngineFlush(kEngine, ts);
    BeginFlows(probe0, kGroup);
    Message f;
    f.set_command(Message::IP_FLOW_FLUSH);
    FLUSHER::IPFlowFlush* flow = f.mutable_ip_flow_flush();
    flow->set_key("06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050");
    for (auto set : {&FLUSHER::IPFlowFlush::set_start_time, &FLUSHER::IPFlowFlush::set_last_time,
                     &FLUSHER::IPFlowFlush::set_az_bytes, &FLUSHER::IPFlowFlush::set_za_bytes,
                     &FLUSHER::IPFlowFlush::set_az_packets, &FLUSHER::IPFlowFlush::set_za_packets,
                     &FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                     &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
      (flow->*set)(ts);
    probe0.Send(f);
    EndFlows(probe0, FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
    BeginTracker(probe0, kGroup, 1);
    Message t;
    t.set_command(Message::IPF_TRACK_FLUSH);
    t.mutable_ipf_track_flush()->set_timestamp(ts);
    t.mutable_ipf_track_flush()->set_rank(1);
    t.mutable_ipf_track_flush()->set_key("k");
    t.mutable_ipf_track_flush()->set_value(1);
    probe0.Send(t);
    EndTracker(probe0, kGroup, 1);
    probe0.EndEngineFlush(kEngine, ts);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", flushes)) << tree.Log();
  }
};

TEST_F(FlushdRepair, DamagedFilesAreMovedAsideAndWrittenAfresh) {
  Start();
  Flush(t0, 1);
  Stop();
  const std::string dir = LayerDir("s-", kGroup, kEngine);
  ASSERT_TRUE(MiscUtils::ValidFile(dir + "/0.flw"));
  // The flow store cut short; a tracker page overwritten (the tracker file has many table pages).
  ASSERT_EQ(truncate((dir + "/0.flw").c_str(), MiscUtils::FileSize(dir + "/0.flw") / 2), 0);
  {
    std::fstream trk(dir + "/0.trki", std::ios::in | std::ios::out | std::ios::binary);
    trk.seekp(4096 * 3);
    const std::string junk(4096, '\x5A');
    trk.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  WriteFile(dir + "/0.topi", "");  // an empty database is a valid one

  tree.Set("StatsEngine/ScanMalformedDBOnStart", "true");
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Fix malformed DB completed ")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("checked=3 fixed=2")) << tree.Log();
  EXPECT_FALSE(MiscUtils::ValidFile(dir + "/0.flw"));
  EXPECT_FALSE(MiscUtils::ValidFile(dir + "/0.trki"));
  EXPECT_TRUE(MiscUtils::ValidFile(dir + "/0.topi"));
  const std::string moved = CommandOutput("cd '" + dir + "' && ls | grep -c '^0\\.\\(flw\\|trki\\)\\.malformed\\.[0-9]*$'");
  EXPECT_EQ(moved, "2\n");

  // The daemon goes on and its writers start fresh files under the old names.
  Flush(t0 + 60, 2);
  Stop();
  EXPECT_EQ(Sql(dir + "/0.flw", "PRAGMA quick_check; SELECT BLK, ID_FROM FROM ZFLOWBLOCKS"), "ok\n1|2\n");
  EXPECT_EQ(Sql(dir + "/0.trki", "SELECT COUNT(*) FROM TRACKERS_01"), "1\n");
}

// A newest slice the catalogue puts in another tier is scanned where that tier keeps it: <root>/<STATUS>/<NAME>.
TEST_F(FlushdRepair, ASliceOfAnotherTierIsScannedWhereItLies) {
  Start();
  Flush(t0, 1);
  Stop();
  std::string name = tree.Catalog("SELECT NAME FROM SLICES WHERE OPERINSTANCE=" + std::to_string(kEngine) +
                                  " ORDER BY ID DESC LIMIT 1");
  name.erase(name.find_last_not_of('\n') + 1);
  const std::string oper = tree.trafficRoot + "/oper/" + std::to_string(kEngine) + "/" + name;
  const std::string archived = tree.trafficRoot + "/archive/" + name;
  CommandOutput("mkdir -p '" + tree.trafficRoot + "/archive' && mv '" + oper + "' '" + archived + "'");
  tree.Catalog("UPDATE SLICES SET STATUS='archive' WHERE NAME='" + name + "'");
  const std::string guid = kGroup;
  const std::string flows = archived + "/s-" + guid.substr(1, guid.size() - 2) + ".SQT/layer.0/0.flw";
  ASSERT_TRUE(MiscUtils::ValidFile(flows)) << flows;
  ASSERT_EQ(truncate(flows.c_str(), MiscUtils::FileSize(flows) / 2), 0);

  tree.Set("StatsEngine/ScanMalformedDBOnStart", "true");
  Start();
  ASSERT_TRUE(tree.WaitForLog(" Fix malformed DB completed ")) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("[PFDB] CHECK-MALF slice " + archived)) << tree.Log();
  EXPECT_FALSE(MiscUtils::ValidFile(flows)) << tree.Log();
  Stop();
}

TEST_F(FlushdRepair, TheSwitchTurnsTheScanOff) {
  Start();
  Flush(t0, 1);
  Stop();
  const std::string dir = LayerDir("s-", kGroup, kEngine);
  ASSERT_EQ(truncate((dir + "/0.flw").c_str(), 1000), 0);
  tree.Set("StatsEngine/ScanMalformedDBOnStart", "false");
  Start();
  Flush(t0 + 60, 1);
  Stop();
  EXPECT_EQ(tree.Log().find("Checking for malformed DB"), std::string::npos);
  EXPECT_TRUE(MiscUtils::ValidFile(dir + "/0.flw"));
}

TEST_F(FlushdRepair, WhatACrashLeftInTheSlicesIsMendedAtStartUp) {
  tree.Set("StatsEngine/ScanMalformedDBOnStart", "false");  // the recovery does not depend on the scan
  Start();
  for (int hour = 0; hour < 3; ++hour) Flush(t0 + 3600 * hour, hour + 1);
  Stop();
  const std::vector<std::string> names = Lines(tree.Catalog("SELECT NAME FROM SLICES ORDER BY ID"));
  ASSERT_EQ(names.size(), 3u);
  const std::string oper = tree.trafficRoot + "/oper/" + std::to_string(kEngine) + "/";
  // A kill between the second slice's row and the first one's flags; one inside a tracker transaction of the
  // first slice; one between a slice directory and its row; and a directory without a row that holds data.
  for (const std::string& flag : Lines(CommandOutput("ls '" + oper + names[0] + "' | grep -v SQT")))
    ASSERT_EQ(unlink((oper + names[0] + "/" + flag).c_str()), 0) << flag;
  const std::string trackers = LayerDir("s-", kGroup, kEngine, 0) + "/0.trki";
  CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/crash_in_transaction.py '" + trackers +
                "' 'INSERT INTO TRACKERS_02 (BucketTS, Rank, SessionKey) VALUES (?1, ?1, randomblob(1000))'");
  ASSERT_TRUE(MiscUtils::ValidFile(trackers + "-journal"));
  CommandOutput("mkdir '" + oper + "SLICE.empty1' '" + oper + "SLICE.full22' && touch '" + oper + "SLICE.full22/x'");
  // A kill before a new flow store's schema was committed leaves it without a byte (its journal rolled back).
  const std::string emptyStore = LayerDir("s-", kGroup, kEngine, 2) + "/0.flw";
  const std::string wholeStore = LayerDir("s-", kGroup, kEngine, 1) + "/0.flw";
  ASSERT_EQ(truncate(emptyStore.c_str(), 0), 0);

  Start();
  ASSERT_TRUE(tree.WaitForLog(" Thread inited on ZMQ endpoint ", 2)) << tree.Log();
  EXPECT_EQ(ReadFile(oper + names[0] + "/s.archivable"), "ready to archive");
  const std::string slide = CommandOutput("ls '" + oper + names[0] + "' | grep '^slide-'; true");
  EXPECT_EQ(slide, "slide-" + CVeltTime(static_cast<uint32_t>(t0 + 3600 - 60), 0).to_s_filename() + "\n");
  EXPECT_FALSE(MiscUtils::ValidFile(oper + names[2] + "/s.archivable"));  // the newest is still written
  EXPECT_FALSE(MiscUtils::ValidDir(oper + "SLICE.empty1"));
  EXPECT_TRUE(MiscUtils::ValidFile(oper + "SLICE.full22/x"));
  EXPECT_TRUE(tree.WaitForLog("slice directory without a SLICES row left as it is " + oper + "SLICE.full22")) << tree.Log();
  EXPECT_FALSE(MiscUtils::ValidFile(trackers + "-journal"));
  EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + trackers + "' 'PRAGMA integrity_check; SELECT COUNT(*) FROM TRACKERS_02' 2>&1"),
            "ok\n0\n");
  EXPECT_TRUE(tree.WaitForLog("removed the flow store without tables " + emptyStore)) << tree.Log();
  EXPECT_FALSE(MiscUtils::ValidFile(emptyStore));
  EXPECT_EQ(CommandOutput("sqlite3 -readonly '" + wholeStore + "' 'SELECT COUNT(*) FROM ZFLOWBLOCKS' 2>&1"), "1\n");
}

}  // namespace
}  // namespace veltor::test
