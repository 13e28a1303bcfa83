#pragma once
// Time buckets of the meters of one key. A chain keeps the live values that every update changes and, per
// level of its group's policy (a time resolution), the snapshot of the live values taken when the level's
// last bucket closed, the end of the level's open period, and the closed buckets waiting to be flushed,
// oldest first. The meter type decides how an update changes a live value and how a closed value is
// derived from the live value and the snapshot.
//
// A chain is used by one thread at a time (its back-end engine's meter-pipeline thread); nothing locks.
// Buckets and value arrays come from the scalable allocator (engine/messaging/ScalableMemory.h).

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Meter types: the codes of VRP::MeterInfo::MeterType.
inline constexpr uint32_t VT_INVALID = 0;
inline constexpr uint32_t VT_RATE_COUNTER_WITH_SLIDING_WINDOW = 1;
inline constexpr uint32_t VT_COUNTER = 2;
inline constexpr uint32_t VT_COUNTER_WITH_SLIDING_WINDOW = 3;
inline constexpr uint32_t VT_RATE_COUNTER = 4;
inline constexpr uint32_t VT_GAUGE = 5;
inline constexpr uint32_t VT_GAUGE_MIN_MAX_AVG = 6;
inline constexpr uint32_t VT_AUTO = 7;
inline constexpr uint32_t VT_RUNNING_COUNTER = 8;
inline constexpr uint32_t VT_AVERAGE = 9;
inline constexpr uint32_t VT_DELTA_RATE_COUNTER = 10;
inline constexpr uint32_t VT_MAX = 11;
inline constexpr uint32_t VT_MIN = 12;

class IBucketChainFlusher;

// One time resolution of a policy.
struct SBucketLevel {
  int32_t seconds;  // bucket length L, at least 1 (CBucketChainPolicy::CheckLevels)
  int32_t keep;     // most closed buckets kept; negative: no limit; 0 is not valid
  char name[8];     // NUL-padded, not terminated when 8 characters long
};

// The meters and levels of one counter group; filled while the group loads and fixed afterwards (chains
// built from a policy rely on it staying as it was).
struct CBucketChainPolicy {
  static constexpr int kMaxMeters = 32;
  static constexpr int kMaxLevels = 8;

  // Zeroes everything.
  void Clear();
  // Sets the type of meter `meter` (0-31); the meter count grows to meter + 1 when needed.
  void SetType(int meter, int type);
  // Appends a level (0-7 levels exist before the call); the name is cut to 8 characters.
  void AddLevel(int seconds, int keep, const char* name);
  // The index of the first level whose bucket length is below one second, or -1. Scheduling and updates
  // divide by the bucket length, so a group must not run with such a level.
  int FirstInvalidLevel() const;
  // FirstInvalidLevel() == -1; otherwise logs at ERROR, naming the group and the level, and returns false.
  bool CheckLevels(const std::string& groupName) const;

  // Value slots of a bucket made by CBucket::Init: one per meter, and a sample count per meter after them
  // when some meter is a VT_AVERAGE (the average's sum and count are kept apart, so that no sum can carry
  // into its count).
  int ValueSlots() const { return averageMask != 0 ? 2 * meterCount : meterCount; }

  uint32_t types[kMaxMeters];
  int32_t meterCount;
  SBucketLevel levels[kMaxLevels];
  int32_t levelCount;
  uint32_t averageMask;  // bit i: meter i is a VT_AVERAGE
  uint32_t liveMask;     // bit i: meter i is a VT_RUNNING_COUNTER or VT_DELTA_RATE_COUNTER
  // The meters below meterCount in runs of one close rule, in meter order (SetType keeps them), so that a
  // close decides the rule once per run rather than once per meter.
  enum CloseRule : uint8_t { kCloseDifference, kCloseLive, kCloseAverage, kCloseDeltaRate, kCloseRate };
  struct SCloseRun {
    uint8_t rule;
    uint8_t begin;
    uint8_t end;
  };
  SCloseRun closeRuns[kMaxMeters];
  int32_t closeRunCount;
};

// One bucket. For a chain's live bucket `time` is the latest update's second; for a level's head the end of
// the open period (0: no open period); for a closed bucket the end of the period it covered.
struct CBucket {
  int64_t* values;
  uint32_t time;  // the period's end, unsigned seconds; 0: none
  CBucket* next;

  // Time 0, no next, a zeroed array of policy.ValueSlots() values from the scalable allocator (released
  // with CBucketChain::FreeBuckets).
  void Init(const CBucketChainPolicy& policy);
  // Sets the time to t's seconds and applies each (meters[i], values[i]) pair by its meter's update rule;
  // meter indexes not below the policy's meter count are skipped. The bucket must come from Init with the
  // same policy.
  void Accumulate(const CBucketChainPolicy& policy, const int* meters, const long* values, size_t n,
                  const timeval& t);
  // Closes this level head's open bucket against the live values `live` (an Init array of the same policy):
  // the head's values become the closed values, a bucket with them and the head's time is appended after
  // the chain's closed buckets (trimmed to `keep`), then the head takes a copy of the live values as its new
  // snapshot and time 0.
  void Close(const CBucketChainPolicy& policy, int seconds, int keep, const int64_t* live);
};

class CBucketChain {
 public:
  explicit CBucketChain(const CBucketChainPolicy& policy);
  virtual ~CBucketChain();
  CBucketChain(const CBucketChain&) = delete;
  CBucketChain& operator=(const CBucketChain&) = delete;

  // The update of one key at t (whole seconds): each level whose open period ended at or before t closes
  // it and opens the period holding t; then the live values take the update. Allocates only when a bucket
  // closes.
  void Update(const CBucketChainPolicy& policy, const int* meters, const long* values, size_t n,
              const timeval& t);
  // Update of `a` and then `b` with the same meters and values (a key's item and its group's totals): the
  // values are applied to both in one pass over the meters when the two chains have the same shape.
  static void UpdatePair(const CBucketChainPolicy& policy, CBucketChain& a, CBucketChain& b, const int* meters,
                         const long* values, size_t n, const timeval& t);
  // Sets (VT_GAUGE, VT_DELTA_RATE_COUNTER) or adds to the live value of a meter; other indexes are ignored.
  void SetOrAddMeter(const CBucketChainPolicy& policy, int meter, long value);
  // Closes the open bucket of the flusher's level, even before its period ends, and hands the level's
  // closed buckets (oldest first) to the flusher, which leaves them in place. Returns the flusher's result,
  // or 0 when the level has no closed bucket (the flusher is then not called).
  int FlushInterval(IBucketChainFlusher* flusher, const char* key);
  // Frees the level's closed buckets (the first one's block is kept for the level's next close); the
  // snapshot becomes the live values and no period is open.
  void ResetInterval(const CBucketChainPolicy& policy, int level);

  // Readers of a level's closed buckets; a level outside the chain reads as one without closed buckets.
  // Copies up to `max` closed buckets, oldest first: the meter's values to out, the times to times (when not
  // null).
  long CopyMeterSeries(int level, int meter, long max, long* out, timeval* times) const;
  // The oldest closed bucket of the level (null when none), for readers that walk the buckets themselves.
  const CBucket* FirstClosed(int level) const {
    return level >= 0 && level < m_levelCount ? m_heads[level].next : nullptr;
  }
  // The newest closed bucket's value and time; true when that time is not 0. 0, 0 and false without one.
  bool LastClosed(int level, int meter, long* value, uint32_t* time) const;
  long LastClosedValue(int level, int meter) const;
  // The newest closed bucket's values (MeterCount() of them), or null without one.
  const int64_t* LastClosedValues(int level) const {
    const CBucket* b = level >= 0 && level < m_levelCount ? Ends()[level].tail : nullptr;
    return b != nullptr ? b->values : nullptr;
  }
  uint32_t LastClosedTime(int level) const;
  // The oldest closed bucket's time, else the open period's end (0 when none is open).
  uint32_t FirstPendingTime(int level) const;
  // Neither an open period nor a closed bucket.
  bool IsIntervalIdle(int level) const;
  // 1: a VT_RUNNING_COUNTER or VT_DELTA_RATE_COUNTER has a non-zero live value; else 2: some level has an
  // open period or a closed bucket; else 0 (the group may prune the key).
  int ActivityState(const CBucketChainPolicy& policy) const;
  // The latest update's second.
  uint32_t CurrentBucketTime() const { return m_live.time; }
  // The live values (meter count entries).
  const int64_t* LiveValues() const { return m_live.values; }
  int MeterCount() const { return m_meterCount; }
  int LevelCount() const { return m_levelCount; }

  // Starts loading the chain's block (level heads, live and snapshot values; up to 384 bytes of it) into the
  // cache, for a walk over many chains that reads this one next: each chain is a cache miss, and the walk
  // would wait for each in turn. Always inlined: the compiler takes a separate function that only prefetches
  // for one without effect and drops its calls.
  [[gnu::always_inline]] void PrefetchBlock() const {
    const char* p = reinterpret_cast<const char*>(m_heads);
    const size_t bytes = (sizeof(CBucket) + sizeof(ClosedEnd)) * m_levelCount +
                         sizeof(int64_t) * (m_slots + static_cast<size_t>(m_levelCount) * m_meterCount);
    // Written out: the compiler drops a loop that only prefetches, as it does such a function.
    const char* last = p + std::clamp<size_t>(bytes, 1, kPrefetchBytes) - 1;
    __builtin_prefetch(p);
    if (p + 64 <= last) __builtin_prefetch(p + 64);
    if (p + 128 <= last) __builtin_prefetch(p + 128);
    if (p + 192 <= last) __builtin_prefetch(p + 192);
    if (p + 256 <= last) __builtin_prefetch(p + 256);
    __builtin_prefetch(last);
  }
  // Once the block is in cache, for an update at second `now`: starts loading the newest closed bucket of
  // every level the update closes, which the close writes over or links behind.
  [[gnu::always_inline]] void PrefetchClose(uint32_t now) const {
    if (now < m_nextClose) return;
    for (int i = 0; i < m_levelCount; ++i) {
      const CBucket& head = m_heads[i];
      if (head.time == 0 || now < head.time) continue;
      if (const CBucket* tail = Ends()[i].tail) {
        __builtin_prefetch(tail, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(tail) + 64, 1);
      }
    }
  }

  // The counter group's fixed per-chain figure for its memory estimate.
  static size_t MemSize() { return 73; }
  // Frees `first`'s value array and every bucket after it; `first` itself stays with its owner (values and
  // next become null).
  static void FreeBuckets(CBucket* first);

 protected:
  // A deep copy, for CXCounterItem::Clone.
  CBucketChain(const CBucketChain& other, int);
  void DumpBuckets() const;

 private:
  // Where a level's closed list ends, so that a close appends without walking the list.
  struct ClosedEnd {
    CBucket* tail;  // null while the list is empty
    int32_t count;
  };

  static constexpr size_t kPrefetchBytes = 384;

  void CloseLevel(const CBucketChainPolicy& policy, int level);
  // Closes the levels whose open period ended at or before `now` and opens the periods holding it.
  void CloseDueLevels(const CBucketChainPolicy& policy, uint32_t now);
  const CBucket* NewestClosed(int level) const;
  ClosedEnd* Ends() const { return reinterpret_cast<ClosedEnd*>(m_heads + m_levelCount); }

  // Small enough for bytes (at most 32 meters, 8 levels, 64 slots), so that m_nextClose fits beside them.
  uint8_t m_meterCount;
  uint8_t m_levelCount;
  uint8_t m_slots;  // value slots of the live bucket (ValueSlots of the policy)
  // At most the earliest level head's time (0 while a level has no open period): an update before it
  // closes nothing and opens nothing, so it skips the walk over the levels. Most updates of a key fall
  // inside the periods its last update opened.
  uint32_t m_nextClose = 0;
  // The live values; its next, which no list needs, holds the blocks of closed buckets that resets kept for
  // later closes (at most one per level).
  CBucket m_live;
  // One block: the level heads, their closed lists' ends, then the live values, then the heads' values.
  CBucket* m_heads;
};
