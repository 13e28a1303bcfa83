// The counter group's flush: routes, buckets, toppers, live publication, pruning, eviction, metrics, key
// updates, new keys, threshold alerts and edges.

#include <re2/re2.h>

#include <algorithm>
#include <exception>
#include <cstring>

#include "common/KeyTexts.h"
#include "common/ScopedTimeLog.h"
#include "common/Utf8Text.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/BucketChainFlushers.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/FlusherEnvelope.h"
#include "engine/metering/TopTracker.h"
#include "engine/metering/TopTrackerFlushers.h"
#include "engine/metering/TrafDBOwner.h"

using namespace veltor::metering;

namespace {

// Right-aligns the name to 20 places between brackets, so "Hosts" gets 15 spaces before it. A name
// too long for the 64-byte buffer is cut at 63 characters and loses its closing bracket.
std::string Padded(const std::string& name) {
  char buf[64];
  snprintf(buf, sizeof buf, "[%20s]", name.c_str());
  return buf;
}

// The recency walks of a flush visit nearly every item, and each item and its chain block is a cache miss:
// items lie where they were allocated, in no order the list follows. While one item is worked on, the next
// one's chain block and the item after it are loaded; the list gives no address further ahead. Always inlined,
// as the compiler drops the calls of a function that only prefetches.
[[gnu::always_inline]] inline void PrefetchAhead(const CXCounterItem* item) {
  const CXCounterItem* next = item->towardTail;
  if (next == nullptr) return;
  next->PrefetchBlock();
  const char* after = reinterpret_cast<const char*>(next->towardTail);
  if (after == nullptr) return;
  static_assert(sizeof(CXCounterItem) <= 192, "an item spans at most four cache lines");
  __builtin_prefetch(after);
  __builtin_prefetch(after + 64);
  __builtin_prefetch(after + 128);
  // An item need not start on a cache-line boundary, so 192 bytes can touch a fourth line; loading
  // the item's last byte covers that one.
  __builtin_prefetch(after + sizeof(CXCounterItem) - 1);
}

}  // namespace

// Runs the due routes first, then posts metrics, prunes, and sends key updates, new keys, alerts
// and edges. The order matters: the metrics read counters and pending lists that later steps
// clear, the prune may free items the routes still had to send, and the key updates add edges that
// must be in the table before it is flushed.
bool CXCounterGroup::GlobalFlush(const timeval& flushTime) {
  ++FlushCount;
  m_stats[kMasterSize] = AllItems.size();
  CScopedTimeLog timer(Owner->EngineNumber(), "CG-Glob-Flush", "%s[%lld][%s]", Padded(Name).c_str(),
                       static_cast<long long>(FlushCount), CVeltTime(flushTime).to_s().c_str());
  if (FlushCount == 1 && Owner->EngineNumber() == 0) {
    LoadPendingKeyUpdates();
    FlushKeyUpdates();
  }
  LuaMonitors.ForEach([](ICGMonitor& m) { m.DrainAsyncResponses(); });
  // Without totals there are no routes to run, but labels and attributes may already be waiting,
  // so they are sent before the early return. Edges added by that stay in the table until a later
  // flush gets past this point.
  if (GroupTotals == nullptr) {
    if (!PendingKeyUpdates.empty() || !PendingKeyAttributes.empty()) FlushKeyUpdates();
    if (!IsEqualIID(Guid, kRunStatsGroup)) return true;
  }

  std::vector<int> levels;
  bool ran = false;
  // The flush that ends the run (the end of an import) sends the open topper period too: the topper interval
  // is longer than a flush slice, and no later flush would send what it counted.
  const bool lastFlush = Owner->FinalFlush();
  // Routes are judged by the flush's due time: after a gap in the input, a topper period that ended in it is
  // sent now, under its own end, rather than by the first flush after the gap.
  const timeval due = Owner->FlushDueTime(flushTime);
  m_alertRouteFed = nullptr;
  for (size_t i = 0; i < FlushRoutes.size(); ++i) {
    SFlushRoute& r = FlushRoutes[i];
    const int seconds = LevelSeconds(r.level);
    const bool sendNow = lastFlush && r.Has(kRouteHubToppers);
    if (!r.IsScheduled()) {
      if (GroupTotals == nullptr) {
        r.SetNextDue(due, seconds);
        continue;
      }
      // The first schedule comes from the data: with a due time of 1000, a first pending time of
      // 940 becomes the route's own due time, while 1060, or 0 for nothing pending, puts the route
      // off to the next period.
      const uint32_t t = GroupTotals->FirstPendingTime(r.level);
      if (t == 0 || t > due.tv_sec) {
        r.SetNextDue(due, seconds);
        if (!sendNow) continue;
      } else {
        r.dueSecs = t;
        r.dueUsecs = 0;
      }
    }
    // A suspended route sends nothing, yet its level still joins the reset below, without a due
    // test, so its closed buckets are let go even though nobody flushed them.
    if (r.Has(kRouteSuspended)) {
      levels.push_back(r.level);
      continue;
    }
    // The final flush overrides the due test for hub toppers but not the global-flush flag: a
    // route without that flag does not run here.
    if (!r.Has(kRouteGlobalFlush) || !(sendNow || r.IsDue(due))) continue;
    RunRoute(i, flushTime);
    levels.push_back(r.level);
    r.SetNextDue(due, seconds);
    ran = true;
  }

  PostGroupMetrics(flushTime);
  if (SliceUpdates > 0 && ran) {
    const long long u = static_cast<long long>(SliceUpdates);
    timer.Note(" (u=%lld,caches %%=%lld/%lld/%lld)", u, static_cast<long long>(SliceHits) * 100 / u, 0LL,
               static_cast<long long>(SliceNewKeys) * 100 / u);
  }
  // Cleared only now because PostGroupMetrics and the cache note above read them; the next flush
  // counts from zero.
  SliceUpdates = SliceNewKeys = SliceHits = 0;
  FlushBucketsMicros = FlushBucketsLive = 0;

  // After the final flush nothing is flushed again: the group's teardown frees the buckets and items that
  // a prune would free here, in one walk instead of two.
  if (!levels.empty() && !lastFlush) {
    // A level of several routes is reset once.
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    BktPruneLive(levels, flushTime);
    // The prune walks the recency list, and the totals are kept outside it, so their interval is
    // reset separately for the same levels.
    if (GroupTotals != nullptr)
      for (int l : levels) GroupTotals->ResetInterval(m_policy, l);
  }
  if (!PendingKeyUpdates.empty() || !PendingKeyAttributes.empty()) FlushKeyUpdates();
  if (SliceKeys->size() > 0) FlushBloomK();
  // With 600 seconds, a flush at 1200030 has remainder 30 and clears the filter, while one at
  // 1200090 has remainder 90 and does not. Keys seen before the clear can then be reported as new
  // again. It follows FlushBloomK so that the collected list is sent first.
  if (EnableSliceKeys && flushTime.tv_sec % BloomResetSecs <= 59) {
    VELTLOG(DEBUG) << "[CGBLOOMK]Counter Group " << Name << " reset bloomfilter  INKEYS t=" << flushTime.tv_sec
                   << " e=" << flushTime.tv_sec % BloomResetSecs;
    SliceKeys->ClearFilter();
  }
  // Must follow the routes, as their alert feed is what gives the alerts this flush's readings to
  // judge.
  FlushTCAAlerts(flushTime);
  Edges->Flush(Owner->FlushSocket(), flushTime, Name);
  // Edges are gathered per flush interval, so a fresh table replaces the one just sent; a
  // reference taken from EdgesTable() does not survive this line.
  Edges = std::make_unique<CEdgeTable>(Owner->HomeNetworks(), Owner->ConfigFile());
  if (JunkRuns > 0) {
    VELTLOG(DEBUG) << "[BulkJunkToLoW] [" << Name << "] aggregate " << " ops=" << JunkRuns << " keys=" << JunkKeys
                   << " elapsedus=" << JunkMicros;
    JunkRuns = JunkKeys = JunkMicros = 0;
  }
  if (m_evicteesDropped > 0) {
    VELTLOG(WARN) << "[BulkJunkToLoW] [" << Name << "] " << m_evicteesDropped
                  << " evicted keys lost buckets not yet flushed (more evictions than the high-water mark between flushes)";
    m_evicteesDropped = 0;
  }
  return true;
}

// One route may carry several flags, and they are served in a fixed order: hub buckets, closing,
// toppers, alerts. The caller sets the next due time after this returns, so a send that throws
// leaves the route due.
void CXCounterGroup::RunRoute(size_t route, const timeval& flushTime) {
  SFlushRoute& r = FlushRoutes[route];
  if (r.Has(kRouteHubBuckets)) {
    // The threshold alerts of the level read each key while this pass has its buckets in cache; a second
    // walk over every key would fetch them all again.
    const SFlushRoute* alerts = DueAlertRoute(route, flushTime);
    if (alerts != nullptr) PlanAlertFeed();
    {
      CBucketChainFlusherZMQ flusher(Owner->FlushSocket(), flushTime, GuidText, Name, m_policy, r.level, CardinalityBits,
                                     LuaMonitors);
      FlushBuckets(&flusher, flushTime, true, alerts != nullptr);
      flusher.Finish();
    }
    // Set after the pass has finished, so that a pass that threw does not mark the alerts as fed.
    // The later alert route compares its own address with this pointer and then skips its walk.
    m_alertRouteFed = alerts;
    if (FeedbackTarget != nullptr) PostFlushFeedback(flushTime);
  }
  if (r.Has(kRouteCloseBuckets)) {
    CBucketChainFlusherNULL flusher(&m_policy, r.level);
    // The null flusher closes buckets without sending them, so evicted items are left alone here;
    // flushing them would free them before the hub had their buckets.
    FlushBuckets(&flusher, flushTime, false);
  }
  if (r.Has(kRouteHubToppers)) {
    CXTopTrackerFlusherZMQ flusher(Owner->FlushSocket(), GuidText, Name, m_policy, LuaMonitors);
    FlushToppers(&flusher, r);
    CrossKeyBalance.Clear();
  }
  if (r.Has(kRouteAlertFeed)) {
    if (m_alertRouteFed != &r && !ItemTCAs.empty()) {
      PlanAlertFeed();
      AllItems.ForEach([&](CXCounterItem* item) { FeedItemTCAs(item, r.level); });
    }
    m_alertRouteFed = nullptr;
    // A key named outright in an alert is judged even when the group holds no item for it: it gets
    // a single reading of 0, so the alert sees that its traffic has stopped.
    for (auto& [id, tca] : ItemTCAs)
      for (const std::string& key : tca->ExplicitKeys())
        if (FindItem(key) == nullptr) {
          const long zero = 0;
          tca->Evaluate(key.c_str(), &zero, 1);
        }
  }
}

// Walks the recency list from its head and stops at the first item idle at this level. That relies
// on updates moving an item to the head, so whatever follows an idle item has been quiet at least
// as long. Evictees come after the live items, and the totals last.
void CXCounterGroup::FlushBuckets(IBucketChainFlusher* flusher, const timeval& flushTime, bool flushEvictees,
                                  bool feedAlerts) {
  CScopedTimeLog timer(Owner->EngineNumber(), "FlushBuckets", "%s", Padded(Name).c_str());
  const int l = flusher->Level();
  // Counted afresh in each pass, so the statistic shows the items of the latest pass and not a
  // running sum.
  m_stats[kFlushed] = 0;
  m_stats[kLoadFactor] = static_cast<uint64_t>(AllItems.size() * 100 / AllItems.capacity());
  uint64_t live = 0;
  // The cardinality step has to come before the flush, for its figures to go out with the
  // interval, and the drop after it. Live and evicted items share this sequence.
  auto flushItem = [&](CXCounterItem* item) {
    item->ApplyCardinality(m_policy);
    item->FlushInterval(flusher, item->Key());
    item->DropCardinality();
  };
  for (CXCounterItem* item = MruHead; item != nullptr && !item->IsIntervalIdle(l); item = item->towardTail) {
    PrefetchAhead(item);
    // Asked before the item is flushed and only for items active in the interval; a nonzero answer
    // from the key set is what makes a key new to the monitors.
    if (EnableSliceKeys && SliceKeys->Add(item->Key(), item->KeyLength()) != 0)
      LuaMonitors.ForEach([&](ICGMonitor& m) { m.OnNewKey(item->Key(), flushTime.tv_sec); });
    flushItem(item);
    // Evicted items are not fed: the alerts read a key that left the group as 0.
    if (feedAlerts) FeedItemTCAs(item, l);
    ++m_stats[kFlushed];
    if (FeedbackTarget != nullptr) FeedbackItem(item, l);
    ++live;
  }
  const uint64_t evictees = m_evictees.size();
  if (flushEvictees) {
    // A send that fails (a hub given up at the stop) loses the other evictees' buckets, never the list: every
    // item is freed once, and none is left in it to be freed again by the teardown.
    std::exception_ptr failed;
    m_evictees.ForEachLoadingAhead([&](CXCounterItem* item) {
      if (!failed) {
        try {
          flushItem(item);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      FreeItem(item);
    });
    // The items have just been freed, so the table holds dangling pointers until this clear; the
    // stored exception is rethrown only afterwards.
    m_evictees.clear();
    if (failed) std::rethrow_exception(failed);
  }
  if (GroupTotals != nullptr) GroupTotals->FlushInterval(flusher, GroupTotals->Key());
  FlushBucketsLive = static_cast<int64_t>(live);
  FlushBucketsMicros = timer.ElapsedMicros();
  timer.Note(" (live=%llu,evictee=%llu) ", static_cast<unsigned long long>(live),
             static_cast<unsigned long long>(flushEvictees ? evictees : 0));
}

// Hands one item's recent sums to the feedback target during the bucket pass, while its closed
// buckets are in cache.
void CXCounterGroup::FeedbackItem(CXCounterItem* item, int level) {
  // The sums of the level's first 16 closed buckets, in one walk over them (not one per meter).
  int64_t sums[32] = {};
  const int meters = std::min(m_policy.meterCount, item->MeterCount());
  int n = 0;
  for (const CBucket* b = item->FirstClosed(level); b != nullptr && n < 16; b = b->next, ++n)
    for (int i = 0; i < meters; ++i) sums[i] += b->values[i];
  const timeval t{item->CurrentBucketTime(), 0};
  // The count passed is the group's, not the item's: meters the item does not hold read as 0 from
  // the zeroed array. The time is the item's current bucket, not the flush time.
  FeedbackTarget->Item(Guid, Owner->Feedback(), t, item->Key(), item->KeyLength(), m_policy.meterCount, sums);
}

// Runs after the bucket pass, in which FeedbackItem has already handed over the items, so a target
// gets its Item calls ahead of Begin, Middle and End.
void CXCounterGroup::PostFlushFeedback(const timeval& flushTime) {
  FeedbackTarget->Begin(Guid);
  VELTLOG(DEBUG) << "Feedback PostFlushBuckets : From Engine Instance " << Owner->EngineNumber();
  FeedbackTarget->Middle(Guid, Owner->Feedback(), flushTime);
  FeedbackTarget->End(Guid, Owner->Feedback(), flushTime, Owner->FlushSocket());
}

// Offers the recently active items to one tracker per meter and direction that the route asks for,
// then lets the trackers send their winners. The trackers hold item pointers between the two
// steps, so no item may be freed in between.
void CXCounterGroup::FlushToppers(ITopTrackerFlusher* flusher, const SFlushRoute& r) {
  CScopedTimeLog timer(Owner->EngineNumber(), "Top-Flush", "%s", Padded(Name).c_str());
  const int l = r.level;
  const long s = LevelSeconds(l);
  std::vector<std::unique_ptr<CXTopTracker>> trackers;
  // Plain pointers into the trackers owned above; growing that vector moves the owners, not the
  // trackers, so these stay valid.
  std::vector<CXTopTracker*> tops, bottoms;
  for (int m = 0; m < 32; ++m) {
    if (r.topCounts[m] != 0) {
      trackers.push_back(std::make_unique<CXTopTracker>(l, m, r.topCounts[m], static_cast<int>(m_policy.types[m])));
      tops.push_back(trackers.back().get());
    }
    if (r.bottomCounts[m] != 0) {
      trackers.push_back(std::make_unique<CXBottomTracker>(l, m, r.bottomCounts[m], static_cast<int>(m_policy.types[m])));
      bottoms.push_back(trackers.back().get());
    }
  }
  // Closes the open interval without sending anything, so that the latest closed values read below
  // include the period now ending.
  CBucketChainFlusherNULL closer(&m_policy, l);
  if (GroupTotals != nullptr) GroupTotals->FlushInterval(&closer, GroupTotals->Key());
  CVeltTimeWindow window;
  bool first = true;
  for (CXCounterItem* item = MruHead; item != nullptr; item = item->towardTail) {
    PrefetchAhead(item);
    item->FlushInterval(&closer, item->Key());
    const CVeltTime t(item->CurrentBucketTime(), 0);
    if (first) {
      window = CVeltTimeWindow(t, t);
      first = false;
    } else {
      window.Update(t);
    }
    // Ends the walk once the items seen spread over more than one interval. At 300 seconds, with
    // the head at 1000, an item at 690 makes the spread 310 and stops it, so stale values from
    // earlier periods are not ranked.
    if (window.DiffSecs() > s) break;
    // Each tracker's score (CXTopTracker::Score), from the newest closed values read once for all of them.
    const int64_t* last = item->LastClosedValues(l);
    if (last == nullptr) continue;  // every score 0: no tracker keeps the item
    const int meters = item->MeterCount();
    for (CXTopTracker* tr : tops) tr->Offer(item, tr->meter < meters ? last[tr->meter] : 0);
    // Negated so that the smallest value wins: 20 and 500 become -20 and -500, and -20 is the
    // higher score. A value of 0 still scores 0 and is not kept.
    for (CXTopTracker* tr : bottoms) tr->Offer(item, tr->meter < meters ? -last[tr->meter] : 0);
  }
  if (GroupTotals != nullptr)
    for (auto& tr : trackers) tr->Flush(flusher, GroupTotals);
}

// Serves live subscribers between global flushes. ExpressActive is worked out anew in each call
// and ends up true when some real-time route is not suspended, whether or not it is due.
void CXCounterGroup::ExpressFlush(const timeval& now) {
  ExpressActive = false;
  for (size_t i = 0; i < FlushRoutes.size(); ++i) {
    SFlushRoute& r = FlushRoutes[i];
    // One comparison tests two flags: real-time must be set and suspended must be clear.
    if ((r.flags & (kRouteRealTime | kRouteSuspended)) != kRouteRealTime) continue;
    ExpressActive = true;
    if (r.IsScheduled() && !r.IsDue(now)) continue;
    const int seconds = LevelSeconds(r.level);
    if (r.Has(kRouteLiveToppers)) {
      CXTopTrackerFlusherZPubSub flusher(&m_policy, GuidText, this);
      FlushToppers(&flusher, r);
      r.SetNextDue(now, seconds);
    }
    if (r.Has(kRouteLiveBuckets)) {
      CBucketChainFlusherZPubSub flusher(GuidText, &m_policy, r.level, this);
      PublishLiveKeys(&flusher, r);
      r.SetNextDue(now, seconds);
    }
  }
}

void CXCounterGroup::PublishLiveKeys(IBucketChainFlusher* flusher, const SFlushRoute& r) {
  // One interval before the due time: due at 1000 on a 60-second level gives 940, and a key whose
  // last closed bucket is older than that has nothing fresh to publish.
  const long threshold = static_cast<long>(r.dueSecs) - LevelSeconds(r.level);
  for (const auto& [key, n] : KeyStabbers) {
    CXCounterItem* item = FindItem(key);
    if (item != nullptr && item->LastClosedTime(r.level) >= threshold) item->FlushInterval(flusher, item->Key());
  }
}

// Resets the given levels of every listed item and frees those left with no activity. It must run
// after the routes, as the reset lets go of buckets they send.
void CXCounterGroup::BktPruneLive(const std::vector<int>& levels, const timeval&) {
  CScopedTimeLog timer(Owner->EngineNumber(), "BktPruneLive", "%s", Padded(Name).c_str());
  unsigned long long pruned = 0, chains = 0;
  // The recency list holds exactly the table's items, and walking it lets the table shift slots as it erases.
  for (CXCounterItem* item = MruHead; item != nullptr;) {
    // Taken before the item can be freed, since the link lives inside the item.
    CXCounterItem* next = item->towardTail;
    PrefetchAhead(item);
    for (int l : levels) item->ResetInterval(m_policy, l);
    // Tested after all the levels are reset; the item must leave both the table and the list
    // before it is freed, or one of them would keep a dangling pointer.
    if (item->ActivityState(m_policy) == 0) {
      AllItems.Erase(item);
      Unlink(item);
      FreeItem(item);
      ++pruned;
    } else {
      ++chains;
    }
    item = next;
  }
  timer.Note(" (master=%u,prune=%llu,pflow=%llu,pflowtmout=%llu,chain=%llu) ", static_cast<unsigned>(AllItems.size()),
             pruned, 0ULL, 0ULL, chains);
}

// Evicts from the cold end of the recency list down to the low-water mark: with 205 items and a
// mark of 100, the 105 least recently used go. The subtraction is signed, so a group already below
// the mark gives a negative count and evicts nothing.
void CXCounterGroup::BulkJunkToLoW() {
  CScopedTimeLog timer(Owner->EngineNumber(), "BulkJunkToLoW", "%s", Padded(Name).c_str());
  const int64_t n = static_cast<int64_t>(MruCount) - static_cast<int64_t>(TrackLoWater);
  const size_t evicteeLimit = static_cast<size_t>(TrackHiWater) * kEvicteeFactor;
  for (int64_t i = 0; i < n && MruTail != nullptr; ++i) {
    CXCounterItem* item = MruTail;
    AllItems.Erase(item);
    Unlink(item);
    // An item with buckets the hub has not had waits for the next bucket flush.
    if (!item->IsIntervalIdle(0) && m_evictees.size() < evicteeLimit) {
      // The evictee table takes over the item, reusing the hash stored in it; from here on the
      // item is in neither the live table nor the recency list.
      m_evictees.Insert(item->tableHash, item);
      continue;
    }
    if (!item->IsIntervalIdle(0)) ++m_evicteesDropped;
    FreeItem(item);
  }
  const int64_t evicted = n > 0 ? n : 0;
  // Counts items moved to the evictee table as well as those freed.
  m_stats[kErases] += evicted;
  ++JunkRuns;
  JunkKeys += evicted;
  JunkMicros += timer.ElapsedMicros();
  timer.Note(" (%d) ", static_cast<int>(evicted));
}

bool CXCounterGroup::IsTCAKey(const char* key) const {
  for (const auto& [id, tca] : ItemTCAs)
    if (tca->HoldsKey(key)) return true;
  return false;
}

// Finds an alert route that can share the hub pass. The search starts behind the hub route because
// earlier routes have already had their turn. A route not yet scheduled is passed over and, if it
// runs in this flush, does its own walk.
const SFlushRoute* CXCounterGroup::DueAlertRoute(size_t hubRoute, const timeval& flushTime) const {
  if (ItemTCAs.empty()) return nullptr;
  const int level = FlushRoutes[hubRoute].level;
  // A later route that GlobalFlush will surely run in this flush: scheduled, due and not suspended.
  for (size_t i = hubRoute + 1; i < FlushRoutes.size(); ++i) {
    const SFlushRoute& r = FlushRoutes[i];
    if (r.level == level && r.Has(kRouteAlertFeed | kRouteGlobalFlush) && !r.Has(kRouteSuspended) &&
        r.IsScheduled() && r.IsDue(Owner->FlushDueTime(flushTime)))
      return &r;
  }
  return nullptr;
}

// Must run before each pass that feeds alerts, as FeedItemTCAs relies on its snapshot. With
// filters A, B, A the shared indexes are 0, 1, 0, so the third alert reuses the first one's
// answer.
void CXCounterGroup::PlanAlertFeed() {
  m_alertFeed.clear();
  for (const auto& [id, tca] : ItemTCAs) {
    size_t same = m_alertFeed.size();
    for (size_t i = 0; i < m_alertFeed.size(); ++i)
      if (m_alertFeed[i].sameFilter == i && m_alertFeed[i].tca->KeyFilter() == tca->KeyFilter()) {
        same = i;
        break;
      }
    m_alertFeed.push_back({tca.get(), tca->Meter(), same, !tca->TracksKeys(), tca->HighWaterMark()});
  }
  m_alertHolds.assign(m_alertFeed.size(), 0);
}

// Shows the alerts one item's closed buckets that they have not read yet, at most 12 readings per
// alert, oldest unread first in chain order.
void CXCounterGroup::FeedItemTCAs(CXCounterItem* item, int level) {
  constexpr int kSeries = 12;
  // Buckets a flush that failed part-way already showed the alerts wait here for the next one.
  const CBucket* first = item->FirstClosed(level);
  while (first != nullptr && first->time <= item->alertsReadTime) first = first->next;
  if (first == nullptr) return;  // no reading: the alerts have nothing to do
  const std::string_view key(item->Key(), item->KeyLength());
  long values[kSeries];
  const size_t alerts = m_alertFeed.size();
  SAlertFeed* feed = m_alertFeed.data();
  uint8_t* holds = m_alertHolds.data();
  // One filter test per key and filter text, however many alerts share it.
  for (size_t i = 0; i < alerts; ++i) {
    SAlertFeed& a = feed[i];
    // The shared index is never greater than i, so its answer is already there. It is stored
    // before the meter check, so an alert whose meter this item lacks still leaves a valid answer
    // for those sharing its filter.
    holds[i] = a.sameFilter == i ? a.tca->HoldsKey(key) : holds[a.sameFilter];
    if (!holds[i] || a.meter < 0 || a.meter >= item->MeterCount()) continue;
    int n = 0;
    bool high = false;
    for (const CBucket* b = first; b != nullptr && n < kSeries; b = b->next) {
      values[n] = b->values[a.meter];
      high |= values[n++] > a.highWater;
    }
    // With a high water of 1000, readings of 400 and 1000 leave a quiet alert untouched, as the
    // test is strictly greater; 1001 wakes it, and it then gets the remaining keys of the pass
    // whatever their values.
    if (a.quiet && !high) continue;
    a.quiet = false;
    a.tca->Evaluate(item->Key(), values, n);
  }
  const CBucket* newest = first;
  while (newest->next != nullptr) newest = newest->next;
  // Moved on even if no alert holds the key, so the next feed starts with buckets closed after
  // this one.
  item->alertsReadTime = newest->time;
}

// Posts this group's own health figures as a counter record. The metrics group itself is left out,
// since it would otherwise keep generating updates about itself.
void CXCounterGroup::PostGroupMetrics(const timeval& flushTime) {
  if (IsEqualIID(Guid, kGroupMetricsGroup) || IsEqualIID(Guid, kSessionMetricsGroup)) return;
  PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec = NewPMS_CGUMX(&kGroupMetricsGroup, &flushTime, GuidText.c_str());
  rec->meter_mask = 0x3FF;
  int64_t items = static_cast<int64_t>(AllItems.size());
  int64_t mru = static_cast<int64_t>(MruCount);
  // For the group with this id, both size figures are replaced by the number of items with a
  // positive value in either of two latest closed readings, instead of all items held.
  if (GuidText == "{889900CC-0063-11A5-8380-FEBDBABBDBEA}") {
    int64_t active = 0;
    AllItems.ForEach([&](const CXCounterItem* item) {
      if (item->LastClosedValue(0, 2) > 0 || item->LastClosedValue(1, 2) > 0) ++active;
    });
    items = mru = active;
  }
  rec->values[0] = items;
  rec->values[1] = mru;
  rec->values[2] = static_cast<int64_t>(PendingKeyUpdates.size());
  rec->values[3] = FlushBucketsMicros;
  rec->values[4] = FlushBucketsLive;
  rec->values[5] = static_cast<int64_t>(SliceNewKeys);
  rec->values[6] = static_cast<int64_t>(SliceHits);
  rec->values[7] = static_cast<int64_t>(KeyHLL.Estimate());
  // Reset right after the estimate is read, so each post covers the distinct keys since the
  // previous one.
  KeyHLL.Reset();
  SetPMSKeyHash(rec);
  Owner->Feedback().Push(&rec->head);
}

// Sends the pending labels and attributes between a begin and an end message. The lists are
// cleared only after the end message, so if a send throws they are kept and sent again in full by
// a later flush.
void CXCounterGroup::FlushKeyUpdates() {
  CScopedTimeLog timer(Owner->EngineNumber(), "KeyUpdates", "%s", Padded(Name).c_str());
  timer.Note(" (%u)", static_cast<unsigned>(PendingKeyUpdates.size()));
  void* socket = Owner->FlushSocket();
  FLUSHER::Message msg;
  StartEnvelope(msg, FLUSHER::Message::BEGIN_KEY_UPDATE).mutable_begin_key_update()->set_guid(GuidText);
  SendEnvelope(socket, msg);
  for (const auto& [key, entry] : PendingKeyUpdates) {
    auto* ku = StartEnvelope(msg, FLUSHER::Message::KEY_UPDATE).mutable_key_update();
    veltor::text::AssignUtf8Text(*ku->mutable_key(), key);
    veltor::text::AssignUtf8Text(*ku->mutable_label(), entry.first);
    if (!entry.second.empty()) veltor::text::AssignUtf8Text(*ku->mutable_description(), entry.second);
    SendEnvelope(socket, msg);
    // Label and key are linked in both directions, so either can be looked up from the other.
    Edges->AddEdge(kKeyLabelGroup, entry.first, Guid, key);
    Edges->AddEdge(Guid, key, kKeyLabelGroup, entry.first);
  }
  for (const auto& [key, name, value] : PendingKeyAttributes) {
    auto* ka = StartEnvelope(msg, FLUSHER::Message::SET_KEY_ATTRIBUTE).mutable_set_key_attribute();
    veltor::text::AssignUtf8Text(*ka->mutable_key(), key);
    veltor::text::AssignUtf8Text(*ka->mutable_attribute_name(), name);
    veltor::text::AssignUtf8Text(*ka->mutable_attribute_value(), value);
    SendEnvelope(socket, msg);
  }
  auto* end = StartEnvelope(msg, FLUSHER::Message::END_KEY_UPDATE).mutable_end_key_update();
  end->set_guid(GuidText);
  end->set_status("ok");
  SendEnvelope(socket, msg);
  PendingKeyUpdates.clear();
  PendingKeyAttributes.clear();
  // Its values are positions in PendingKeyAttributes, so it has to be emptied together with that
  // list, or later attributes would be written to stale positions.
  LatestKeyAttribute.clear();
}

// Sends the new keys collected since the last flush. The set is reset after the end message, so a
// send that throws leaves the keys in it.
void CXCounterGroup::FlushBloomK() {
  CScopedTimeLog timer(Owner->EngineNumber(), "NewKeyFlush", "%s", Padded(Name).c_str());
  timer.Note(" (%u)", static_cast<unsigned>(SliceKeys->size()));
  void* socket = Owner->FlushSocket();
  FLUSHER::Message msg;
  StartEnvelope(msg, FLUSHER::Message::BEGIN_CGINKEY_FLUSH).mutable_begin_cginkey_flush()->set_guid(GuidText);
  SendEnvelope(socket, msg);
  CRecordWriter record(FLUSHER::Message::CGINKEY_FLUSH);
  std::string text;
  SliceKeys->ForEach([&](const std::string& key) { record.SendCGInkeyFlush(socket, Utf8Field(key, text)); });
  StartEnvelope(msg, FLUSHER::Message::END_CGINKEY_FLUSH).mutable_end_cginkey_flush()->set_name(Name);
  SendEnvelope(socket, msg);
  SliceKeys->Reset();
}

namespace {

// Takes the last two comma-separated fields of a bracketed part without spaces: "[a,p-0050,7]"
// gives "p-0050" and "7". The first field is greedy, so extra commas fall to it. The pattern is
// compiled once, on first use.
const RE2& AlertKeyPattern() {
  static const RE2 re("\\[\\S+,(\\S+),(\\d+)\\]");
  return re;
}

// On no match both texts stay as passed in, which is empty for the callers here; the host and port
// scans in FlushTCAAlerts then fail and spawn no report.
bool AlertKey(const PMS_ALERT_UPDATE_TCA* rec, std::string& text, std::string& number) {
  return RE2::PartialMatch(rec->message, AlertKeyPattern(), &text, &number);
}

}  // namespace

// Keeps one alert per key text and number, the one with the lowest priority number; on a tie the
// first stays. It owns the records while it runs: losers are freed here, and the list is rebuilt
// in order of first appearance.
void CXCounterGroup::DedupTCAAlerts(std::vector<PMS_ALERT_UPDATE_TCA*>& alerts) {
  struct Kept {
    std::string text, number;
    PMS_ALERT_UPDATE_TCA* rec;
  };
  std::vector<Kept> kept;
  for (PMS_ALERT_UPDATE_TCA* rec : alerts) {
    std::string text, number;
    AlertKey(rec, text, number);
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.text == text && k.number == number; });
    if (same == kept.end()) {
      kept.push_back({text, number, rec});
    } else if (rec->priority < same->rec->priority) {
      FreePMS(&same->rec->head);
      same->rec = rec;
    } else {
      FreePMS(&rec->head);
    }
  }
  alerts.clear();
  for (const Kept& k : kept) alerts.push_back(k.rec);
}

// Collects what the alerts raised, drops duplicates, starts a report for those of host,
// application and flow-ASN groups, then passes on the records. A "continue" in the loop skips only
// the report; the alert is still pushed at the end.
void CXCounterGroup::FlushTCAAlerts(const timeval& flushTime) {
  if (ItemTCAs.empty()) return;
  std::vector<PMS_ALERT_UPDATE_TCA*> alerts;
  for (auto& [id, tca] : ItemTCAs) tca->Collect(flushTime, alerts);
  DedupTCAAlerts(alerts);
  const bool hosts = Name == "Hosts" || Name == "Internal Hosts" || Name == "External Hosts";
  for (PMS_ALERT_UPDATE_TCA* rec : alerts) {
    if (strncmp(rec->classification, "CLEAR", 5) == 0) continue;
    const long t = rec->head.tv.tv_sec;
    if (hosts || Name == "Apps") {
      std::string key, n;
      AlertKey(rec, key, n);
      if (hosts) {
        uint8_t a[4];
        unsigned b[4];
        // Host keys are four hex pairs, so "C0" becomes 192. Each field reads at most two digits,
        // so it fits the byte it is stored in.
        if (sscanf(key.c_str(), "%2X.%2X.%2X.%2X", &b[0], &b[1], &b[2], &b[3]) != 4) continue;
        for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(b[i]);
        char dotted[20];
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        SpawnDDosReport(t, "ddos_" + std::string(dotted) + "_" + n + "_" + std::to_string(t), dotted, 0, 0);
      } else {
        unsigned port = 0;
        // The port is written in hex after "p-": "p-0050" gives 80, which goes into the report
        // name in decimal.
        if (sscanf(key.c_str(), "p-%4X", &port) != 1) continue;
        SpawnDDosReport(t, "ddos_" + std::to_string(port) + "_" + n + "_" + std::to_string(t), "", static_cast<int>(port), 0);
      }
    } else if (Name == "Flow-ASN") {
      static const RE2 asn("\\[\\S+,(\\d+),(\\d+)\\]");
      std::string as, n;
      if (!RE2::PartialMatch(rec->message, asn, &as, &n)) continue;
      SpawnDDosReport(t, "ddos_" + as + "_" + n + "_" + std::to_string(t), "", 0, atoi(as.c_str()));
    }
  }
  // Done last because the loop above still reads the records' messages and times.
  for (PMS_ALERT_UPDATE_TCA* rec : alerts) Owner->Feedback().Push(&rec->head);
}
