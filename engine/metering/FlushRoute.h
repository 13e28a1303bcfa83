#pragma once
// A counter group's flush routes: each names a level of the group's policy, when it is next due and what
// to do with the level's buckets when it is (flag bits below). A new route is zero but for level and flags.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Route flags. A route does each job whose bits are all set.
inline constexpr uint32_t kRouteGlobalFlush = 0x1000;  // handled by the scheduled global flush when due
inline constexpr uint32_t kRouteRealTime = 0x2000;     // handled after updates when due (while not suspended)
inline constexpr uint32_t kRouteSuspended = 0x4000;
inline constexpr uint32_t kRouteHubBuckets = 0x11;     // CBucketChainFlusherZMQ
inline constexpr uint32_t kRouteCloseBuckets = 0x41;   // CBucketChainFlusherNULL
inline constexpr uint32_t kRouteHubToppers = 0x12;     // CXTopTrackerFlusherZMQ
inline constexpr uint32_t kRouteLiveToppers = 0x22;    // CXTopTrackerFlusherZPubSub
inline constexpr uint32_t kRouteLiveBuckets = 0x24;    // CBucketChainFlusherZPubSub
inline constexpr uint32_t kRouteAlertFeed = 0x08;      // threshold-crossing alerts of the level

struct SFlushRoute {
  static constexpr int kMeters = 32;

  int32_t level = 0;
  uint32_t flags = 0;
  uint32_t dueSecs = 0;  // with dueUsecs 0: not scheduled yet
  int32_t dueUsecs = 0;
  int32_t topCounts[kMeters] = {};
  int32_t bottomCounts[kMeters] = {};

  bool Has(uint32_t bits) const { return (flags & bits) == bits; }
  bool IsScheduled() const { return dueSecs != 0 || dueUsecs != 0; }
  // Due at the end of the `seconds`-long period that holds now: seconds * (now / seconds + 1), at most the
  // end of the 32-bit seconds. A length below one second cannot be scheduled: logged at ERROR, the route is
  // left as it was, false.
  bool SetNextDue(const timeval& now, int seconds);
  // The due time has been reached (due seconds before now's, or equal with due microseconds <= now's).
  bool IsDue(const timeval& now) const;
};

// The routes of one group, in the order added. Index and meter arguments outside the table throw
// std::out_of_range.
class CFlushRoutes {
 public:
  void Add(int level, uint32_t flags);
  void SetTopBottom(size_t route, int meter, int top, int bottom);
  void SetFlags(size_t route, uint32_t bits);
  void ClearFlags(size_t route, uint32_t bits);

  size_t size() const { return m_routes.size(); }
  SFlushRoute& operator[](size_t i) { return m_routes[i]; }
  const SFlushRoute& operator[](size_t i) const { return m_routes[i]; }
  std::vector<SFlushRoute>::iterator begin() { return m_routes.begin(); }
  std::vector<SFlushRoute>::iterator end() { return m_routes.end(); }

 private:
  SFlushRoute& At(size_t route);

  std::vector<SFlushRoute> m_routes;
};
