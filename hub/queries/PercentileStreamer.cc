/*
 * Keeps a sorted list of tuples, each standing for g values up to v, with delta as the slack in
 * its rank. Insert adds a tuple and regularly has Compress fold neighbours together; Quantile adds
 * up g until the rank fits.
 */
#include "hub/queries/PercentileStreamer.h"

#include <algorithm>
#include <cmath>

void CPercentileStreamer::Insert(int64_t value) {
  if (m_n % kPeriod == 0) Compress();
  const double x = static_cast<double>(value);
  const auto at = std::lower_bound(m_tuples.begin(), m_tuples.end(), x,
                                   [](const Tuple& t, double v) { return t.v < v; });
  // A new smallest or largest value has an exact rank, so delta stays 0. Inside the list, at 20
  // values, it is floor(4) - 1 = 3.
  int32_t delta = 0;
  if (m_n > kPeriod && at != m_tuples.begin() && at != m_tuples.end())
    delta = static_cast<int32_t>(std::floor(2 * kEpsilon * m_n)) - 1;
  m_tuples.insert(at, Tuple{x, 1, delta});
  ++m_n;
}

int32_t CPercentileStreamer::Band(const std::vector<int32_t>& bands, int32_t delta) const {
  // A delta is at most p - 1 when it is read; the clamp only guards the table.
  return bands[static_cast<size_t>(std::clamp<int32_t>(delta, 0, static_cast<int32_t>(bands.size()) - 1))];
}

void CPercentileStreamer::Compress() {
  if (m_tuples.empty()) return;
  const int32_t p = static_cast<int32_t>(2 * kEpsilon * m_n);
  std::vector<int32_t> bands(static_cast<size_t>(p) + 1, 0);
  bands[0] = 999999;
  bands[static_cast<size_t>(p)] = 0;
  // For p = 4 the bands of delta 0 to 4 become 999999, 2, 2, 1, 0.
  for (int32_t alpha = 1; p > 0 && std::ceil(std::log2(p)) >= alpha; ++alpha) {
    const int32_t twoA = 1 << alpha;
    const int32_t twoA1 = 1 << (alpha - 1);
    const int32_t lo = std::max(0, p - twoA - (p % twoA));
    const int32_t hi = p - twoA1 - (p % twoA1);
    for (int32_t d = lo + 1; d <= hi; ++d) bands[static_cast<size_t>(d)] = alpha;
  }
  // Runs from right to left and stops before index 0, so the smallest value is never merged away.
  for (int64_t i = static_cast<int64_t>(m_tuples.size()) - 2; i >= 1;) {
    const Tuple& ti = m_tuples[static_cast<size_t>(i)];
    const Tuple& next = m_tuples[static_cast<size_t>(i + 1)];
    const int32_t band = Band(bands, ti.delta);
    if (band <= Band(bands, next.delta)) {
      int64_t gStar = ti.g;
      int64_t j = i - 1;  // the run is j+1 .. i-1
      while (j >= 1 && Band(bands, m_tuples[static_cast<size_t>(j)].delta) < band) {
        gStar += m_tuples[static_cast<size_t>(j)].g;
        --j;
      }
      if (gStar + next.g + next.delta < p) {
        // Built before the erase, which invalidates the references ti and next.
        const Tuple merged{next.v, static_cast<int32_t>(gStar + next.g), next.delta};
        m_tuples.erase(m_tuples.begin() + (j + 1), m_tuples.begin() + (i + 1));
        m_tuples[static_cast<size_t>(j + 1)] = merged;
        i = j;
        continue;
      }
    }
    --i;
  }
}

int64_t CPercentileStreamer::Quantile(int64_t p) const {
  // For p = 50 and 20 values the rank is 10 and the bound 2.
  const int64_t rank = static_cast<int64_t>(std::ceil(static_cast<double>(p) / 100.0 * m_n));
  const double bound = kEpsilon * m_n;
  int64_t rmin = 0;
  for (const Tuple& t : m_tuples) {
    rmin += t.g;
    if (static_cast<double>(rank - rmin) <= bound && static_cast<double>(rmin + t.delta - rank) <= bound)
      return static_cast<int64_t>(t.v);
  }
  return 0;
}
