// When the registry lets a left slice be flagged: the layers of the slice's instance that may still write it
// (and those with no flush yet, or that ended in it) hold it back, those that are past it or have been quiet
// for a whole window do not.

#include "hub/flushd/SliceMarks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace veltor::test {
namespace {

using Marks = std::vector<CSliceMarks::Mark>;
constexpr int64_t kWindow = 3600;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  CSliceMarks::Clock Fn() {
    return [this] { return now; };
  }
};

// Layer A leaves S0 (due 100) for S1 at stamp 110; layer B stands as the case says.
TEST(SliceMarks, OnlyALayerThatMayStillWriteTheSliceHoldsItBack) {
  const struct Case {
    const char* what;
    std::string instance, dir;  // no instance: B has had no engine flush
    int64_t ts;
    bool ended;
    int64_t quietSeconds;
    bool held;
  } cases[] = {
      {"in the slice", "0", "S0", 50, false, 0, true},
      {"a slice behind", "0", "S-1", 5, false, 0, true},
      {"in the slice with a later stamp (no new slice could be made)", "0", "S0", 150, false, 0, true},
      {"quiet for less than a window", "0", "S0", 50, false, kWindow - 1, true},
      {"quiet for a window", "0", "S0", 50, false, kWindow, false},
      {"ended in the slice", "0", "S0", 50, true, 0, true},
      {"ended in the slice, a window ago", "0", "S0", 50, true, kWindow, false},
      {"ended a slice behind", "0", "S-1", 5, true, 0, false},
      {"past the slice", "0", "S1", 150, false, 0, false},
      {"of another instance", "1", "T0", 50, false, 0, false},
      {"without a flush yet", "", "", 0, false, kWindow - 1, true},
      {"without a flush for a window", "", "", 0, false, kWindow, false},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    CSliceMarks marks(clock.Fn());
    const uint64_t a = marks.Join(kWindow), b = marks.Join(kWindow);
    EXPECT_EQ(marks.Flushed(a, "0", "S0", 40, kWindow, nullptr), Marks{}) << c.what;
    if (!c.instance.empty()) {
      EXPECT_EQ(marks.Flushed(b, c.instance, c.dir, c.ts, kWindow, nullptr), Marks{}) << c.what;
    }
    if (c.ended) {
      EXPECT_EQ(marks.Ended(b), Marks{}) << c.what;
    }
    clock.now += std::chrono::seconds(c.quietSeconds);
    const CSliceMarks::Left left{"S0", 100};
    const Marks expected = c.held ? Marks{} : Marks{{"S0", 110}};
    EXPECT_EQ(marks.Flushed(a, "0", "S1", 110, kWindow, &left), expected) << c.what;
  }
}

// The lagging layer flags each slice as it leaves it, with its own stamp when it is the later leaver; a slice
// left by going back to an earlier one (late data) is held by the layer that will come back to it.
TEST(SliceMarks, TheLastLayerOutFlagsEachSliceOnce) {
  FakeClock clock;
  CSliceMarks marks(clock.Fn());
  const uint64_t a = marks.Join(kWindow), b = marks.Join(kWindow);
  const CSliceMarks::Left s0{"S0", 100}, s1{"S1", 200}, s2{"S2", 300};
  EXPECT_EQ(marks.Flushed(a, "0", "S0", 10, kWindow, nullptr), Marks{});
  EXPECT_EQ(marks.Flushed(b, "0", "S0", 10, kWindow, nullptr), Marks{});
  EXPECT_EQ(marks.Flushed(a, "0", "S1", 110, kWindow, &s0), Marks{});
  EXPECT_EQ(marks.Flushed(a, "0", "S2", 210, kWindow, &s1), Marks{});
  EXPECT_EQ(marks.Flushed(b, "0", "S0", 20, kWindow, nullptr), Marks{});
  EXPECT_EQ(marks.Flushed(b, "0", "S1", 105, kWindow, &s0), (Marks{{"S0", 110}}));
  EXPECT_EQ(marks.Flushed(b, "0", "S2", 220, kWindow, &s1), (Marks{{"S1", 220}}));
  EXPECT_EQ(marks.Flushed(b, "0", "S1", 150, kWindow, &s2), Marks{}) << "late data: b comes back to S2";
  EXPECT_EQ(marks.Flushed(b, "0", "S2", 230, kWindow, &s1), (Marks{{"S1", 230}}));
  EXPECT_EQ(marks.Ended(a), Marks{});
  EXPECT_EQ(marks.Ended(b), Marks{}) << "both ended in S2, to go on there";
}

}  // namespace
}  // namespace veltor::test
