// The percentile estimator against an exact sort of the same samples: the answer's rank lies within
// epsilon * n of the asked rank.

#include "hub/queries/PercentileStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// True when some position of `value` in the sorted samples lies within epsilon * n of rank r (1-based).
bool WithinBound(const std::vector<int64_t>& sorted, int64_t value, int64_t p) {
  const double n = static_cast<double>(sorted.size());
  // The ceiling keeps the rank at 1 or more for every percentile from 1 up. With 7 samples, p = 50
  // gives 3.5 and so rank 4, and p = 1 gives 0.07 and so rank 1.
  const double rank = std::ceil(static_cast<double>(p) / 100.0 * n);
  const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), value);
  // An answer that is not one of the samples fails, however close it is.
  if (lo == hi) return false;
  // Equal samples fill a run of ranks. In 1, 2, 2, 5 the value 2 has lo at index 1 and hi at index
  // 3, so its ranks run from 2 to 3.
  const double first = static_cast<double>(lo - sorted.begin()) + 1;
  const double last = static_cast<double>(hi - sorted.begin());
  const double bound = CPercentileStreamer::kEpsilon * n;
  return first - bound <= rank && rank <= last + bound;
}

TEST(PercentileStreamer, AnswersLieWithinTheRankBoundOfAnExactSort) {
  // The fixed seed repeats the same samples in every run. The cases share this generator, so their
  // order affects what each one draws.
  std::mt19937_64 random(42);
  struct Case {
    const char* name;
    size_t count;
    std::function<int64_t(size_t)> sample;
  };
  std::uniform_int_distribution<int64_t> wide(-1'000'000, 1'000'000);
  std::exponential_distribution<double> skewed(0.001);
  const std::vector<Case> cases = {
      {"ascending", 1000, [](size_t i) { return static_cast<int64_t>(i); }},
      {"descending", 1000, [](size_t i) { return static_cast<int64_t>(5000 - i); }},
      {"uniform", 5000, [&](size_t) { return wide(random); }},
      {"skewed", 5000, [&](size_t) { return static_cast<int64_t>(skewed(random)); }},
      {"few distinct", 2000, [&](size_t) { return wide(random) % 4; }},
      {"small", 7, [](size_t i) { return static_cast<int64_t>((i * 5) % 7); }},
  };
  for (const Case& c : cases) {
    CPercentileStreamer streamer;
    std::vector<int64_t> samples;
    for (size_t i = 0; i < c.count; ++i) {
      samples.push_back(c.sample(i));
      streamer.Insert(samples.back());
    }
    std::sort(samples.begin(), samples.end());
    for (int64_t p : {1, 5, 25, 50, 75, 90, 95, 99, 100})
      EXPECT_TRUE(WithinBound(samples, streamer.Quantile(p), p)) << c.name << " p=" << p << " got "
                                                                  << streamer.Quantile(p);
    EXPECT_EQ(streamer.Count(), static_cast<int32_t>(c.count));
    // The limit shows that the estimator does not simply keep every sample. It cannot apply to the
    // small case, where 7 / 10 is 0.
    if (c.count >= 1000) {
      EXPECT_LT(streamer.TupleCount(), c.count / 10) << c.name;
    }
  }
}

TEST(PercentileStreamer, SmallStreamsAreExact) {
  CPercentileStreamer one;
  one.Insert(42);
  for (int64_t p : {1, 50, 100}) EXPECT_EQ(one.Quantile(p), 42);

  CPercentileStreamer five;
  for (int64_t v : {4, 1, 5, 3, 2}) five.Insert(v);
  // The rank is 0.5 * 5 = 2.5, rounded up to 3, and the third smallest is 3. For 20 the rank is
  // exactly 1, the smallest.
  EXPECT_EQ(five.Quantile(50), 3);
  EXPECT_EQ(five.Quantile(100), 5);
  EXPECT_EQ(five.Quantile(20), 1);

  EXPECT_EQ(CPercentileStreamer().Quantile(50), 0);  // nothing inserted
}

}  // namespace
