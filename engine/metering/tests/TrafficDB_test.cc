/*
 * Runs the traffic database end to end: it loads counter groups from a real SQLite configuration,
 * takes counter updates and records, and on a global flush sends the groups' buckets, keys and
 * toppers to the hub between two engine frames. A rig supplies the configuration, the engine, the
 * hub's receiving end and the feedback queue, through which a flush returns its own metrics as
 * records. Further tests cover the flush clock, failed loads, several databases loading at once, a
 * group that throws, and the alert reload that follows a changed configuration.
 */
#include "engine/metering/TrafficDB.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

using veltor::test::CounterGroupRow;
using veltor::test::CounterVarsRows;
using veltor::test::LogCapture;
using veltor::test::TrafDBRig;

// The metrics group is itself a counter group: the other groups' labels and flush statistics are
// fed back into it, keyed by the GUID text of the group they describe.
const char* const kHostsText = "{AAAA0001-0000-0000-0000-000000000001}";
const char* const kAppsText = "{BBBB0002-0000-0000-0000-000000000002}";
const char* const kMetricsText = "{4D88CC23-2883-4DEA-A313-A23B60FE8BDA}";
const GUID kHosts = MiscUtils::ParseGUIDString(kHostsText);
const GUID kApps = MiscUtils::ParseGUIDString(kAppsText);

timeval At(long s) { return {s, 0}; }

void Meter(CXTrafDB& db, const GUID& g, const char* key, long bytes, long packets, long t) {
  const int meters[] = {0, 1};
  const long values[] = {bytes, packets};
  db.UpdateCounter(g, key, meters, values, 2, At(t));
}

class TrafficDB : public ::testing::Test {
 protected:
  // Every hub message carries the probe id, and the first test checks it there. The pinned zone
  // keeps the run independent of the machine's own time zone.
  TrafficDB() { g_strProbeID = "probe-7"; veltor::test::PinTimeZone("UTC"); }
};

TEST_F(TrafficDB, GlobalFlushSendsEveryGroupBetweenTheEngineFrames) {
  // The digits give one meter type each, so the hosts group has two meters and the metrics group
  // ten.
  TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22") +
                CounterGroupRow(kMetricsText, "CG Metrics") + CounterVarsRows(kMetricsText, "2222222222"));
  ASSERT_TRUE(rig.initialised);
  rig.DrainFeedback();  // each group's own label for the metrics group
  Meter(*rig.trafdb, kHosts, "0A.00.00.01", 100, 1, 1000);
  Meter(*rig.trafdb, kHosts, "0A.00.00.02", 50, 2, 1010);
  Meter(*rig.trafdb, kHosts, "0A.00.00.01", 7, 1, 1030);
  ASSERT_TRUE(rig.trafdb->GlobalFlush(At(1060)));
  auto msgs = rig.sink.Collect();
  ASSERT_FALSE(msgs.empty());
  for (const auto& m : msgs) EXPECT_EQ(m.probe_id(), "probe-7");

  using C = FLUSHER::Message;
  // The order is exact because the groups are flushed one after another: a frame for keys, one for
  // buckets and one for keys seen, all inside the engine's begin and end. The metrics group has no
  // counters yet, so only its labels appear.
  EXPECT_EQ(veltor::test::Commands(msgs),
            (std::vector<int>{C::BEGIN_ENGINE_FLUSH,
                              // the metrics group: its first flush sends the labels of every group
                              C::BEGIN_KEY_UPDATE, C::KEY_UPDATE, C::KEY_UPDATE, C::END_KEY_UPDATE,
                              // the hosts group
                              C::BEGIN_KEY_UPDATE, C::END_KEY_UPDATE, C::BEGIN_CG_FLUSH, C::CG_FLUSH, C::CG_FLUSH,
                              C::CG_FLUSH, C::CG_FLUSH, C::CG_FLUSH, C::END_CG_FLUSH, C::BEGIN_CGINKEY_FLUSH,
                              C::CGINKEY_FLUSH, C::CGINKEY_FLUSH, C::END_CGINKEY_FLUSH, C::END_ENGINE_FLUSH}));
  EXPECT_EQ(msgs.front().begin_engine_flush().engine_id(), 0);
  EXPECT_EQ(msgs.front().begin_engine_flush().timestamp(), 1060);
  EXPECT_EQ(msgs.back().end_engine_flush().engine_id(), 0);
  EXPECT_EQ(msgs.back().end_engine_flush().timestamp(), 1060);

  EXPECT_EQ(msgs[1].begin_key_update().guid(), kMetricsText);
  std::map<std::string, std::pair<std::string, std::string>> labels;
  // The two labels may come in either order, so they are looked up by key rather than by position.
  for (int i : {2, 3}) labels[msgs[i].key_update().key()] = {msgs[i].key_update().label(), msgs[i].key_update().description()};
  EXPECT_EQ(labels[kHostsText], (std::pair<std::string, std::string>{"Hosts2", "monitor cg"}));
  EXPECT_EQ(labels[kMetricsText], (std::pair<std::string, std::string>{"CG Metrics", "monitor cg"}));
  EXPECT_EQ(msgs[4].end_key_update().guid(), kMetricsText);
  EXPECT_EQ(msgs[4].end_key_update().status(), "ok");

  const auto& begin = msgs[7].begin_cg_flush();
  EXPECT_EQ(begin.guid(), kHostsText);
  EXPECT_EQ(begin.timestamp(), 1060);
  EXPECT_EQ(begin.bucket_size(), 60);
  EXPECT_EQ(begin.cardinality_bits(), 8);
  EXPECT_EQ(begin.name(), "Hosts2");
  // Buckets end their period: [960,1020) and [1020,1080), the open ones closed by the flush.
  std::map<std::pair<std::string, long>, std::vector<long>> buckets;
  for (int i = 8; i <= 12; ++i) {
    const auto& f = msgs[i].cg_flush();
    buckets[{f.key(), f.timestamp()}] = std::vector<long>(f.values().begin(), f.values().end());
  }
  // Host .01 was updated at 1000 and 1030, on either side of 1020, so it has two buckets. The
  // totals add up per bucket: 100 + 50 = 150 and 1 + 2 = 3 in the first, and in the second just
  // the late update.
  EXPECT_EQ(buckets, (std::map<std::pair<std::string, long>, std::vector<long>>{
                         {{"0A.00.00.01", 1020}, {100, 1}},
                         {{"0A.00.00.01", 1080}, {7, 1}},
                         {{"0A.00.00.02", 1020}, {50, 2}},
                         {{"SYS:GROUP_TOTALS", 1020}, {150, 3}},
                         {{"SYS:GROUP_TOTALS", 1080}, {7, 1}}}));
  EXPECT_EQ(msgs[13].end_cg_flush().guid(), kHostsText);
  EXPECT_EQ(msgs[13].end_cg_flush().name(), "Hosts2");
  EXPECT_EQ(msgs[14].begin_cginkey_flush().guid(), kHostsText);
  EXPECT_EQ((std::set<std::string>{msgs[15].cginkey_flush().key(), msgs[16].cginkey_flush().key()}),
            (std::set<std::string>{"0A.00.00.01", "0A.00.00.02"}));
  EXPECT_EQ(msgs[17].end_cginkey_flush().name(), "Hosts2");

  // Fed back: the hosts group's metrics for the metrics group and the engine's run statistics.
  std::map<std::string, const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*> fed;
  std::vector<PMS_BASE*> recs;
  PMS_BASE* rec = nullptr;
  while (rig.feedback.try_pop(rec)) {
    recs.push_back(rec);
    auto* mx = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
    fed[GUIDToString(rec->guid) + " " + mx->key] = mx;
  }
  auto* metrics = fed[std::string(kMetricsText) + " " + kHostsText];
  ASSERT_NE(metrics, nullptr);
  // Ten bits set: a record carries a value for each of the metrics group's ten meters.
  EXPECT_EQ(metrics->meter_mask, 0x3FFu);
  EXPECT_EQ(metrics->values[0], 2);  // items
  EXPECT_EQ(metrics->values[5], 2);  // new keys
  // Three updates were made to two hosts. The first for each host creates a key, and the third
  // finds an existing one, hence two new keys and one hit.
  EXPECT_EQ(metrics->values[6], 1);  // hits
  EXPECT_EQ(metrics->values[7], 2);  // distinct keys
  auto* run = fed["{0D39F2A7-2627-49D5-9DCF-707E6F1C0571} engine-0"];
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->head.tv.tv_sec, 1060);
  // 0x1FF covers meters 0 to 8. The longer mask adds 0x3000, meters 12 and 13, which are present
  // only when disk figures are reported.
  EXPECT_TRUE(run->meter_mask == 0x1FFu || run->meter_mask == 0x31FFu);
  EXPECT_GT(run->values[3], 0);  // MemTotal
  EXPECT_GT(run->values[5], 0);  // resident memory
  EXPECT_GE(run->values[8], run->values[0]);
  for (PMS_BASE* r : recs) FreePMS(r);
}

// The run-statistics record a flush feeds back, or null.
const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* RunStatsOf(std::vector<PMS_BASE*>& recs, const std::string& engine) {
  for (PMS_BASE* r : recs) {
    auto* mx = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(r);
    if (GUIDToString(r->guid) == "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}" && mx->key == "engine-" + engine) return mx;
  }
  return nullptr;
}

// The first engine reports the reads and writes of the disk its configuration names, in meters 12 and 13;
// another engine, or a configuration that names no disk, leaves them out.
TEST_F(TrafficDB, TheFirstEngineReportsTheCaptureDisksReadsAndWrites) {
  char name[64] = {};
  unsigned long long reads = 0, writes = 0;
  {
    FILE* f = fopen("/proc/diskstats", "r");
    ASSERT_NE(f, nullptr);
    // Takes the first disk listed: its name, then the reads completed and the writes completed,
    // skipping the fields between them. The width of 63 leaves room for the NUL in the 64-byte
    // buffer.
    ASSERT_EQ(fscanf(f, "%*u %*u %63s %llu %*u %*u %*u %llu", name, &reads, &writes), 3);
    fclose(f);
  }
  const std::string named = std::string("<Ring><BaseDiskname>") + name + "</BaseDiskname></Ring>";
  // Only engine 0 with a listed disk reports figures. An unlisted disk is passed over without a
  // message, while an empty or missing name also logs a warning.
  const struct {
    const char* what;
    std::string engine, xml;
    bool disk;
    const char* warning;
  } cases[] = {
      {"engine 0 with the disk", "0", named, true, nullptr},
      {"engine 1 with the disk", "1", named, false, nullptr},
      {"a disk that is not listed", "0", "<Ring><BaseDiskname>nosuchdisk9</BaseDiskname></Ring>", false, nullptr},
      {"no disk named", "0", "<Ring><BaseDiskname></BaseDiskname></Ring>", false,
       "Unable to find diskname for CAPS directory "},
      {"no disk key", "0", "", false, "XTRFDB:0 Unable to find diskname for CAPS directory : Node not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltor::test::TempDir logDir;
    LogCapture log(logDir / "log");
    TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22"), c.engine, {}, c.xml);
    ASSERT_TRUE(rig.initialised);
    rig.DiscardFeedback();
    Meter(*rig.trafdb, kHosts, "0A.00.00.01", 100, 1, 1000);
    ASSERT_TRUE(rig.trafdb->GlobalFlush(At(1060)));
    std::vector<PMS_BASE*> recs;
    for (PMS_BASE* rec = nullptr; rig.feedback.try_pop(rec);) recs.push_back(rec);
    const auto* run = RunStatsOf(recs, c.engine);
    ASSERT_NE(run, nullptr);
    if (c.disk) {
      EXPECT_EQ(run->meter_mask, 0x31FFu);
      // The kernel's counters only grow while the machine is up, so the values seen before the
      // flush are a lower bound; an exact comparison would fail on any disk activity in between.
      EXPECT_GE(static_cast<uint64_t>(run->values[12]), reads);
      EXPECT_GE(static_cast<uint64_t>(run->values[13]), writes);
    } else {
      EXPECT_EQ(run->meter_mask, 0x1FFu);
      // The values of meters outside the mask read as 0.
      EXPECT_EQ(run->values[12], 0);
      EXPECT_EQ(run->values[13], 0);
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Has(c.warning)) << log.text();
      EXPECT_TRUE(rig.trafdb->DiskStats().Disabled());
    } else {
      // The configuration does name a disk in these cases, so nothing is logged about finding it,
      // not even for the one that is not listed.
      EXPECT_FALSE(log.Has("diskname")) << log.text();
    }
    for (PMS_BASE* r : recs) FreePMS(r);
  }
}

using TopperList = std::vector<std::pair<std::string, long>>;

// The topper lists of a flush by table meter, and the bucket stamps they carry.
struct Toppers {
  std::map<long, TopperList> lists;
  std::set<long> stamps;
};

Toppers CollectToppers(const std::vector<FLUSHER::Message>& msgs) {
  Toppers t;
  long meter = -1;
  // A topper message does not say which meter it belongs to, so the meter of the last frame start
  // is kept and used for the messages that follow.
  for (const auto& m : msgs) {
    if (m.command() == FLUSHER::Message::BEGIN_CGTOP_FLUSH) {
      EXPECT_EQ(m.begin_cgtop_flush().guid(), kHostsText);
      EXPECT_EQ(m.begin_cgtop_flush().name(), "Hosts2");
      meter = m.begin_cgtop_flush().meter();
    }
    if (m.command() == FLUSHER::Message::CGTOP_FLUSH) {
      t.lists[meter].emplace_back(m.cgtop_flush().key(), m.cgtop_flush().value());
      t.stamps.insert(m.cgtop_flush().timestamp());
    }
  }
  return t;
}

TEST_F(TrafficDB, ToppersGoToTheHubEveryTopperInterval) {
  // The two numbers after the meter types are the list limits, two keys for the top lists and one
  // for the bottom lists.
  TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22", 2, 1));
  ASSERT_TRUE(rig.initialised);
  Meter(*rig.trafdb, kHosts, "k1", 300, 3, 1000);
  Meter(*rig.trafdb, kHosts, "k2", 100, 1, 1005);
  Meter(*rig.trafdb, kHosts, "k3", 200, 2, 1010);
  rig.trafdb->GlobalFlush(At(1060));  // the topper route is scheduled for the end of its 300 s period
  EXPECT_TRUE(CollectToppers(rig.sink.Collect()).lists.empty());
  // Topper periods are 300 s long and aligned, so updates from 1000 to 1010 belong to the one from
  // 900 to 1200, which is due at this flush.
  rig.trafdb->GlobalFlush(At(1200));
  Toppers t = CollectToppers(rig.sink.Collect());
  // The totals count every key, 300 + 100 + 200, and not just those listed: k2 is missing from the
  // top list but is part of the 600.
  EXPECT_EQ(t.lists[0], (TopperList{{"k1", 300}, {"k3", 200}, {"SYS:GROUP_TOTALS", 600}}));
  // Meter 0's bottom list goes under 128.
  EXPECT_EQ(t.lists[128], (TopperList{{"k2", 100}, {"SYS:GROUP_TOTALS", 600}}));
  EXPECT_EQ(t.lists[1], (TopperList{{"k1", 3}, {"k3", 2}, {"SYS:GROUP_TOTALS", 6}}));
  EXPECT_EQ(t.stamps, std::set<long>{1200});
}

// An import shorter than the topper interval ends before the topper route is due: the last flush of the run
// sends the open period, whether or not an earlier flush had scheduled the route.
TEST_F(TrafficDB, TheLastFlushOfARunSendsTheOpenTopperPeriod) {
  for (const bool earlierFlush : {false, true}) {
    SCOPED_TRACE(earlierFlush ? "route scheduled by an earlier flush" : "first flush");
    TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22", 2, 1));
    ASSERT_TRUE(rig.initialised);
    Meter(*rig.trafdb, kHosts, "k1", 300, 3, 1000);
    Meter(*rig.trafdb, kHosts, "k2", 100, 1, 1005);
    if (earlierFlush) {
      rig.trafdb->GlobalFlush(At(1060));
      EXPECT_TRUE(CollectToppers(rig.sink.Collect()).lists.empty());
    }
    Meter(*rig.trafdb, kHosts, "k3", 200, 2, 1070);
    // Must be set before the flush it is meant for. At 1130 the period still has 70 s to run, so
    // without it nothing would be sent.
    rig.engine->SetFinalFlush();
    rig.trafdb->GlobalFlush(At(1130));
    Toppers t = CollectToppers(rig.sink.Collect());
    // k3 arrived at 1070, after the earlier flush in the second round, and is still in the same
    // 300 s period. So both rounds must give the same lists, whether or not the route had been
    // scheduled.
    EXPECT_EQ(t.lists[0], (TopperList{{"k1", 300}, {"k3", 200}, {"SYS:GROUP_TOTALS", 600}}));
    EXPECT_EQ(t.lists[128], (TopperList{{"k2", 100}, {"SYS:GROUP_TOTALS", 600}}));
    EXPECT_EQ(t.stamps, std::set<long>{1200});  // the partial period carries its end
  }
}

TEST_F(TrafficDB, FlushTimeFollowsTheWindow) {
  TrafDBRig rig("");
  ASSERT_TRUE(rig.initialised);
  // A time of {-1, -1} or one with zero seconds asks the database to work out the flush time
  // itself, from the last update or the start of the window.
  struct Case {
    long windowStart, lastUpdate;
    timeval t;
    long T, Tusec, newStart;
  } cases[] = {
      {0, 1000, {-1, -1}, 1300, 0, 1260},
      {1200, 0, {-1, -1}, 4800, 0, 4800},
      {0, 1000, {0, 700}, 1020, 0, 960},
      {0, 0, {0, 700}, 0, 700, 0},
      {0, 0, {1005, 500}, 1005, 500, 960},
  };
  // With 60 s windows, -1 gives the last update plus 300 (1000 becomes 1300, in the window from
  // 1260), or failing an update the window's start plus 3600. Zero seconds gives the end of the
  // window that holds the last update: 1000 lies in 960 to 1020. With neither to go by, or with a
  // real time such as 1005, the time is used as given, microseconds included.
  for (const Case& c : cases) {
    // Setting the window again starts each case without the window start and last update of the
    // case before.
    rig.trafdb->SetFlushWindow(60000);
    // Called only for its side effect: the window's start moves to the given time.
    if (c.windowStart != 0) rig.trafdb->FlushTimeFor(At(c.windowStart));
    if (c.lastUpdate != 0) rig.trafdb->UpdateCounter(kApps, "k", 0, 1, At(c.lastUpdate));
    const timeval T = rig.trafdb->FlushTimeFor(c.t);
    EXPECT_EQ(T.tv_sec, c.T) << c.t.tv_sec;
    EXPECT_EQ(T.tv_usec, c.Tusec) << c.t.tv_sec;
    EXPECT_EQ(rig.trafdb->WindowStart().tv_sec, c.newStart) << c.t.tv_sec;
  }
  // Without a window nothing is flushed and nothing divides by zero.
  rig.trafdb->SetFlushWindow(999);
  LogCapture log(rig.dir / "log");
  EXPECT_TRUE(rig.trafdb->GlobalFlush(At(1000)));
  EXPECT_TRUE(rig.sink.Collect().empty());
  EXPECT_TRUE(log.Has("GLOBALFLUSH skipped"));
}

TEST_F(TrafficDB, GroupsLoadFromTheConfigurationAgentsSchema) {
  TrafDBRig rig("");
  // A database made from the agent's creation script, as a context receives it.
  std::remove(rig.configDb.c_str());
  veltor::test::RunSqlite(rig.configDb, veltor::test::ReadFile(VELTOR_SOURCE_DIR "/cplane/config/sql/crdb.sql3") +
                                            CounterGroupRow(kHostsText, "Hosts") + CounterVarsRows(kHostsText, "22"));
  LogCapture log(rig.dir / "schema.log");
  CXTrafDB db(rig.engine.get());
  ASSERT_TRUE(db.Init(rig.configDb)) << veltor::test::ReadFile(rig.dir / "schema.log");
  EXPECT_NE(db.FindCounterGroup(kHosts), nullptr);
  // The groups the engine's own stages count into come with the script, whatever plug-ins are loaded.
  for (const char* seeded : {"{2A6957EB-4992-46CD-8E49-BE32318669D3}", "{25E80A84-C175-4C01-977C-1411F5D10B56}"})
    EXPECT_NE(db.FindCounterGroup(MiscUtils::ParseGUIDString(seeded)), nullptr) << seeded;
}

TEST_F(TrafficDB, EmptyDatabaseStillFramesTheEngineFlush) {
  TrafDBRig rig("");
  ASSERT_TRUE(rig.initialised);
  rig.trafdb->GlobalFlush(At(1005));
  auto msgs = rig.sink.Collect();
  EXPECT_EQ(veltor::test::Commands(msgs),
            (std::vector<int>{FLUSHER::Message::BEGIN_ENGINE_FLUSH, FLUSHER::Message::END_ENGINE_FLUSH}));
}

TEST_F(TrafficDB, LoadingSkipsDisabledRowsKeepsTheFirstDuplicateAndDropsGroupsThatFailInit) {
  // The rows try one loading rule each: a repeated GUID keeps the first row, the status is
  // compared without regard to case (ACTIVE loads), and an empty status counts as disabled. The
  // two groups at the end load as rows but fail their own initialisation.
  const std::string rows =
      CounterGroupRow(kHostsText, "First") + CounterGroupRow(kHostsText, "Second") + CounterVarsRows(kHostsText, "2") +
      CounterGroupRow("{CCCC0003-0000-0000-0000-000000000003}", "Upper", 200, 100, "ACTIVE") +
      CounterVarsRows("{CCCC0003-0000-0000-0000-000000000003}", "2") +
      CounterGroupRow("{DDDD0004-0000-0000-0000-000000000004}", "Off", 200, 100, "Disabled") +
      CounterGroupRow("{EEEE0005-0000-0000-0000-000000000005}", "", 200, 100, "") +
      // no meters anywhere, and a level of 0 s
      CounterGroupRow(kAppsText, "NoMeters") +
      CounterGroupRow("{FFFF0006-0000-0000-0000-000000000006}", "ZeroLevel", 200, 100, "active", 999) +
      CounterVarsRows("{FFFF0006-0000-0000-0000-000000000006}", "2");
  veltor::test::TempDir logDir;
  // Opened before the rig, because the rig loads the database in its constructor and these
  // messages would otherwise be missed.
  LogCapture capture(logDir / "log");
  TrafDBRig rig(rows);
  ASSERT_TRUE(rig.initialised);
  std::vector<std::string> names;
  for (const auto& [g, group] : rig.trafdb->CounterGroups()) names.push_back(group->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Upper"}));
  EXPECT_TRUE(capture.Has("XTRFDB:0 Skipping User Disabled Counter Group name=Off guid={DDDD0004-0000-0000-0000-000000000004}"));
  EXPECT_TRUE(capture.Has("Skipping User Disabled Counter Group name= guid={EEEE0005-0000-0000-0000-000000000005}"));
  EXPECT_TRUE(capture.Has("Counter Group initialize failed for name=NoMeters"));
  EXPECT_TRUE(capture.Has("Counter Group initialize failed for name=ZeroLevel"));
  EXPECT_TRUE(capture.Has("Removed counter group NoMeters"));
  EXPECT_TRUE(capture.Has("Removed counter groups that failed to initialize. Count = 2"));
  EXPECT_TRUE(capture.Has("ZeroLevel"));
  EXPECT_TRUE(capture.Has("Filtered CG Error : Cannot find base parent group for " + std::string(kAppsText)));
  EXPECT_TRUE(capture.Has("Successfully loaded Traffic DB configuration from  = " + rig.configDb));
  EXPECT_EQ(rig.trafdb->ConfigDbPath(), rig.configDb);

  // The removed group keeps its active slot, without a group: one warning for all its records.
  LogCapture again(logDir / "log2");
  rig.trafdb->UpdateCounter(kApps, "k", 0, 1, At(10));
  rig.trafdb->UpdateCounter(kApps, "k", 0, 1, At(11));
  rig.trafdb->UpdateKey(kApps, "k", "l", "d");
  const std::string text = again.text();
  const std::string warn = "TrafDB UpdateCounter : Counter GUID not found (user disabled?) " + std::string(kAppsText);
  EXPECT_NE(text.find(warn), std::string::npos);
  // The first and the last occurrence are the same one, so three records for the removed group
  // gave a single warning.
  EXPECT_EQ(text.find(warn), text.rfind(warn));
  EXPECT_EQ(text.find("TrafDB UpdateKey"), std::string::npos);
}

TEST_F(TrafficDB, ConfigurationFailuresFailInit) {
  veltor::test::TempDir logDir;
  {
    LogCapture log(logDir / "a");
    // A missing table is reported by name and the path stays empty, so a failed load does not look
    // like a configured database.
    TrafDBRig rig("DROP TABLE VELTOR_COUNTER_GROUPS;");
    EXPECT_FALSE(rig.initialised);
    EXPECT_TRUE(log.Has("Config Database Error : Table VELTOR_COUNTER_GROUPS not found, check DB"));
    EXPECT_TRUE(log.Has("Unable to initialize Traffic Database Manager due to previous errors"));
    EXPECT_TRUE(rig.trafdb->ConfigDbPath().empty());
  }
  {
    LogCapture log(logDir / "b");
    // Here the table exists but lacks a column the load asks for, so the failure comes from SQLite
    // instead of the check for the table.
    TrafDBRig rig("ALTER TABLE VELTOR_COUNTER_GROUPS DROP COLUMN EnableSliceKeys;");
    EXPECT_FALSE(rig.initialised);
    EXPECT_TRUE(log.Has("SQL Error Init Traffic DB Path = "));
  }
}

// What a back end loaded: each counter group with its meters' types.
std::string Loaded(const CXTrafDB& db) {
  std::string out;
  for (const auto& [g, group] : db.CounterGroups()) {
    out += group->GuidText + " " + group->Name + ":";
    for (int m = 0; m < group->Policy().meterCount; ++m) out += " " + std::to_string(group->Policy().types[m]);
    out += "\n";
  }
  return out;
}

// Back ends of one process on the rig's configuration, each with its own engine, flush sink and traffic
// database (engine i has the id "i").
struct BackEnds {
  // Each engine keeps the socket of its sink and each database a pointer to its engine. The
  // vectors are declared in that order, so they are torn down in reverse and nothing outlives what
  // it points to.
  BackEnds(TrafDBRig& rig, int count) {
    for (int i = 0; i < count; ++i) {
      sinks.push_back(std::make_unique<veltor::test::FlushSink>());
      CTrafficStatsEngine::Settings s;
      s.instanceId = std::to_string(i);
      s.configFile = rig.configFile;
      s.dbRoot = rig.dir.path();
      s.flushSocket = sinks.back()->socket();
      s.feedbackQueue = &rig.feedback;
      engines.push_back(std::make_unique<CTrafficStatsEngine>(std::move(s)));
      dbs.push_back(std::make_unique<CXTrafDB>(engines.back().get()));
    }
  }
  // Init of database i with paths[i], each on a thread of its own, all let go at once; what each returned.
  std::vector<bool> InitAtOnce(const std::vector<std::string>& paths) {
    // One char per thread, because vector<bool> packs its elements into shared words and writes to
    // neighbouring ones from different threads would race. The result is converted after the
    // joins.
    std::vector<char> loaded(paths.size(), 0);
    std::latch start(static_cast<std::ptrdiff_t>(paths.size()));
    std::vector<std::thread> loaders;
    for (size_t i = 0; i < paths.size(); ++i)
      loaders.emplace_back([&, i] {
        // Each thread waits here until the last one has started, so the loads really overlap and
        // do not run one by one as the threads are created.
        start.arrive_and_wait();
        loaded[i] = dbs[i]->Init(paths[i]);
      });
    for (std::thread& t : loaders) t.join();
    return std::vector<bool>(loaded.begin(), loaded.end());
  }
  std::vector<std::unique_ptr<veltor::test::FlushSink>> sinks;
  std::vector<std::unique_ptr<CTrafficStatsEngine>> engines;
  std::vector<std::unique_ptr<CXTrafDB>> dbs;
};

TEST_F(TrafficDB, BackEndsLoadingAtOnceHoldWhatALoadAloneHoldsAndFailAlone) {
  const std::string rows = CounterGroupRow(kHostsText, "Hosts") + CounterVarsRows(kHostsText, "2425") +
                           CounterGroupRow(kAppsText, "Apps") + CounterVarsRows(kAppsText, "22") +
                           "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardID, Description) VALUES ('" +
                           kHostsText + "', 1, 'distinct peers');\n";
  // Loaded as engine 1 so that it does not write the meter names itself; the text checked at the
  // end of the test must then come from engine 0 of the parallel load.
  TrafDBRig rig(rows, "1");  // alone, and not the engine that names the cardinality meters
  ASSERT_TRUE(rig.initialised);
  const std::string alone = Loaded(*rig.trafdb);
  ASSERT_NE(alone.find("Apps"), std::string::npos);
  const std::string broken = rig.dir / "BROKEN.SQDB";
  veltor::test::MakeConfigDb(broken, "DROP TABLE VELTOR_COUNTER_GROUPS;");

  // Engines 0 to 3 on the rig's database, engine 0 writing its cardinality meter names, and a fifth on one
  // that lacks the counter groups' table.
  constexpr int kEngines = 5;
  LogCapture log(rig.dir / "parallel.log");
  BackEnds ends(rig, kEngines);
  // Index i in this list is also the engine's id, so the broken database goes to engine 4.
  std::vector<std::string> paths(4, rig.configDb);
  paths.push_back(broken);
  const std::vector<bool> loaded = ends.InitAtOnce(paths);
  const auto& dbs = ends.dbs;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(loaded[i]) << i;
    EXPECT_EQ(Loaded(*dbs[i]), alone) << i;
  }
  EXPECT_FALSE(loaded[4]);
  EXPECT_TRUE(dbs[4]->CounterGroups().empty());
  const std::string text = log.text();
  const std::string missing = "Config Database Error : Table VELTOR_COUNTER_GROUPS not found, check DB";
  EXPECT_NE(text.find(missing), std::string::npos);
  // Exactly one such line: the failure stays with the engine that has the broken file and is not
  // logged by the others.
  EXPECT_EQ(text.find(missing), text.rfind(missing));
  // Four loads share one file while engine 0 also writes to it, so a clash between them would show
  // up as an SQL error.
  EXPECT_EQ(text.find("SQL Error"), std::string::npos) << text;
  sqlite3x::sqlite3_connection db(rig.configDb);
  // The cardinality row's description must have been copied to meter 3 of the hosts group in the
  // database file itself.
  EXPECT_EQ(db.executestring("SELECT Description FROM VELTOR_CTL_COUNTERVARS WHERE SubItem = 3 AND ItemGUID = '" +
                             std::string(kHostsText) + "';"),
            "distinct peers");
}

// However many back ends start at once, one at a time reads the configuration database: the lines of each
// load (one per skipped row, then its results) come out together, in one run per back end.
TEST_F(TrafficDB, BackEndsLoadOneAtATime) {
  std::string rows = CounterGroupRow(kHostsText, "Hosts") + CounterVarsRows(kHostsText, "2425");
  // A disabled row costs one log line, so 50 of them make each load long enough in the log for two
  // overlapping loads to show.
  for (int g = 0; g < 50; ++g) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "{EEEE%04X-0000-0000-0000-000000000000}", g);
    rows += CounterGroupRow(guid, "Off" + std::to_string(g), 200, 100, "Disabled");
  }
  TrafDBRig rig(rows, "1");
  ASSERT_TRUE(rig.initialised);
  constexpr int kEngines = 4;
  BackEnds ends(rig, kEngines);
  // Opened after the rig and the back ends are built, so the rig's own load does not add a run.
  LogCapture log(rig.dir / "parallel.log");  // the loads' lines alone
  const std::vector<bool> loaded = ends.InitAtOnce(std::vector<std::string>(kEngines, rig.configDb));
  EXPECT_EQ(loaded, std::vector<bool>(kEngines, true));
  std::vector<std::string> runs;  // the back end of each run of lines, in log order
  for (const std::string& line : veltor::test::LogMessages(log.text())) {
    const size_t at = line.find("XTRFDB:");
    if (at == std::string::npos) continue;
    // The engine's id follows the seven characters of XTRFDB: and ends at the next space, so
    // "XTRFDB:0 Skipping" gives 0.
    const std::string id = line.substr(at + 7, line.find(' ', at) - at - 7);
    if (runs.empty() || runs.back() != id) runs.push_back(id);
  }
  // Four back ends that load in turn give four runs. Had two loads mixed, an id would come up
  // again after another one and the number would be higher.
  EXPECT_EQ(runs.size(), static_cast<size_t>(kEngines)) << log.text();
}

// A group kind of the tests: each VELTOR_ALERT_GROUPS row is a group that records its flushes, or throws
// from its flush when its name is "throws".
struct FlushLog {
  std::vector<std::string> flushed;
};

class RecordingGroup : public IFlushable {
 public:
  RecordingGroup(ITrafDBOwner* e, FlushLog* log) : IFlushable(e), m_log(log) {}
  bool GlobalFlush(const timeval&) override {
    ++FlushCount;
    // Thrown before the name is recorded, so a failing group never shows up in the list of flushed
    // ones.
    if (Name == "throws") throw std::runtime_error("send failed");
    m_log->flushed.push_back(Name);
    return true;
  }

 private:
  FlushLog* m_log;
};

class RecordingKind : public IGroupKind {
 public:
  explicit RecordingKind(FlushLog* log) : m_log(log) {}
  const char* TimerLabel() const override { return "Proc_AG"; }
  // The column order is what Make below depends on: it reads the GUID from column 1 and the name
  // from column 2.
  const char* Sql() const override { return "SELECT id, AlertGUID, Name FROM VELTOR_ALERT_GROUPS ORDER BY id;"; }
  std::unique_ptr<IFlushable> Make(ITrafDBOwner* e, sqlite3x::sqlite3_cursor& row) override {
    auto g = std::make_unique<RecordingGroup>(e, m_log);
    g->Guid = MiscUtils::ParseGUIDString(row.getstring(1));
    g->GuidText = row.getstring(1);
    g->Name = row.getstring(2);
    return g;
  }
  std::string LoadedMessage(size_t) const override { return "Successfully Loaded Alert Groups from config DB"; }
  const char* FailureMessage() const override { return "Error loading alert groups from config DB"; }

 private:
  FlushLog* m_log;
};

TEST_F(TrafficDB, AFailingGroupLosesOnlyItsOwnFlush) {
  const std::string rows =
      CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22") +
      "INSERT INTO VELTOR_ALERT_GROUPS (AlertGUID, Name, RowStatus) VALUES "
      "('{11110000-0000-0000-0000-000000000001}', 'throws', 'active'), "
      "('{22220000-0000-0000-0000-000000000002}', 'after', 'active');\n";
  // The kind is registered before Init, so the rig is built by hand here.
  veltor::test::TempDir dir;
  const std::string db = dir / "VELTORCONFIG.SQDB", xml = dir / "probe.xml";
  veltor::test::MakeConfigDb(db, rows);
  veltor::test::WriteProbeConfig(xml, db, dir.path());
  veltor::test::FlushSink sink;
  CPMSQueue feedback;
  CTrafficStatsEngine::Settings s;
  s.configFile = xml;
  s.flushSocket = sink.socket();
  s.feedbackQueue = &feedback;
  CTrafficStatsEngine engine(s);
  CXTrafDB trafdb(&engine);
  FlushLog flushes;
  // Must come before Init, which reads the rows of the registered kinds and builds their groups.
  trafdb.AddGroupKind(EGroupKind::Alert, std::make_unique<RecordingKind>(&flushes));
  ASSERT_TRUE(trafdb.Init(db));
  // Without a window the global flush is skipped altogether and the test would see no groups at
  // all.
  trafdb.SetFlushWindow(60000);
  Meter(trafdb, kHosts, "0A.00.00.01", 10, 1, 1000);
  // The first flush reloads the alerts (the hash is new); make the next one see the file unchanged.
  LogCapture log(dir / "log");
  trafdb.GlobalFlush(At(1060));
  EXPECT_EQ(flushes.flushed, std::vector<std::string>{"after"});
  EXPECT_TRUE(log.Has("Flusher TBB Thread  Error  send failed"));
  EXPECT_TRUE(log.Has("Error in GlobalFlush guid= {11110000-0000-0000-0000-000000000001} name=throws"));
  // The three groups are the counter group and the two alert groups. One throws, so the other two
  // make up the processed count in the next check.
  EXPECT_TRUE(log.Has("SQL Error flushing time buckets to database See flusher thread error above (1 of 3 groups failed)"));
  EXPECT_TRUE(log.Has("Thread 0 processed 2 flush operations "));
  auto cmds = veltor::test::Commands(sink.Collect());
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front(), FLUSHER::Message::BEGIN_ENGINE_FLUSH);
  // The closing frame is sent in spite of the failure, so the hub is not left inside an open
  // engine flush, and the counter group's own frame is complete as well.
  EXPECT_EQ(cmds.back(), FLUSHER::Message::END_ENGINE_FLUSH);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), FLUSHER::Message::END_CG_FLUSH), cmds.end());
  // The configuration check waits for a flush that lost nothing.
  EXPECT_FALSE(log.Has("Config file hash changed"));
  EXPECT_TRUE(trafdb.ConfigHash().empty());
}

// Threshold alerts of the tests: record what they were built from.
struct TCARecord {
  int built = 0;
  std::vector<std::string> live;
};

class FakeTCA : public ICounterItemTCA {
 public:
  explicit FakeTCA(TCARecord* r) : m_r(r) {}
  // This removes every equal name, so when a row is rebuilt under the same name the old alert has
  // to go before the new one is configured, or both would vanish from the list.
  ~FakeTCA() override { std::erase(m_r->live, m_name); }
  bool Configure(sqlite3x::sqlite3_connection&, sqlite3x::sqlite3_cursor& row) override {
    ++m_r->built;
    m_name = row.getstring(1);
    m_r->live.push_back(m_name);
    return m_name != "broken";
  }
  void SetMaxRangeAlerts(int) override {}
  bool HoldsKey(std::string_view) const override { return false; }
  std::string_view KeyFilter() const override { return {}; }
  const std::vector<std::string>& ExplicitKeys() const override { return m_keys; }
  int Meter() const override { return 0; }
  void Evaluate(const char*, const long*, int) override {}
  bool TracksKeys() const override { return false; }
  int64_t HighWaterMark() const override { return 0; }
  void Collect(const timeval&, std::vector<PMS_ALERT_UPDATE_TCA*>&) override {}

 private:
  TCARecord* m_r;
  std::string m_name;
  std::vector<std::string> m_keys;
};

TEST_F(TrafficDB, ChangedConfigurationReloadsAlertsAtTheNextFlushAndRetriesAFailedReload) {
  // Declared before the rig, since the alerts write to this record from their destructors while
  // the rig is being taken down.
  TCARecord tcas;
  const std::string tca = "INSERT INTO VELTOR_CI_TCAS (id, Name, TargetGUID, Priority) VALUES ";
  TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22") + tca + "(1, 'one', '" +
                    kHostsText + "', 1);\n",
                "0", [&] { return std::make_unique<FakeTCA>(&tcas); });
  ASSERT_TRUE(rig.initialised);
  EXPECT_EQ(tcas.built, 1);
  veltor::test::TempDir logDir;
  // The sink and the feedback queue are emptied after each flush, so the rounds, 60 s apart, do
  // not pile up messages that this test never looks at.
  auto flush = [&](long t) {
    rig.trafdb->GlobalFlush(At(t));
    rig.sink.Collect();
    rig.DiscardFeedback();
  };
  {
    LogCapture log(logDir / "1");
    flush(1060);  // the first flush always checks: the unchanged row keeps its alert
    EXPECT_TRUE(log.Has("XTRFDB:0 Config file hash changed, reloading config TCAs, Start  "));
    // Still the one built by Init: a reload compares rows and keeps the alert whose row has not
    // changed.
    EXPECT_EQ(tcas.built, 1);
    EXPECT_FALSE(rig.trafdb->ConfigHash().empty());
  }
  {
    LogCapture log(logDir / "2");
    flush(1120);
    // The file is the same as at the last successful check, so its hash matches and the alerts are
    // not read again.
    EXPECT_FALSE(log.Has("Config file hash changed"));
  }
  veltor::test::RunSqlite(rig.configDb, tca + "(2, 'two', '" + kHostsText + "', 1);\nUPDATE VELTOR_CI_TCAS SET Priority = 2 WHERE id = 1;\n");
  flush(1180);
  // One from Init, one rebuilt for the changed priority and one for the added row.
  EXPECT_EQ(tcas.built, 3);  // the changed row and the new one
  EXPECT_EQ((std::set<std::string>(tcas.live.begin(), tcas.live.end())), (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(rig.trafdb->FindCounterGroup(kHosts)->ItemAlerts().size(), 2u);

  // An unreadable alert table fails the reload; the next flushes retry it until it succeeds.
  veltor::test::RunSqlite(rig.configDb, "ALTER TABLE VELTOR_CI_TCAS RENAME TO HELD;\n");
  {
    LogCapture log(logDir / "3");
    flush(1240);
    EXPECT_TRUE(log.Has("Config Database Error : Cant get TCA count"));
    flush(1300);
    const std::string text = log.text();
    // Two different positions mean the line was logged again at the second flush: a failed reload
    // does not store the new hash, so the file still counts as changed.
    EXPECT_NE(text.find("Config file hash changed"), text.rfind("Config file hash changed"));
  }
  veltor::test::RunSqlite(rig.configDb, "ALTER TABLE HELD RENAME TO VELTOR_CI_TCAS;\nDELETE FROM VELTOR_CI_TCAS WHERE id = 2;\n");
  flush(1360);
  // The reload that finally succeeds also drops the alert whose row was deleted, so its destructor
  // has run and only the first name is left.
  EXPECT_EQ(tcas.live, std::vector<std::string>{"one"});
  LogCapture log(logDir / "4");
  flush(1420);
  // The successful reload stored its hash, which ends the retries.
  EXPECT_FALSE(log.Has("Config file hash changed"));
}

TEST_F(TrafficDB, RecordsReachTheirGroupsThroughTheActiveTable) {
  TrafDBRig rig(CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22"));
  ASSERT_TRUE(rig.initialised);
  rig.DiscardFeedback();
  const timeval t = At(500);
  // A GUID that shares every cell of the active one but differs in its last bytes is not its group.
  GUID lookalike = kHosts;
  // One flipped bit in the last byte is enough. Its record carries 1000, so if the lookup stopped
  // short of a full comparison the host below would read 1040 or 1000 instead of 40.
  lookalike.Data4[7] ^= 0x40;
  PMS_BASE* recs[] = {
      NewPMS_CGU(&kHosts, "0A.00.00.09", 0, &t, 40),
      NewPMS_CGU(&lookalike, "0A.00.00.09", 0, &t, 1000),
      NewPMS_CGUKY(&t, &kHosts, "0A.00.00.09", "nine", "the ninth"),
      NewPMS_SETKEYATTR(&t, &kHosts, "0A.00.00.09", "os", "linux"),
      NewPMS_STABBER_COUNTER_ITEM_ADD(&kHosts, "0A.00.00.09", nullptr),
      NewPMS_STABBER_TOPPER_ADD(&kHosts, 1, nullptr),
  };
  for (PMS_BASE* r : recs) {
    // Execute does not take the record over; the caller frees it, as here and for the clearing
    // record below.
    EXPECT_TRUE(rig.trafdb->Execute(r));
    FreePMS(r);
  }
  CXCounterGroup* g = rig.trafdb->FindCounterGroup(kHosts);
  ASSERT_NE(g->FindItem("0A.00.00.09"), nullptr);
  EXPECT_EQ(g->FindItem("0A.00.00.09")->LiveValues()[0], 40);
  EXPECT_EQ(g->PendingKeys().at("0A.00.00.09"), (std::pair<std::string, std::string>{"nine", "the ninth"}));
  EXPECT_EQ(g->KeyStabberCounts().at("0A.00.00.09"), 1u);
  EXPECT_EQ(g->TopperStabberCount(1), 1u);
  // Registering interest in a key and in a topper list switched the group to express mode.
  // Clearing all of it must bring both counts back to nothing and switch the mode off again.
  EXPECT_TRUE(g->IsExpressActive());
  PMS_BASE* clear = NewPMS_STABBER_CLEAR_ALL();
  rig.trafdb->Execute(clear);
  FreePMS(clear);
  EXPECT_TRUE(g->KeyStabberCounts().empty());
  EXPECT_EQ(g->TopperStabberCount(1), 0u);
  EXPECT_FALSE(g->IsExpressActive());
}

}  // namespace
