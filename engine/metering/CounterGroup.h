#pragma once
// A counter group: time-bucketed meters per key for one configured statistic, with group totals, toppers,
// distinct-key estimates, key labels and attributes, new-key lists, edges, threshold alerts on items and
// live subscriptions. Built in two stages from the configuration database (Load per row, Init on the
// connection), updated by the traffic database's counter records and flushed by its global flush, all on
// the back-end engine's meter-pipeline thread; nothing locks.

#include <sys/time.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/metering/BloomKeySet.h"
#include "engine/metering/BucketChain.h"
#include "engine/metering/CGMonitors.h"
#include "engine/metering/Cardinality.h"
#include "engine/metering/CounterItem.h"
#include "engine/metering/CounterItemTable.h"
#include "engine/metering/CrossKeyBalancer.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/Flushable.h"
#include "engine/metering/FlushRoute.h"
#include "engine/metering/ItemTCA.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/messaging/ScalableMemory.h"

class ITopTrackerFlusher;
class CCounterGroupStatements;

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

namespace veltor::metering {

extern const GUID kGroupMetricsGroup;    // every group posts its metrics into it
extern const GUID kSessionMetricsGroup;  // fed by session groups; posts none either
extern const GUID kKeyLabelGroup;        // key labels become edge vertices of this group
extern const GUID kSelfLinkedLabelGroup; // labels of this group also link each key to itself
extern const GUID kRunStatsGroup;        // the engine's run statistics: flushed even without totals

// The configuration's status and flag words compare without regard to case.
inline std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// djb2 over the key's bytes taken as signed chars (h * 33 XOR c), 64-bit.
struct Djb2Hash {
  size_t operator()(std::string_view key) const {
    uint64_t h = 5381;
    for (char c : key) h = (h * 33) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    return h;
  }
};

// The allocator of per-key nodes (engine/messaging/ScalableMemory.h).
template <typename T>
struct ScalableAllocator {
  using value_type = T;
  ScalableAllocator() = default;
  template <typename U>
  ScalableAllocator(const ScalableAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = veltor::ScalableMalloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { veltor::ScalableFree(p); }
  bool operator==(const ScalableAllocator&) const { return true; }
};

}  // namespace veltor::metering

// Where the hosts group's flushed items go after its hub bucket flush (the engine's domain tracker).
class IHostFeedback {
 public:
  virtual ~IHostFeedback() = default;
  virtual void Begin(const GUID& group) = 0;
  virtual void Item(const GUID& group, CNBQueue& queue, const timeval& bucketTime, const char* key, size_t keyLength,
                    int meterCount, const int64_t* sums) = 0;
  virtual void Middle(const GUID& group, CNBQueue& queue, const timeval& flushTime) = 0;
  virtual void End(const GUID& group, CNBQueue& queue, const timeval& flushTime, void* flushSocket) = 0;
};

class CXCounterGroup : public IFlushable {
 public:
  // Statistics page counters, in page order.
  enum Stat {
    kUpdateMx, kUpdateCard, kUpdateKey, kMasterSize, kLoWater, kHiWater, kMruEvict, kMruJunk, kNewInsert,
    kKeyHits, kErases, kLoadFactor, kFlushed, kKeyAttributes, kStatCount
  };
  // Evicted items whose buckets still wait for their flush are held until it, at most this many times the
  // high-water mark; beyond that they are dropped and counted. Room for a flush interval with several times
  // more keys than the mark (100,000 hosts against the Hosts group's 50,000) keeps every bucket, while a
  // flood of new keys still ends at a bound.
  static constexpr size_t kEvicteeFactor = 8;

  explicit CXCounterGroup(ITrafDBOwner* owner);
  ~CXCounterGroup() override;

  // Fills the group from a row of the counter-group query (columns: id, CounterGUID, Name, Description,
  // TopNCommitIntervalSecs, BucketSizeMS, TrackHiWater, TrackLoWater, TailPruneFactor, RowStatus,
  // TopperTrafficOnly, CardinalityEstimateBits, EnableSliceKeys). False when the CounterGUID is not a
  // registry-form GUID (logged; the group must not be used).
  bool Load(sqlite3x::sqlite3_cursor& row);
  // Meters (from the group's root group), threshold alerts, cross-key depths, cardinality meter names.
  // False when no root group with meters lies within three derivation steps, or a level is shorter than a
  // second (both logged). Database errors propagate.
  // The statements are those the groups of one load share.
  bool Init(CCounterGroupStatements& statements);
  std::string FindParentGroup(CCounterGroupStatements& statements, const std::string& guidText);
  bool LoadItemTCAs(sqlite3x::sqlite3_connection& db);
  bool LoadItemTCAs(CCounterGroupStatements& statements);
  bool ReloadItemTCAs(sqlite3x::sqlite3_connection& db) { return LoadItemTCAs(db); }

  void Update(const char* key, const int* meters, const long* values, size_t count, const timeval& ts);
  // The same for a key whose ItemHash is known.
  void Update(std::string_view key, uint32_t hash, const int* meters, const long* values, size_t count,
              const timeval& ts);
  // Steps ahead of an Update of the key with this ItemHash, each a few records before the next, so that the
  // update finds in cache what it reads: the key's table slot, then the item found there, then its chain
  // and its neighbours in the recency list, then the buckets an update at that second closes. Each reads only
  // what the step before loaded.
  [[gnu::always_inline]] void PrefetchSlot(uint32_t hash) const { AllItems.PrefetchHome(hash); }
  [[gnu::always_inline]] void PrefetchItem(uint32_t hash) const {
    if (const CXCounterItem* item = AllItems.AtHome(hash)) {
      __builtin_prefetch(item, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(item) + 64, 1);
    }
  }
  [[gnu::always_inline]] void PrefetchClose(uint32_t hash, uint32_t now) const {
    if (const CXCounterItem* item = AllItems.AtHome(hash)) item->PrefetchClose(now);
  }
  [[gnu::always_inline]] void PrefetchChain(uint32_t hash) const {
    if (const CXCounterItem* item = AllItems.AtHome(hash)) {
      item->PrefetchBlock();
      if (item->towardHead != nullptr) __builtin_prefetch(&item->towardHead->towardTail, 1);
      if (item->towardTail != nullptr) __builtin_prefetch(&item->towardTail->towardHead, 1);
    }
  }
  void UpdateCardinality(const char* key, int cardId, uint32_t hash);
  bool UpdateKey(const char* key, const char* label, const char* description);
  void SetKeyAttribute(const char* key, const char* attribute, const char* value);
  bool LoadPendingKeyUpdates();

  void InstallLuaMonitor(std::unique_ptr<ICGMonitor> monitor);
  void UninstallLuaMonitors(const std::string& path);

  void SubscribeKey(const char* key, void* context);
  void UnsubscribeKey(const char* key);
  void SubscribeTopper(int meter, void* context);
  void UnsubscribeTopper(int meter);
  void ClearAllStabbers();
  void ClearKeyStabbers();
  void ClearTopperStabbers();
  void DumpStabbers();
  // Starts veltor_nfdump for a DDoS report when "//IDSAlerts/GenerateDDosReport" is set.
  void SpawnDDosReport(long t, const std::string& name, const std::string& address, int app, int asNumber);
  // The command line of such a report.
  std::string DDosReportCommand(long t, const std::string& name, const std::string& address, int app,
                                int asNumber) const;

  // Runs the routes that are due; at the engine's final flush (the end of input) the hub topper route also
  // when it is not, so that the open topper period reaches the hub. Always true; send failures throw.
  bool GlobalFlush(const timeval& flushTime) override;
  void OnMetronome(long now, long tick, long interval) override;
  void OnStateMessage(const std::string& id, const std::string& text) override;
  virtual const char* TypePrefix() const { return "c-"; }

  void ExpressFlush(const timeval& now);
  void BulkJunkToLoW();
  void DedupTCAAlerts(std::vector<PMS_ALERT_UPDATE_TCA*>& alerts);

  // Readers for the traffic database, the flush and tests.
  CXCounterItem* FindItem(std::string_view key) const;
  // The hash of a key in the group's item tables. It is made of the key's hash word (veltor::KeyHashWord),
  // which a record from the sponge already carries, so that an update of a key the group holds hashes
  // nothing: the word turned so that its hash bits, not the length byte, pick the slot.
  static uint32_t ItemHashOfWord(uint32_t word) { return word >> 8 | word << 24; }
  static uint32_t ItemHash(std::string_view key);
  // The hash of a key in the distinct-key estimate, whose figure the group flushes. An item keeps it, so
  // only a key new to the group is hashed for it.
  static uint32_t EstimateHash(std::string_view key);
  CXCounterItem* Totals() const { return GroupTotals; }
  size_t ItemCount() const { return AllItems.size(); }
  size_t EvicteeCount() const { return m_evictees.size(); }
  const uint64_t* Stats() const { return m_stats; }
  const CBucketChainPolicy& Policy() const { return m_policy; }
  CFlushRoutes& Routes() { return FlushRoutes; }
  bool IsExpressActive() const { return ExpressActive; }
  const HyperLogLog<8>& KeyRegisters() const { return KeyHLL; }
  const std::map<std::string, std::pair<std::string, std::string>>& PendingKeys() const { return PendingKeyUpdates; }
  const std::map<int, std::unique_ptr<ICounterItemTCA>>& ItemAlerts() const { return ItemTCAs; }
  const std::map<std::string, uint32_t>& KeyStabberCounts() const { return KeyStabbers; }
  uint32_t TopperStabberCount(int meter) const { return TopperStabbers[meter]; }
  CEdgeTable& EdgesTable() { return *Edges; }
  uint32_t HiWater() const { return TrackHiWater; }
  uint32_t LoWater() const { return TrackLoWater; }
  bool TopperOnly() const { return TopperTrafficOnly; }
  bool SliceKeysEnabled() const { return EnableSliceKeys; }
  const CCrossKeyBalancer& CrossKeys() const { return CrossKeyBalance; }
  int CardinalityEstimateBits() const { return CardinalityBits; }
  uint64_t SliceUpdateCount() const { return SliceUpdates; }
  uint64_t SliceNewKeyCount() const { return SliceNewKeys; }
  uint64_t SliceHitCount() const { return SliceHits; }
  uint64_t EvicteesDropped() const { return m_evicteesDropped; }
  void SetFeedbackTarget(IHostFeedback* target) { FeedbackTarget = target; }

 private:
  CXCounterItem* NewItem(const char* key);
  static void FreeItem(CXCounterItem* item);
  // The recency list's moves, inline: an update of a known key makes both.
  void LinkHead(CXCounterItem* item) {
    item->towardHead = nullptr;
    item->towardTail = MruHead;
    if (MruHead != nullptr) MruHead->towardHead = item;
    MruHead = item;
    if (MruTail == nullptr) MruTail = item;
    ++MruCount;
  }
  void Unlink(CXCounterItem* item) {
    if (item->towardHead != nullptr) item->towardHead->towardTail = item->towardTail;
    else MruHead = item->towardTail;
    if (item->towardTail != nullptr) item->towardTail->towardHead = item->towardHead;
    else MruTail = item->towardHead;
    item->towardHead = item->towardTail = nullptr;
    --MruCount;
  }
  void ReleaseItems();
  void FlushBuckets(IBucketChainFlusher* flusher, const timeval& flushTime, bool flushEvictees,
                    bool feedAlerts = false);
  void FlushToppers(ITopTrackerFlusher* flusher, const SFlushRoute& route);
  void PublishLiveKeys(IBucketChainFlusher* flusher, const SFlushRoute& route);
  void BktPruneLive(const std::vector<int>& levels, const timeval& flushTime);
  void PostGroupMetrics(const timeval& flushTime);
  void PlanAlertFeed();
  void FeedItemTCAs(CXCounterItem* item, int level);
  const SFlushRoute* DueAlertRoute(size_t hubRoute, const timeval& flushTime) const;
  bool IsTCAKey(const char* key) const;
  void FeedbackItem(CXCounterItem* item, int level);
  void PostFlushFeedback(const timeval& flushTime);
  void FlushKeyUpdates();
  void FlushBloomK();
  void FlushTCAAlerts(const timeval& flushTime);
  void RunRoute(size_t route, const timeval& flushTime);
  std::string StabPrefix() const;
  int LevelSeconds(int level) const { return m_policy.levels[level].seconds; }

  CCounterItemTable AllItems;
  CXCounterItem* MruHead = nullptr;
  CXCounterItem* MruTail = nullptr;
  uint64_t MruCount = 0;
  uint32_t TrackHiWater = 200;
  uint32_t TrackLoWater = 100;
  CXCounterItem* GroupTotals = nullptr;
  uint64_t SliceUpdates = 0;
  uint64_t SliceNewKeys = 0;
  uint64_t SliceHits = 0;
  CBucketChainPolicy m_policy{};
  CFlushRoutes FlushRoutes;
  bool ExpressActive = false;
  std::map<int, std::unique_ptr<ICounterItemTCA>> ItemTCAs;
  // The alert route whose items the hub-bucket pass of its level fed in this flush, or null.
  const SFlushRoute* m_alertRouteFed = nullptr;
  // The alerts as a flush feeds them (built by PlanAlertFeed): each with its meter, the index of the first
  // alert whose key filter has the same text, whose test of a key it shares, and while `quiet` (it tracked
  // no key when the flush began and has been handed nothing since) its high water.
  struct SAlertFeed {
    ICounterItemTCA* tca;
    int meter;
    size_t sameFilter;
    bool quiet;
    int64_t highWater;
  };
  std::vector<SAlertFeed> m_alertFeed;
  std::vector<uint8_t> m_alertHolds;  // per alert, whether its filter holds the key being fed
  std::map<std::string, uint32_t> KeyStabbers;
  uint32_t TopperStabbers[32] = {};
  bool TopperTrafficOnly = false;
  std::map<std::string, std::pair<std::string, std::string>> PendingKeyUpdates;
  std::vector<std::tuple<std::string, std::string, std::string>> PendingKeyAttributes;
  // Where the latest pending value of each key and attribute stands in PendingKeyAttributes, by the key, a NUL
  // and the attribute; the scratch text builds that name without a new allocation per call.
  std::unordered_map<std::string, size_t> LatestKeyAttribute;
  std::string KeyAttributeScratch;
  bool EnableSliceKeys = true;
  uint64_t* m_stats;
  uint64_t m_ownStats[kStatCount] = {};
  int CardinalityBits = 8;
  IHostFeedback* FeedbackTarget = nullptr;
  CGMonitorList LuaMonitors;
  std::unique_ptr<CBloomKeySet> SliceKeys;
  int BloomResetSecs = 600;
  HyperLogLog<8> KeyHLL;
  std::unique_ptr<CEdgeTable> Edges;
  CCrossKeyBalancer CrossKeyBalance;
  int64_t FlushBucketsMicros = 0;
  int64_t FlushBucketsLive = 0;
  int64_t JunkRuns = 0;
  int64_t JunkKeys = 0;
  int64_t JunkMicros = 0;
  // Evicted items with buckets not yet flushed, by key; flushed (and freed) by the next hub bucket flush,
  // or taken back when their key returns first.
  CCounterItemTable m_evictees;
  uint64_t m_evicteesDropped = 0;
  bool m_pendingFileRead = false;
};
