/*
 * Decides when a slice that was left may be flagged, from two lists under one mutex: the last
 * known position of each layer and the slices still waiting. Flushed and Ended update these lists
 * and then call Sweep, which removes and returns the waiting slices that no layer holds.
 */
#include "hub/flushd/SliceMarks.h"

#include <algorithm>
#include <limits>

uint64_t CSliceMarks::Join(int64_t windowSeconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_layers.push_back({++m_ids, {}, {}, std::numeric_limits<int64_t>::min(), windowSeconds, m_clock()});
  return m_ids;
}

std::vector<CSliceMarks::Mark> CSliceMarks::Flushed(uint64_t layer, const std::string& instance,
                                                    const std::string& currentDir, int64_t ts, int64_t windowSeconds,
                                                    const Left* left) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find_if(m_layers.begin(), m_layers.end(), [layer](const Layer& l) { return l.id == layer; });
  const Layer position{layer, instance, currentDir, ts, windowSeconds, m_clock()};
  // A layer that Ended had erased is entered again under its old id.
  if (it == m_layers.end())
    m_layers.push_back(position);
  else
    *it = position;
  if (left != nullptr) {
    auto p = std::find_if(m_pending.begin(), m_pending.end(), [left](const Pending& q) { return q.dir == left->dir; });
    // Layers leaving the same slice share one entry, which keeps the latest stamp: 3600 and then
    // 3605 give 3605.
    if (p == m_pending.end())
      m_pending.push_back({instance, left->dir, left->due, ts});
    else
      p->nextFlushTs = std::max(p->nextFlushTs, ts);
  }
  return Sweep();
}

std::vector<CSliceMarks::Mark> CSliceMarks::Ended(uint64_t layer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find_if(m_layers.begin(), m_layers.end(), [layer](const Layer& l) { return l.id == layer; });
  // A layer that never flushed holds the slices of all instances, so it must go at once.
  if (it != m_layers.end() && it->instance.empty()) {
    m_layers.erase(it);
  } else if (it != m_layers.end()) {
    // Past every slice but the one it ended in, which the probe goes on with when it comes back.
    it->ts = std::numeric_limits<int64_t>::max();
  }
  return Sweep();
}

// The caller must hold m_mutex, which cannot be locked twice by one thread.
std::vector<CSliceMarks::Mark> CSliceMarks::Sweep() {
  const auto now = m_clock();
  std::vector<Mark> marks;
  auto held = [&](const Pending& p) {
    return std::any_of(m_layers.begin(), m_layers.end(), [&](const Layer& l) {
      const bool quiet = now - l.seen >= std::chrono::seconds(l.windowSeconds);
      // With a due time of 3600, a layer already in another slice still holds this one at stamp
      // 3590 but not at 3600.
      return !quiet && (l.instance.empty() || l.instance == p.instance) && (l.currentDir == p.dir || l.ts < p.due);
    });
  };
  for (auto p = m_pending.begin(); p != m_pending.end();) {
    if (held(*p)) {
      ++p;
      continue;
    }
    marks.push_back({p->dir, p->nextFlushTs});
    p = m_pending.erase(p);
  }
  return marks;
}

CSliceMarks& SliceMarks() {
  static CSliceMarks marks;
  return marks;
}
