#pragma once
// What a top tracker hands itself to at a topper flush; apart from the flushers (TopTrackerFlushers.h), so
// that the tracker and its flushers do not include each other.

class CXCounterItem;
class CXTopTracker;

class ITopTrackerFlusher {
 public:
  virtual ~ITopTrackerFlusher() = default;
  virtual int flush(CXTopTracker* tracker, CXCounterItem* totals) = 0;
};
