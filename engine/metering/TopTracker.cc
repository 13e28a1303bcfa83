/*
 * Keeps copies of the best-scoring items and hands them, sorted, to a flusher. Keep grows the
 * list, Compact cuts it and sets the threshold that Offer tests against.
 */
#include "engine/metering/TopTracker.h"

#include <algorithm>

#include "engine/metering/TopTrackerFlusher.h"

CXTopTracker::CXTopTracker(int level_, int meter_, int maxItems_, int meterType_)
    : level(level_), meter(meter_), maxItems(maxItems_), meterType(meterType_) {}

CXTopTracker::~CXTopTracker() {
  for (const Candidate& c : m_items) delete c.item;
}

void CXTopTracker::Keep(CXCounterItem* item, long score) {
  if (static_cast<int64_t>(m_items.size()) >= 2 * maxItems) Compact();
  // Grows the list before cloning, so a failed allocation cannot leak the new copy.
  m_items.reserve(m_items.size() + 1);
  m_items.push_back({score, item->Clone()});
}

void CXTopTracker::Compact() {
  m_threshold = 0;
  Sort();
  m_threshold = LastScore();
  // With maxItems 10, the call at 20 copies only sorts and takes the 20th score as threshold; the
  // one at 21 deletes all but the best 10.
  if (static_cast<int64_t>(m_items.size()) > 2 * maxItems) {
    const size_t keep = static_cast<size_t>(std::max<int64_t>(maxItems, 0));
    for (size_t i = keep; i < m_items.size(); ++i) delete m_items[i].item;
    m_items.resize(keep);
    m_threshold = LastScore();
  }
}

void CXTopTracker::Sort() {
  std::sort(m_items.begin(), m_items.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

int CXTopTracker::Flush(ITopTrackerFlusher* flusher, CXCounterItem* totals) {
  Sort();
  return flusher->flush(this, totals);
}
