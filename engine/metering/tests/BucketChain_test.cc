#include "engine/metering/BucketChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/metering/BucketChainFlusher.h"
#include "engine/metering/CounterItem.h"

namespace {

timeval At(long sec) { return timeval{sec, 0}; }

// One level of `seconds` with `keep`, the given meter types.
CBucketChainPolicy Policy(std::vector<uint32_t> types, int seconds = 60, int keep = -1) {
  CBucketChainPolicy p;
  p.Clear();
  for (size_t i = 0; i < types.size(); ++i) p.SetType(static_cast<int>(i), static_cast<int>(types[i]));
  p.AddLevel(seconds, keep, "TRFS");
  return p;
}

void Put(CBucketChain& chain, const CBucketChainPolicy& p, long t, int meter, long value) {
  chain.Update(p, &meter, &value, 1, At(t));
}

// Closed values of meter `m` at level 0, oldest first.
std::vector<long> Closed(const CBucketChain& chain, int m, int level = 0) {
  long out[64];
  timeval times[64];
  const long n = chain.CopyMeterSeries(level, m, 64, out, times);
  return std::vector<long>(out, out + n);
}

std::vector<int> ClosedTimes(const CBucketChain& chain, int level = 0) {
  long out[64];
  timeval times[64];
  const long n = chain.CopyMeterSeries(level, 0, 64, out, times);
  std::vector<int> t;
  for (long i = 0; i < n; ++i) t.push_back(static_cast<int>(times[i].tv_sec));
  return t;
}

// Records the buckets a flush hands over.
class RecordingFlusher : public IBucketChainFlusher {
 public:
  using IBucketChainFlusher::IBucketChainFlusher;
  int FlushChain(CBucket* first, const char* key) override {
    ++calls;
    lastKey = key;
    for (CBucket* b = first; b; b = b->next) times.push_back(b->time);
    return 7;
  }
  int calls = 0;
  std::string lastKey;
  std::vector<int> times;
};

}  // namespace

// Unsigned seconds: a period past 2^31 (2038) follows the one before it, and the last period of the 32-bit
// seconds ends at their end (2106) instead of wrapping to 1970, and holds their last second: updates there
// close nothing, so the flush hands over one bucket of that end, whichever updates came (the hub keeps one
// bucket per key and flush).
TEST(BucketChain, PeriodsFollowTheUnsignedSecondsToTheirEnd) {
  const auto p = Policy({VT_COUNTER});
  CBucketChain chain(p);
  RecordingFlusher flusher(&p, 0);
  Put(chain, p, 2147483600, 0, 1);
  Put(chain, p, 2147483650, 0, 2);
  EXPECT_EQ(chain.FirstPendingTime(0), 2147483640u);  // closed: the one before 2^31 came first
  Put(chain, p, 4294967290, 0, 4);
  Put(chain, p, 4294967295, 0, 8);
  Put(chain, p, 4294967295, 0, 16);
  EXPECT_EQ(chain.CurrentBucketTime(), 4294967295u);
  EXPECT_EQ(Closed(chain, 0), (std::vector<long>{1, 2}));
  EXPECT_EQ(chain.FlushInterval(&flusher, "k"), 7);
  long values[8];
  timeval times[8];
  const long n = chain.CopyMeterSeries(0, 0, 8, values, times);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::vector<long>(values, values + n), (std::vector<long>{1, 2, 28}));
  EXPECT_EQ(times[0].tv_sec, 2147483640);
  EXPECT_EQ(times[1].tv_sec, 2147483700);
  EXPECT_EQ(times[2].tv_sec, 4294967295);
}

TEST(BucketChain, UpdateAtThePeriodEndClosesTheBucketBeforeAdding) {
  const auto p = Policy({VT_COUNTER});
  CBucketChain chain(p);
  Put(chain, p, 119, 0, 4);
  EXPECT_EQ(chain.FirstPendingTime(0), 120);  // open period ends at 120
  EXPECT_TRUE(Closed(chain, 0).empty());
  Put(chain, p, 120, 0, 6);
  EXPECT_EQ(Closed(chain, 0), std::vector<long>{4});
  EXPECT_EQ(ClosedTimes(chain), std::vector<int>{120});
  EXPECT_EQ(chain.LiveValues()[0], 10);
  EXPECT_EQ(chain.CurrentBucketTime(), 120);
  // The period holding 120 ends at 180; a gap of several periods closes into one bucket.
  Put(chain, p, 500, 0, 1);
  EXPECT_EQ(Closed(chain, 0), (std::vector<long>{4, 6}));
  EXPECT_EQ(ClosedTimes(chain), (std::vector<int>{120, 180}));
}

// Each row: meter type, updates as (time, value), expected closed values at level 0 (60 s), live value.
struct TypeCase {
  const char* name;
  uint32_t type;
  std::vector<std::pair<long, long>> updates;
  std::vector<long> closed;
  long live;
};

TEST(BucketChain, UpdateAndCloseRulesOfEveryMeterType) {
  const std::vector<TypeCase> cases = {
      {"counter", VT_COUNTER, {{10, 5}, {20, 7}, {70, 3}, {130, 0}}, {12, 3}, 15},
      // A sum past the 64-bit range stays at its end: wrapped, it reached the hub negative.
      {"counter held at the top", VT_COUNTER, {{10, INT64_MAX - 5}, {20, 100}, {70, 1}}, {INT64_MAX}, INT64_MAX},
      {"rate", VT_RATE_COUNTER, {{10, 90}, {70, 0}}, {2}, 90},
      {"rate rounds half away from zero", VT_RATE_COUNTER, {{10, 30}, {70, -30}, {130, 0}}, {1, -1}, 0},
      {"other code as rate", 77, {{10, 150}, {70, 0}}, {3}, 150},
      {"gauge", VT_GAUGE, {{10, 5}, {20, 9}, {70, 4}, {130, 0}}, {9, 4}, 0},
      {"running", VT_RUNNING_COUNTER, {{10, 5}, {70, 1}, {130, 0}}, {5, 6}, 6},
      {"average over the item's life", VT_AVERAGE, {{10, 10}, {20, 20}, {70, 30}, {130, 0}}, {15, 20}, 60},
      {"max", VT_MAX, {{10, 5}, {20, 9}, {30, 2}, {70, 1}}, {9}, 9},
      {"min skips zero live", VT_MIN, {{10, 0}, {20, 7}, {30, 5}, {70, 0}, {80, 9}, {130, 0}}, {5, 9}, 0},
      {"delta rate", VT_DELTA_RATE_COUNTER, {{10, 1000}, {70, 1600}, {130, 1600}}, {0, 10}, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = Policy({c.type});
    CBucketChain chain(p);
    for (auto [t, v] : c.updates) Put(chain, p, t, 0, v);
    EXPECT_EQ(Closed(chain, 0), c.closed);
    EXPECT_EQ(chain.LiveValues()[0], c.live);
  }
}

TEST(BucketChain, AverageOfLargeSamplesKeepsItsCount) {
  // Samples near 2^32 used to carry out of the packed sum into the count.
  const auto p = Policy({VT_AVERAGE, VT_AVERAGE});
  CBucketChain chain(p);
  const long big = 4000000000L;
  for (int i = 0; i < 4; ++i) Put(chain, p, 10 + i, 0, big);
  Put(chain, p, 70, 1, 0);
  EXPECT_EQ(Closed(chain, 0), std::vector<long>{big});
  EXPECT_EQ(Closed(chain, 1), std::vector<long>{0});  // a meter no update named closes with 0
}

TEST(BucketChain, KeepLimitTrimsAsTheLevelSays) {
  for (auto [keep, expected] : std::vector<std::pair<int, std::vector<long>>>{
           {1, {5}}, {3, {1, 2, 5}}, {-1, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(keep);
    const auto p = Policy({VT_GAUGE}, 60, keep);
    CBucketChain chain(p);
    for (long i = 1; i <= 5; ++i) Put(chain, p, 60 * i - 30, 0, i);
    Put(chain, p, 400, 0, 0);
    EXPECT_EQ(Closed(chain, 0), expected);
    EXPECT_EQ(chain.LastClosedValue(0, 0), expected.back());
    // Closes after a trim go on from the trimmed end.
    Put(chain, p, 410, 0, 6);
    Put(chain, p, 500, 0, 0);
    expected.push_back(6);
    if (keep > 0 && expected.size() > static_cast<size_t>(keep)) expected.erase(expected.end() - 2);
    EXPECT_EQ(Closed(chain, 0), expected);
    EXPECT_EQ(chain.LastClosedValue(0, 0), 6);
  }
}

TEST(BucketChain, FlushIntervalClosesEarlyAndHandsOverTheClosedBuckets) {
  const auto p = Policy({VT_RATE_COUNTER});
  CBucketChain chain(p);
  RecordingFlusher flusher(&p, 0);
  EXPECT_EQ(chain.FlushInterval(&flusher, "k"), 0);  // idle level: nothing called
  EXPECT_EQ(flusher.calls, 0);

  Put(chain, p, 10, 0, 90);
  EXPECT_EQ(chain.FlushInterval(&flusher, "k"), 7);
  EXPECT_EQ(flusher.times, std::vector<int>{60});  // the partial bucket carries its period's end
  EXPECT_EQ(Closed(chain, 0), std::vector<long>{2});  // and divides by the full length
  // No open bucket, closed buckets still there: handed over again until the level is reset.
  EXPECT_EQ(chain.FlushInterval(&flusher, "k"), 7);
  EXPECT_EQ(flusher.calls, 2);
  chain.ResetInterval(p, 0);
  EXPECT_TRUE(chain.IsIntervalIdle(0));
  EXPECT_EQ(chain.FlushInterval(&flusher, "k"), 0);
  EXPECT_EQ(flusher.calls, 2);
  // After the reset the snapshot is the live total, so the next period counts afresh.
  Put(chain, p, 70, 0, 60);
  chain.FlushInterval(&flusher, "k");
  EXPECT_EQ(Closed(chain, 0), std::vector<long>{1});
}

TEST(BucketChain, ReadersOfAnEmptyLevelAndIgnoredMeters) {
  auto p = Policy(std::vector<uint32_t>(12, VT_COUNTER));
  CBucketChain chain(p);
  long value = -1;
  uint32_t time = 1;
  EXPECT_FALSE(chain.LastClosed(0, 0, &value, &time));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(chain.LastClosedValue(0, 0), 0);
  EXPECT_EQ(chain.LastClosedTime(0), 0);
  EXPECT_EQ(chain.FirstPendingTime(0), 0);
  EXPECT_EQ(chain.ActivityState(p), 0);

  Put(chain, p, 33, 40, 5);  // meter 40 of 12: ignored, but the time moves
  EXPECT_EQ(chain.CurrentBucketTime(), 33);
  for (int m = 0; m < 12; ++m) EXPECT_EQ(chain.LiveValues()[m], 0);
  chain.SetOrAddMeter(p, 12, 5);
  chain.SetOrAddMeter(p, -1, 5);
  EXPECT_EQ(chain.ActivityState(p), 2);  // a period is open

  Put(chain, p, 100, 3, 8);
  EXPECT_TRUE(chain.LastClosed(0, 3, &value, &time));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(time, 60);
  EXPECT_EQ(chain.LastClosedValue(0, 99), 0);
}

// A rate's closed value is the difference over the bucket length in doubles, rounded half away from zero,
// for every difference: at and around halves, both signs, at and past 2^52 (where the integers stop), at
// the ends of the range, and for lengths of 1 s to a day.
TEST(BucketChain, RateRoundsAsTheDoubleQuotientDoesForEveryDifference) {
  std::mt19937_64 rng(104);
  const int64_t e52 = int64_t{1} << 52;
  std::vector<int64_t> diffs = {0, 1, -1, 29, 30, 31, -29, -30, -31, 89, 90, 91, e52 - 1, e52, e52 + 1, -e52 + 1,
                                -e52, -e52 - 1, INT64_MAX, INT64_MIN + 1, (int64_t{1} << 53) + 7};
  for (int i = 0; i < 2000; ++i) diffs.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  for (int seconds : {1, 2, 3, 7, 60, 61, 300, 86400}) {
    const auto p = Policy({VT_RATE_COUNTER}, seconds);
    for (int64_t d : diffs) {
      for (int64_t step : {-seconds / 2, 0, seconds / 2}) {
        int64_t near;
        if (__builtin_add_overflow(d, step, &near)) continue;  // past an end of the range
        CBucketChain chain(p);
        Put(chain, p, 1, 0, static_cast<long>(near));
        Put(chain, p, seconds + 1, 0, 0);
        const auto expected = static_cast<long>(std::round(static_cast<double>(near) / seconds));
        ASSERT_EQ(Closed(chain, 0), std::vector<long>{expected}) << near << " over " << seconds << " s";
      }
    }
  }
}

// A level reset keeps its first bucket's block for the next close, which must start from nothing of it:
// the next periods close with their own values and times, once each, also after a reset of an idle level.
TEST(BucketChain, ClosesAfterAResetCarryOnlyTheirOwnPeriods) {
  const auto p = Policy({VT_COUNTER, VT_GAUGE});
  CBucketChain chain(p);
  const int meters[2] = {0, 1};
  for (long period = 0; period < 5; ++period) {
    const long values[2] = {period + 1, 10 * period};
    for (long t = 1; t < 4; ++t) chain.Update(p, meters, values, 2, At(60 * period + t));
    chain.Update(p, meters, values, 2, At(60 * period + 61));  // closes the period
    EXPECT_EQ(Closed(chain, 0), (std::vector<long>{3 * (period + 1)}));
    EXPECT_EQ(Closed(chain, 1), (std::vector<long>{10 * period}));
    EXPECT_EQ(ClosedTimes(chain), (std::vector<int>{static_cast<int>(60 * period + 60)}));
    chain.ResetInterval(p, 0);
    chain.ResetInterval(p, 0);  // a second reset of the same level changes nothing
    EXPECT_TRUE(Closed(chain, 0).empty());
    EXPECT_TRUE(chain.IsIntervalIdle(0));
  }
}

// Meters of many types in one chain close each by its own rule, whatever runs of one rule they stand in: the
// same closed values as a chain of that meter alone.
TEST(BucketChain, MixedMetersCloseAsEachAlone) {
  const std::vector<uint32_t> types = {VT_COUNTER, VT_COUNTER, VT_GAUGE, VT_RATE_COUNTER, VT_RATE_COUNTER,
                                       VT_AVERAGE, VT_COUNTER, VT_DELTA_RATE_COUNTER, VT_MAX, 77, VT_MIN,
                                       VT_RUNNING_COUNTER, VT_GAUGE};
  const auto all = Policy(types);
  CBucketChain mixed(all);
  std::vector<CBucketChainPolicy> alone;
  std::vector<std::unique_ptr<CBucketChain>> chains;
  for (uint32_t t : types) {
    alone.push_back(Policy({t}));
    chains.push_back(std::make_unique<CBucketChain>(alone.back()));
  }
  std::mt19937 rng(9);
  for (long t = 1; t < 400; t += 1 + static_cast<long>(rng() % 20)) {
    for (size_t m = 0; m < types.size(); ++m) {
      const long v = static_cast<long>(rng() % 5000);
      Put(mixed, all, t, static_cast<int>(m), v);
      Put(*chains[m], alone[m], t, 0, v);
    }
  }
  for (size_t m = 0; m < types.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Closed(mixed, static_cast<int>(m)), Closed(*chains[m], 0));
  }
}

TEST(BucketChain, SetOrAddAndActivity) {
  const auto p = Policy({VT_GAUGE, VT_COUNTER, VT_RUNNING_COUNTER});
  CBucketChain chain(p);
  chain.SetOrAddMeter(p, 0, 5);
  chain.SetOrAddMeter(p, 0, 3);
  chain.SetOrAddMeter(p, 1, 5);
  chain.SetOrAddMeter(p, 1, 3);
  EXPECT_EQ(chain.LiveValues()[0], 3);
  EXPECT_EQ(chain.LiveValues()[1], 8);
  EXPECT_EQ(chain.ActivityState(p), 0);
  chain.SetOrAddMeter(p, 2, 1);
  EXPECT_EQ(chain.ActivityState(p), 1);
}

// One counter over three levels of 60 s, 300 s and 4 s.
static void ThreeLevels(CBucketChainPolicy& p) {
  p.Clear();
  p.SetType(0, VT_COUNTER);
  p.AddLevel(60, -1, "TRFS");
  p.AddLevel(300, -1, "DUMMY");
  p.AddLevel(4, 1, "3SEC");
}

TEST(BucketChain, LevelsCloseIndependently) {
  CBucketChainPolicy p;
  ThreeLevels(p);
  CBucketChain chain(p);
  for (long t = 0; t < 600; t += 2) Put(chain, p, t + 1, 0, 1);
  EXPECT_EQ(Closed(chain, 0).size(), 9u);
  EXPECT_EQ(Closed(chain, 0, 1), std::vector<long>{150});
  EXPECT_EQ(Closed(chain, 0, 2), std::vector<long>{2});  // keep 1: only the newest
  EXPECT_EQ(chain.LastClosedTime(2), 596);
}

TEST(BucketChainPolicy, LevelsBelowOneSecondAreRefused) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  CBucketChainPolicy p;
  p.Clear();
  p.SetType(5, VT_MAX);
  EXPECT_EQ(p.meterCount, 6);
  p.SetType(2, VT_GAUGE);
  EXPECT_EQ(p.meterCount, 6);
  p.AddLevel(999 / 1000, -1, "TRFS");
  p.AddLevel(60, -1, "DUMMY");
  p.AddLevel(4, 1, "A-LONGER-NAME");
  EXPECT_EQ(std::string(p.levels[2].name, 8), "A-LONGER");
  EXPECT_EQ(p.FirstInvalidLevel(), 0);
  EXPECT_FALSE(p.CheckLevels("Hosts"));
  EXPECT_TRUE(log.Has("[CGLOAD] counter group Hosts: level 0 \"TRFS\" has a bucket length of 0 s"));
  p.levels[0].seconds = 1;
  EXPECT_TRUE(p.CheckLevels("Hosts"));
}

TEST(CXCounterItem, CloneCopiesTheChainExactly) {
  // A short key is kept in the item, a long one beside it.
  for (const std::string key : {"0A.01.02.03", "2001:0db8:0000:0000:0000:0000:0000:0001_2001:0db8:0000:0000:0000:0000:0000:0002"}) {
  SCOPED_TRACE(key);
  CBucketChainPolicy p;
  p.Clear();
  p.SetType(0, VT_COUNTER);
  p.SetType(1, VT_AVERAGE);
  p.AddLevel(10, -1, "TRFS");
  p.AddLevel(30, 2, "DUMMY");
  CXCounterItem item(p, key.c_str());
  std::mt19937 rng(7);
  for (long t = 1; t < 200; t += 1 + rng() % 7) {
    const int meters[2] = {0, 1};
    const long values[2] = {static_cast<long>(rng() % 1000), static_cast<long>(rng() % 1000)};
    item.Update(p, meters, values, 2, At(t));
  }
  item.AddCardinalitySet(0, 5);
  std::unique_ptr<CXCounterItem> copy(item.Clone());
  EXPECT_STREQ(copy->Key(), key.c_str());
  EXPECT_EQ(copy->KeyLength(), key.size());
  EXPECT_EQ(copy->Cardinality(), nullptr);
  EXPECT_EQ(copy->towardHead, nullptr);
  for (int level = 0; level < 2; ++level)
    for (int m = 0; m < 2; ++m) EXPECT_EQ(Closed(*copy, m, level), Closed(item, m, level));
  // The copy goes on exactly as the original does, averages included.
  const int meters[2] = {0, 1};
  const long values[2] = {4, 4};
  item.Update(p, meters, values, 2, At(400));
  copy->Update(p, meters, values, 2, At(400));
  for (int level = 0; level < 2; ++level)
    for (int m = 0; m < 2; ++m) EXPECT_EQ(Closed(*copy, m, level), Closed(item, m, level));
  EXPECT_EQ(copy->MemSize(), 73u + key.size() + 1);
  }
}

TEST(CXCounterItem, DebugDumpPrintsEveryBucket) {
  const auto p = Policy({VT_COUNTER, VT_GAUGE});
  CXCounterItem item(p, "k1");
  const int meters[2] = {0, 1};
  const long values[2] = {3, 9};
  item.Update(p, meters, values, 2, At(50));
  item.Update(p, meters, values, 2, At(70));
  testing::internal::CaptureStdout();
  item.DebugDump();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Key = k1\n"
            "runn          70 :          6          9 \n"
            "hea0         120 :          3          9 \n"
            "chai          60 :          3          9 \n");
}

TEST(CBucket, SessionItemsInitAccumulateAndFree) {
  const auto p = Policy({VT_COUNTER, VT_AVERAGE});
  CBucket live;
  live.Init(p);
  CBucket head;
  head.Init(p);
  head.time = 60;
  const int meters[3] = {0, 1, 9};
  const long values[3] = {2, 10, 1};
  live.Accumulate(p, meters, values, 3, At(20));
  live.Accumulate(p, meters, values, 3, At(30));
  EXPECT_EQ(live.time, 30);
  EXPECT_EQ(live.values[0], 4);
  head.Close(p, 60, -1, live.values);
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->values[0], 4);
  EXPECT_EQ(head.next->values[1], 10);
  EXPECT_EQ(head.next->time, 60);
  EXPECT_EQ(head.time, 0);
  CBucketChain::FreeBuckets(&live);
  CBucketChain::FreeBuckets(&head);
  EXPECT_EQ(head.next, nullptr);
}

// A flush's early close and a reset leave a level without an open period, even inside the period an earlier
// update opened: the next update opens it again and its value closes with it.
TEST(BucketChain, UpdatesAfterAFlushOrResetOpenTheirLevelAgain) {
  CBucketChainPolicy p;
  ThreeLevels(p);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    CBucketChain chain(p);
    RecordingFlusher flusher(&p, 2);
    Put(chain, p, 1, 0, 5);
    chain.FlushInterval(&flusher, "k");
    if (reset) chain.ResetInterval(p, 2);
    Put(chain, p, 2, 0, 7);  // inside the period that the update at 1 opened until 4
    Put(chain, p, 5, 0, 11);
    EXPECT_EQ(Closed(chain, 0, 2), std::vector<long>{7});
    EXPECT_EQ(chain.LastClosedTime(2), 4);
    EXPECT_EQ(chain.FirstPendingTime(0), 60);
  }
}

// A key's item and its group's totals take one update together: each chain ends as its own updates leave it,
// for every meter type, with flushes and resets between, and for chains of different shapes.
TEST(BucketChain, UpdatePairLeavesEachChainAsItsOwnUpdates) {
  const std::vector<uint32_t> types = {VT_COUNTER, VT_RATE_COUNTER, VT_GAUGE, VT_AVERAGE, VT_MAX, VT_MIN,
                                       VT_RUNNING_COUNTER, VT_DELTA_RATE_COUNTER, VT_COUNTER};
  CBucketChainPolicy p;
  p.Clear();
  for (size_t i = 0; i < types.size(); ++i) p.SetType(static_cast<int>(i), static_cast<int>(types[i]));
  p.AddLevel(60, -1, "TRFS");
  p.AddLevel(300, -1, "DUMMY");
  p.AddLevel(4, 1, "3SEC");
  CBucketChainPolicy fewer = p;
  fewer.meterCount = 4;  // a chain made while the policy had fewer meters
  fewer.averageMask = 0;
  for (const CBucketChainPolicy* second : {&p, &fewer}) {
    CBucketChain a(p), b(*second), refA(p), refB(*second);
    RecordingFlusher flusher(&p, 0);
    std::mt19937 rng(21);
    long t = 100;
    for (int step = 0; step < 3000; ++step) {
      t += static_cast<long>(rng() % 7) - 1;  // now and then a second back
      int meters[3];
      long values[3];
      for (int i = 0; i < 3; ++i) {
        meters[i] = static_cast<int>(rng() % (types.size() + 1)) - (i == 2 ? 1 : 0);  // some outside
        values[i] = static_cast<long>(rng() % 100000);
      }
      CBucketChain::UpdatePair(p, a, b, meters, values, 3, At(t));
      refA.Update(p, meters, values, 3, At(t));
      refB.Update(p, meters, values, 3, At(t));
      if (step % 97 == 0) {
        for (CBucketChain* c : {&a, &b, &refA, &refB}) c->FlushInterval(&flusher, "k");
        for (CBucketChain* c : {&a, &b, &refA, &refB}) c->ResetInterval(p, 0);
      }
    }
    for (int level = 0; level < 3; ++level)
      for (int m = 0; m < static_cast<int>(types.size()); ++m) {
        SCOPED_TRACE(testing::Message() << "level " << level << " meter " << m);
        EXPECT_EQ(Closed(a, m, level), Closed(refA, m, level));
        EXPECT_EQ(Closed(b, m, level), Closed(refB, m, level));
      }
    for (int level = 0; level < 3; ++level) {
      EXPECT_EQ(ClosedTimes(a, level), ClosedTimes(refA, level));
      EXPECT_EQ(ClosedTimes(b, level), ClosedTimes(refB, level));
      EXPECT_EQ(a.FirstPendingTime(level), refA.FirstPendingTime(level));
      EXPECT_EQ(b.FirstPendingTime(level), refB.FirstPendingTime(level));
    }
    EXPECT_EQ(std::vector<int64_t>(a.LiveValues(), a.LiveValues() + 2 * types.size()),
              std::vector<int64_t>(refA.LiveValues(), refA.LiveValues() + 2 * types.size()));
    EXPECT_EQ(std::vector<int64_t>(b.LiveValues(), b.LiveValues() + b.MeterCount()),
              std::vector<int64_t>(refB.LiveValues(), refB.LiveValues() + refB.MeterCount()));
    EXPECT_EQ(a.CurrentBucketTime(), t);
    EXPECT_EQ(b.CurrentBucketTime(), t);
  }
}
