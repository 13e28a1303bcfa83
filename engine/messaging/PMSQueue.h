#pragma once
// Queues of pipeline-record addresses between engine threads: any number of producers, one consumer per
// queue, no lock beyond the queue's own. A queue owns the records it holds; whoever pushes a record hands it
// over, whoever pops it owns it. A non-blocking push that cannot queue a record frees it at once.

#include <oneapi/tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSRecords.h"

// Configuration keys of the queue capacities; the defaults belong to each processing engine.
inline constexpr const char* PMS_ANALYSIS_CAPACITY_KEY = "//Tuning/AnalysisQueueCapacity";
inline constexpr const char* PMS_FEEDBACK_CAPACITY_KEY = "//Tuning/FeedbackQueueCapacity";

// A capacity from the configuration file, or `def` when the key is absent. Throws std::invalid_argument
// naming the key when the value is below 1.
int ReadPMSQueueCapacity(const std::string& configFile, const char* key, int def);

// A oneTBB bounded queue of record addresses that frees the records left in it when it is destroyed.
class CPMSQueue : public tbb::concurrent_bounded_queue<PMS_BASE*> {
 public:
  CPMSQueue() = default;  // unbounded
  explicit CPMSQueue(std::ptrdiff_t capacity) { set_capacity(capacity); }
  ~CPMSQueue() { FreeAll(); }
  CPMSQueue(const CPMSQueue&) = delete;
  CPMSQueue& operator=(const CPMSQueue&) = delete;

  // Pops and frees every record; for the owner, once no thread pushes or pops any more.
  void FreeAll();
};

// Non-blocking push: false when the queue is full, after freeing the record (a null record is not queued).
inline bool PMSTryPush(CPMSQueue& queue, PMS_BASE* rec) {
  if (rec == nullptr) return false;
  if (queue.try_push(rec)) return true;
  FreePMS(rec);
  return false;
}

// Pushes a copy of `rec` onto each queue without blocking; a copy that does not fit is freed and the next
// queue is still tried. `queueAt(i)` yields queue i. Returns the number of queues that got no copy. The
// record itself stays the caller's.
template <typename QueueAt>
int PMSFanOut(const PMS_BASE* rec, size_t count, QueueAt&& queueAt) {
  int missed = 0;
  for (size_t i = 0; i < count; ++i)
    if (!PMSTryPush(queueAt(i), ClonePMS(rec))) ++missed;
  return missed;
}

// Non-blocking writer on a shared bounded queue with the counts of what went through and what was lost (the
// back end posts to the feedback queue through one). Several back-end threads may push at once; the counts
// are atomic. Never blocks; a record is always either queued or freed, also when no queue is bound.
//
// Frequent records (a back end's flow feedback) can instead be written into a PM_BATCH that is queued when
// full or on SendPacked: one push per batch, where the back ends' pushes of single records met on the shared
// queue's lines and yielded to each other. Packing is for one thread only (the back end's own), which sends
// the batch before anything that must follow it; Push neither sees nor sends the open batch.
struct CNBQueue {
  static constexpr uint32_t kPackBytes = 32768;  // about 25 flow group sets
  static constexpr int64_t kPackSeconds = 1;     // the span of record time one batch may hold

  CPMSQueue* m_pQueue = nullptr;  // not owned; may be null (every push is then a drop)
  std::atomic<uint64_t> m_nDropped{0};
  std::atomic<uint64_t> m_nAccepted{0};
  PMS_BATCH* m_packed = nullptr;  // the open batch, owned
  int64_t m_packedSince = 0;      // its first record's time (s)

  CNBQueue() = default;
  CNBQueue(const CNBQueue&) = delete;
  CNBQueue& operator=(const CNBQueue&) = delete;
  ~CNBQueue() { DropPacked(); }

  void Init(CPMSQueue* queue) {
    DropPacked();
    m_pQueue = queue;
    ResetStats();
  }
  // Room for a record of `size` bytes and time `seconds` at the end of the open batch, counted in it at once:
  // the caller writes the whole record there before the next call. A batch that is full, or whose first
  // record is kPackSeconds older, is queued first, so that a busy back end with few flows does not hold
  // their feedback. Null when no batch can hold it: the caller then sends the open batch and pushes the
  // record alone.
  void* PackedRoom(uint32_t size, int64_t seconds);
  // Queues the open batch, if any; its records count as pushed (or dropped) one by one.
  void SendPacked();
  // Queues the record, or frees it and counts a drop.
  bool Push(PMS_BASE* rec) { return PushCounted(rec, 1); }
  bool TryPush(PMS_BASE* rec) { return Push(rec); }
  void ResetStats() {
    m_nDropped.store(0, std::memory_order_relaxed);
    m_nAccepted.store(0, std::memory_order_relaxed);
  }
  // " NBQ <label> blocks=<drops>,ok=<ok> Drop=<share>%": WARN when something was dropped, else DEBUG.
  void LogStats(const std::string& label) const;
  // The log line's text (the share has three significant digits; 0 when nothing was pushed).
  std::string StatsText(const std::string& label) const;

 private:
  // Push for a record that counts as `count` (a batch: its records).
  bool PushCounted(PMS_BASE* rec, uint64_t count) {
    if (m_pQueue != nullptr && PMSTryPush(*m_pQueue, rec)) {
      m_nAccepted.fetch_add(count, std::memory_order_relaxed);
      return true;
    }
    if (m_pQueue == nullptr) FreePMS(rec);
    m_nDropped.fetch_add(count, std::memory_order_relaxed);
    return false;
  }
  // Frees the open batch, counting its records as dropped.
  void DropPacked();
};

// The analysis queues of a processing engine: one bounded queue per back-end engine, adjacent in memory.
// Records of one key hash always reach the same queue. With a power-of-two count a record goes to queue
// (key hash AND (count - 1)); with any other count to (key hash MOD count), so that every back end gets
// its share. Records of key hash 0 go to queue 0 either way.
class CAnalysisQueues {
 public:
  // Throws std::invalid_argument when count or capacity is below 1.
  CAnalysisQueues(int count, std::ptrdiff_t capacity);
  CAnalysisQueues(const CAnalysisQueues&) = delete;
  CAnalysisQueues& operator=(const CAnalysisQueues&) = delete;

  int Count() const { return m_count; }
  // The first of Count() adjacent queues.
  CPMSQueue* Queues() { return m_queues.get(); }
  CPMSQueue& operator[](int index) { return m_queues[index]; }

  int Route(uint16_t keyhash) const { return m_pow2 ? (keyhash & (m_count - 1)) : (keyhash % m_count); }
  // Routed non-blocking push; false after freeing the record when its queue is full.
  bool TryPush(PMS_BASE* rec) { return rec != nullptr && PMSTryPush(m_queues[Route(rec->keyhash)], rec); }
  // A copy to every queue without blocking, then the record is freed; returns the queues that missed it.
  int Broadcast(PMS_BASE* rec);
  // One shutdown record with `reason` onto every queue, waiting for room: every meter pipeline gets its end.
  void PushShutdown(const char* reason);

 private:
  int m_count;
  bool m_pow2;
  std::unique_ptr<CPMSQueue[]> m_queues;
};
