/*
 * Drives the two flushers that send ranked toppers onwards, one to the hub as framed messages and
 * one as a live text publication. The fixture builds counter items, closes their buckets and
 * offers them to a top or bottom tracker, while a separate item holds the group's totals. A flush
 * then reads the tracker's ranking together with those totals, and the tests check what arrives at
 * the socket, what the monitors were called with and what was logged. Totals need a bucket of
 * their own before anything is sent.
 */
#include "engine/metering/TopTrackerFlushers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/metering/BucketChainFlushers.h"
#include "engine/metering/TopTracker.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/metering/tests/support/PubSink.h"
#include "engine/metering/tests/support/RecordingMonitor.h"

namespace {

const std::string kGuid = "{00AA77BB-0063-11A5-8380-FEBDBABBDBEA}";
using TopperList = std::vector<std::pair<std::string, int64_t>>;

// Meters 0 to 3 of one type; level 0 of one second (closed values equal the updates), level 1 of 300 s,
// level 2 of 4 s.
class TopFlush : public ::testing::Test {
 protected:
  void SetUpPolicy(uint32_t type) {
    g_strProbeID = "probe-top";
    // The rate test runs this once per case, so the policy is cleared and the totals item is built
    // anew; nothing metered under the previous meter type carries over.
    policy.Clear();
    for (int m = 0; m < 4; ++m) policy.SetType(m, static_cast<int>(type));
    policy.AddLevel(1, -1, "TRFS");
    policy.AddLevel(300, -1, "DUMMY");
    policy.AddLevel(4, 1, "3SEC");
    totals = std::make_unique<CXCounterItem>(policy, "SYS:GROUP_TOTALS");
  }

  // An item with `value` in meter `meter` at t, offered to the tracker after its open bucket is closed, as
  // the group's topper flush does.
  CXCounterItem* Offer(CXTopTracker& tracker, const char* key, long value, int meter = 0, long t = 10) {
    auto& item = items.emplace_back(std::make_unique<CXCounterItem>(policy, key));
    Put(*item, meter, value, t);
    // The ranking uses closed buckets, and this flusher closes the open one without sending it.
    // Offered with its bucket still open, the item would score 0 and not be held.
    CBucketChainFlusherNULL closer(&policy, tracker.level);
    item->FlushInterval(&closer, key);
    tracker.Consider(policy, item.get());
    return item.get();
  }
  void Total(long value, int meter = 0, long t = 10) { Put(*totals, meter, value, t); }
  // A delta rate's first bucket is 0: it gets a base a second earlier, so its bucket at t + 1 holds value.
  void Put(CXCounterItem& item, int meter, long value, long t) {
    // For a value of 30 at t = 10 the meter reads 1000 at 9 and 1030 at 10, so the bucket ending
    // at 11 holds the difference, 30.
    if (policy.types[meter] == VT_DELTA_RATE_COUNTER) {
      long base = 1000;
      item.Update(policy, &meter, &base, 1, timeval{t - 1, 0});
      value += base;
    }
    item.Update(policy, &meter, &value, 1, timeval{t, 0});
  }

  // The totals travel in the same kind of message as the keys, so they appear in this list too, as
  // its last entry.
  TopperList Toppers(const std::vector<FLUSHER::Message>& msgs) {
    TopperList out;
    for (const auto& m : msgs)
      if (m.command() == FLUSHER::Message::CGTOP_FLUSH) out.emplace_back(m.cgtop_flush().key(), m.cgtop_flush().value());
    return out;
  }

  int HubFlush(CXTopTracker& tracker) {
    CXTopTrackerFlusherZMQ flusher(sink.socket(), kGuid, "External Hosts", policy, monitors);
    return tracker.Flush(&flusher, totals.get());
  }

  CBucketChainPolicy policy;
  std::unique_ptr<CXCounterItem> totals;
  std::vector<std::unique_ptr<CXCounterItem>> items;
  veltor::test::FlushSink sink;
  CGMonitorList monitors;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(TopFlush, RateTotalsArePulledUpToTheReportedSum) {
  struct Case {
    uint32_t type;
    std::vector<long> keys;
    long total;
    long sent;
    bool warned;
  };
  // A rate total of 100 below a sum of 60 + 50 is raised to 110 with a warning, but an excess of
  // one, 60 + 41, is let through unchanged. For a delta rate the sum of 50 is sent in place of 100
  // without a warning, and a gauge's total stays as metered even when the keys add up to more.
  for (const Case& c : std::vector<Case>{{VT_RATE_COUNTER, {60, 50}, 100, 110, true},
                                         {VT_RATE_COUNTER, {60, 41}, 100, 100, false},
                                         {VT_DELTA_RATE_COUNTER, {30, 20}, 100, 50, false},
                                         {VT_GAUGE, {60, 50}, 100, 100, false}}) {
    SCOPED_TRACE(c.type);
    veltor::test::TempDir dir;
    veltor::test::LogCapture log(dir / "log");
    SetUpPolicy(c.type);
    CXTopTracker tracker(0, 0, 5, static_cast<int>(c.type));
    Offer(tracker, "A", c.keys[0]);
    Offer(tracker, "B", c.keys[1]);
    Total(c.total);
    EXPECT_EQ(HubFlush(tracker), 1);
    const auto msgs = sink.Collect();
    // 24 opens the frame and 26 closes it; the three 25 are A, B and the totals.
    ASSERT_EQ(veltor::test::Commands(msgs), (std::vector<int>{24, 25, 25, 25, 26}));
    EXPECT_EQ(msgs[0].begin_cgtop_flush().guid(), kGuid);
    EXPECT_EQ(msgs[0].begin_cgtop_flush().meter(), 0);
    EXPECT_EQ(msgs[0].begin_cgtop_flush().name(), "External Hosts");
    // An update at 10 falls in the one-second bucket from 10 to 11, and buckets are stamped with
    // their end.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(msgs[i].cgtop_flush().timestamp(), 11);
    EXPECT_EQ(msgs[4].end_cgtop_flush().guid(), kGuid);
    EXPECT_EQ(msgs[4].end_cgtop_flush().name(), "External Hosts");
    EXPECT_EQ(Toppers(msgs), (TopperList{{"A", c.keys[0]}, {"B", c.keys[1]}, {"SYS:GROUP_TOTALS", c.sent}}));
    EXPECT_EQ(log.Has("Statistics Error in TT: tot=100  cumu=110 ts_track= 11 table-meter=0"), c.warned);
    EXPECT_EQ(log.Has("Pulling up SYSTOTAL based on SUM(items) to 110 from 100"), c.warned);
    // The items were built for this case's policy, which the next round rewrites, so they are
    // dropped first.
    items.clear();
  }
}

TEST_F(TopFlush, ReportsAtMostMaxItemsAndNothingWithoutATotal) {
  SetUpPolicy(VT_GAUGE);
  CXTopTracker few(0, 0, 10, VT_GAUGE);
  for (long v : {4, 3, 2, 1}) Offer(few, ("k" + std::to_string(v)).c_str(), v);
  CXTopTracker nothing(0, 0, 10, VT_GAUGE);
  Offer(nothing, "x", 5);
  auto m = std::make_unique<veltor::test::RecordingMonitor>(&calls, "m");
  monitors.Add(std::move(m));
  // One key is held, yet neither a frame nor a monitor callback comes out, because totals without
  // a bucket stop the flush before its first message.
  HubFlush(nothing);  // the totals item has no bucket at all
  EXPECT_TRUE(sink.Collect().empty());
  EXPECT_TRUE(calls.empty());

  Total(10);
  HubFlush(few);
  // The four keys are within the limit of ten, so they go out in descending order, followed by the
  // totals.
  EXPECT_EQ(Toppers(sink.Collect()), (TopperList{{"k4", 4}, {"k3", 3}, {"k2", 2}, {"k1", 1}, {"SYS:GROUP_TOTALS", 10}}));
}

TEST_F(TopFlush, MonitorsFilterKeysAndSeeEveryOne) {
  SetUpPolicy(VT_GAUGE);
  auto refusing = std::make_unique<veltor::test::RecordingMonitor>(&calls, "r");
  // Refusing at the start does not silence this monitor: it still gets its filter, key and end
  // calls below, as does the other one, and the frame is still sent.
  refusing->beginTopper = false;
  refusing->topperFilter = false;
  monitors.Add(std::move(refusing));
  auto plain = std::make_unique<veltor::test::RecordingMonitor>(&calls, "p");
  plain->topperFilter = false;
  monitors.Add(std::move(plain));
  CXBottomTracker bottom(0, 3, 2, VT_GAUGE);
  Offer(bottom, "A", 7, 3);
  Offer(bottom, "B", 5, 3);
  Total(12, 3);
  HubFlush(bottom);
  const auto msgs = sink.Collect();
  // Both filters refuse the keys: only the totals go, but every callback still runs.
  EXPECT_EQ(veltor::test::Commands(msgs), (std::vector<int>{24, 25, 26}));
  // A bottom list is reported under its meter plus 128, so meter 3 becomes 131 and cannot be
  // confused with the top list of the same meter.
  EXPECT_EQ(msgs[0].begin_cgtop_flush().meter(), 131);
  EXPECT_EQ(Toppers(msgs), (TopperList{{"SYS:GROUP_TOTALS", 12}}));
  // For each key the filters of both monitors run before either is shown the key. The totals are
  // not put to the filters, which is why they pass. B comes before A because a bottom tracker
  // ranks the smallest first.
  EXPECT_EQ(calls, (std::vector<std::string>{"r:begintop 11 131", "p:begintop 11 131", "r:topfilter B 5",
                                             "p:topfilter B 5", "r:top B 5", "p:top B 5", "r:topfilter A 7",
                                             "p:topfilter A 7", "r:top A 7", "p:top A 7", "r:top SYS:GROUP_TOTALS 12",
                                             "p:top SYS:GROUP_TOTALS 12", "r:endtop 131", "p:endtop 131"}));
}

TEST_F(TopFlush, LivePublication) {
  SetUpPolicy(VT_GAUGE);
  veltor::test::PubSink pub;
  veltor::test::PubGroup group;
  group.PubContext = pub.context();
  CXTopTrackerFlusherZPubSub flusher(&policy, kGuid, &group);

  CXTopTracker top(2, 0, 5, VT_GAUGE);
  // Level 2 has four-second buckets, so an update at 117 falls in the one from 116 to 120 and is
  // published with the stamp 120.
  Offer(top, "A", 100, 0, 117);
  Offer(top, "B", 50, 0, 117);
  // The flush reports 1 even when there is nothing to publish, so the return value does not tell
  // whether a message went out.
  EXPECT_EQ(top.Flush(&flusher, totals.get()), 1);  // no total yet: nothing published
  EXPECT_TRUE(pub.Empty());
  Total(150, 0, 117);
  EXPECT_EQ(top.Flush(&flusher, totals.get()), 1);
  // Ahead of the bar stand the bucket's end, the level and the meter.
  EXPECT_EQ(pub.Next(), "PUBLISH /stab/cg/" + kGuid + "/0 120,2,0|A=100,B=50,SYS:GROUP_TOTALS=150");

  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  CXBottomTracker bottom(2, 3, 5, VT_GAUGE);
  Offer(bottom, "C", 80, 3, 117);
  Offer(bottom, "D", 90, 3, 117);
  Total(100, 3, 117);
  EXPECT_EQ(bottom.Flush(&flusher, totals.get()), 1);
  // Live text gives the bottom list its plain meter 3, not 131. The keys add up to 170 against a
  // total of 100, but here the mismatch is only logged and the total goes out as metered.
  EXPECT_EQ(pub.Next(), "PUBLISH /stab/cg/" + kGuid + "/3 120,2,3|C=80,D=90,SYS:GROUP_TOTALS=100");
  EXPECT_TRUE(log.Has("PUBSUB: Statistics Mismatch in TT: tot=100  cumu=170 ts_track= 120 meter=3"));
}
