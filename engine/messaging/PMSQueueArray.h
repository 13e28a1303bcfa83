#pragma once
// The front-end broadcast queues: one unbounded queue per packet-pipeline context, through which local stats
// engines and the feedback stage hand PM_BROADCAST_TO_CLSID records to every pipeline's channel listeners.
// The array stays closed (refuses broadcasts, yields nothing) until every capture stage has lowered the hold
// count to zero.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/messaging/PMSQueue.h"

class CPMSQueueArray {
 public:
  // `hold`: the number of capture stages that must become ready (at least 1 keeps the array closed).
  explicit CPMSQueueArray(int32_t hold) : m_hold(hold < 0 ? 0 : hold) {}
  // Records still queued are freed with their queues.
  ~CPMSQueueArray() = default;
  CPMSQueueArray(const CPMSQueueArray&) = delete;
  CPMSQueueArray& operator=(const CPMSQueueArray&) = delete;

  // Appends a new unbounded queue and returns its index (0 for the first). Only while the array is held: the
  // capture stages build their slabs on their own threads, so several may add at once.
  int AddQueue();
  size_t Count() const { return m_queues.size(); }

  // A copy of the record onto every queue, then the record is freed. A queue that takes no copy does not
  // stop the others; each miss is counted. False while the array is held or when a queue missed the record.
  bool Broadcast(PMS_BASE* rec);
  // Non-blocking pop from one queue; null while held, when the queue is empty or the index is unknown. The
  // caller owns and frees what it gets.
  PMS_BASE* TryPop(int index);
  // Lowers the hold count by one; a count already at zero stays there.
  void DecHold();

  int32_t Hold() const { return m_hold.load(std::memory_order_acquire); }
  // Copies that some queue could not take, since the array was made.
  uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

 private:
  std::mutex m_adding;
  std::vector<std::unique_ptr<CPMSQueue>> m_queues;
  std::atomic<int32_t> m_hold;
  std::atomic<uint64_t> m_dropped{0};
};
