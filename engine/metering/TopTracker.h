#pragma once
// The top (or bottom) keys of one meter at one level, for one topper flush of a counter group. The group
// offers its recently updated items one by one; the tracker keeps copies of the candidates (so the group may
// change or evict its items meanwhile), compacting to the N best whenever it holds 2N, then sorts them and
// hands itself to a top-tracker flusher. One thread, one flush.

#include <cstdint>
#include <vector>

#include "engine/metering/CounterItem.h"

class ITopTrackerFlusher;

class CXTopTracker {
 public:
  CXTopTracker(int level, int meter, int maxItems, int meterType);
  // Deletes every copy held.
  virtual ~CXTopTracker();
  CXTopTracker(const CXTopTracker&) = delete;
  CXTopTracker& operator=(const CXTopTracker&) = delete;

  // The meter as the hub names the list: the meter index here, + 128 for a bottom tracker.
  virtual int TableMeter() const { return meter; }
  // The ranking score: the meter's value in the item's newest closed bucket of the level (0 without one).
  virtual long Score(const CXCounterItem* item) const { return item->LastClosedValue(level, meter); }

  // Offers one item: a score of 0, or one not above the threshold set by the last compaction, is ignored;
  // otherwise a copy is kept (compacting first when 2 x maxItems copies are held).
  void Consider(const CBucketChainPolicy&, CXCounterItem* item) { Offer(item, Score(item)); }
  // The same with the score already read (a group's topper flush reads an item's newest closed values once
  // for all its trackers).
  void Offer(CXCounterItem* item, long score) {
    if (score == 0) return;
    if (m_threshold != 0 && score <= m_threshold) return;
    Keep(item, score);
  }
  // Sort, then flusher->flush(this, totals).
  int Flush(ITopTrackerFlusher* flusher, CXCounterItem* totals);
  // Rank order: descending score; equal scores in no fixed order.
  void Sort();
  size_t Size() const { return m_items.size(); }
  // Null for an index not below Size().
  CXCounterItem* Item(size_t index) const { return index < m_items.size() ? m_items[index].item : nullptr; }
  // The last item's score, 0 when empty.
  long LastScore() const { return m_items.empty() ? 0 : m_items.back().score; }

  const int level;
  const int meter;
  const int64_t maxItems;
  const int meterType;

 private:
  void Keep(CXCounterItem* item, long score);
  void Compact();

  struct Candidate {
    long score;  // Score() of the copy, taken once when it is offered
    CXCounterItem* item;
  };
  long m_threshold = 0;
  std::vector<Candidate> m_items;
};

class CXBottomTracker final : public CXTopTracker {
 public:
  using CXTopTracker::CXTopTracker;
  int TableMeter() const override { return meter + 128; }
  long Score(const CXCounterItem* item) const override { return -item->LastClosedValue(level, meter); }
};
