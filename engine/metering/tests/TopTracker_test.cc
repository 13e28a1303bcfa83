/*
 * Checks how the top and bottom trackers rank counter items by their newest closed bucket. A
 * fixture makes items with a known closed value, the tests offer them through Consider, and a
 * collecting flusher reads back the order the tracker holds when flushed. Trackers may hold more
 * than they report, so the checks separate the held list from its reported head.
 */
#include "engine/metering/TopTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/metering/TopTrackerFlusher.h"

namespace {

// One level of 60 s, meters of VT_GAUGE; items whose newest closed level-0 bucket holds the given value.
struct Fixture {
  Fixture() {
    policy.Clear();
    policy.SetType(0, VT_GAUGE);
    policy.SetType(1, VT_GAUGE);
    policy.AddLevel(60, -1, "TRFS");
  }
  CXCounterItem* Item(long value, int meter = 0) {
    auto item = std::make_unique<CXCounterItem>(policy, ("key" + std::to_string(items.size())).c_str());
    item->Update(policy, &meter, &value, 1, timeval{10, 0});
    // An update with no meters at 70 adds nothing but moves time past 60, which closes the bucket
    // from 0 to 60 with the value in it.
    item->Update(policy, &meter, &value, 0, timeval{70, 0});  // closes the first bucket
    items.push_back(std::move(item));
    return items.back().get();
  }
  CBucketChainPolicy policy;
  std::vector<std::unique_ptr<CXCounterItem>> items;
};

// Hands the ranked items over for inspection.
class CollectingFlusher : public ITopTrackerFlusher {
 public:
  int flush(CXTopTracker* tracker, CXCounterItem*) override {
    for (size_t i = 0; i < tracker->Size(); ++i) scores.push_back(tracker->Item(i)->LastClosedValue(0, tracker->meter));
    // Every held item is recorded above, but only the first maxItems count as reported; with five
    // held and a limit of two this is 2.
    reported = std::min<size_t>(tracker->Size(), static_cast<size_t>(tracker->maxItems));
    return 1;
  }
  std::vector<long> scores;
  size_t reported = 0;
};

}  // namespace

TEST(CXTopTracker, ThresholdAndCompaction) {
  Fixture f;
  CXTopTracker top(0, 0, 2, VT_GAUGE);
  for (long v : {5, 0, 7, 3, 9, 1, 2}) top.Consider(f.policy, f.Item(v));
  CollectingFlusher out;
  top.Flush(&out, nullptr);
  // Zero is never held. The final 2 comes when five items are already held and is turned away
  // although 1 stays; that does not matter to the result, as only 9 and 7 are reported.
  EXPECT_EQ(out.scores, (std::vector<long>{9, 7, 5, 3, 1}));
  EXPECT_EQ(out.reported, 2u);
  EXPECT_EQ(top.TableMeter(), 0);
  EXPECT_EQ(top.Item(top.Size()), nullptr);
  // The tracker holds copies: the originals may go.
  f.items.clear();
  EXPECT_EQ(top.LastScore(), 1);
}

TEST(CXBottomTracker, ReversedRanking) {
  Fixture f;
  CXBottomTracker bottom(0, 1, 2, VT_GAUGE);
  for (long v : {4, 6, 2, 8}) bottom.Consider(f.policy, f.Item(v, 1));
  CXCounterItem* noClosed = f.items.emplace_back(std::make_unique<CXCounterItem>(f.policy, "idle")).get();
  bottom.Consider(f.policy, noClosed);  // scores 0: never held
  CollectingFlusher out;
  bottom.Flush(&out, nullptr);
  ASSERT_GE(out.scores.size(), 2u);
  // Only the first two places are compared, since what is held beyond the limit is not part of the
  // report.
  EXPECT_EQ(std::vector<long>(out.scores.begin(), out.scores.begin() + 2), (std::vector<long>{2, 4}));
  // Bottom lists add 128 to the meter, here 128 + 1.
  EXPECT_EQ(bottom.TableMeter(), 129);
}

// The reported head of the list equals a brute-force sort of the offered values, for random values and sizes.
TEST(CXTopTracker, ReportsWhatABruteForceSortReports) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    const int maxItems = 1 + static_cast<int>(rng() % 20);
    const int offered = static_cast<int>(rng() % 300);
    Fixture f;
    CXTopTracker top(0, 0, maxItems, VT_GAUGE);
    CXBottomTracker bottom(0, 0, maxItems, VT_GAUGE);
    std::vector<long> values;
    for (int i = 0; i < offered; ++i) {
      // The range is -100 to 99, so 300 offers bring negatives, repeated values and zeros; zeros
      // are taken out of the expected list below because the trackers do not hold them.
      const long v = static_cast<long>(rng() % 200) - 100;
      values.push_back(v);
      CXCounterItem* item = f.Item(v);
      top.Consider(f.policy, item);
      bottom.Consider(f.policy, item);
    }
    std::vector<long> nonzero;
    for (long v : values)
      if (v != 0) nonzero.push_back(v);
    auto expectHead = [&](CXTopTracker& tracker, bool descending) {
      std::vector<long> sorted = nonzero;
      if (descending)
        std::sort(sorted.rbegin(), sorted.rend());
      else
        std::sort(sorted.begin(), sorted.end());
      sorted.resize(std::min<size_t>(sorted.size(), static_cast<size_t>(maxItems)));
      CollectingFlusher out;
      tracker.Flush(&out, nullptr);
      out.scores.resize(out.reported);
      EXPECT_EQ(out.scores, sorted) << "round " << round << " max " << maxItems;
      // The spare room that lets a tracker put off its sorting is bounded: with a limit of 20 it
      // may hold at most 41 items.
      EXPECT_LE(tracker.Size(), static_cast<size_t>(2 * maxItems + 1));
    };
    expectHead(top, true);
    expectHead(bottom, false);
  }
}
