#pragma once
// A Greenwald-Khanna quantile summary of a stream of integer values (epsilon 0.1, compressed every 5
// inserts), so that a percentile over a long series costs a few tuples rather than the series. A value's
// rank in the answer lies within epsilon * n of the asked rank. Plain value type, no I/O, one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

class CPercentileStreamer {
 public:
  void Insert(int64_t value);
  // Merges tuples whose bands allow it; Insert calls it every kPeriod values.
  void Compress();
  // The estimated value at percentile p (1 or more); 0 when no tuple lies within the error bound, or when
  // nothing was inserted.
  int64_t Quantile(int64_t p) const;

  int32_t Count() const { return m_n; }
  size_t TupleCount() const { return m_tuples.size(); }

  static constexpr double kEpsilon = 0.1;
  static constexpr int32_t kPeriod = 5;

 private:
  struct Tuple {
    double v;
    int32_t g;
    int32_t delta;
  };
  int32_t Band(const std::vector<int32_t>& bands, int32_t delta) const;

  int32_t m_n = 0;
  std::vector<Tuple> m_tuples;  // sorted by v
};
