/*
 * Fans records out to per-context queues once the hold count reaches zero.
 */
#include "engine/messaging/PMSQueueArray.h"

int CPMSQueueArray::AddQueue() {
  // Serialises adders only; Broadcast and TryPop read the vector without this lock, relying on the
  // hold being zero after the last addition.
  std::lock_guard<std::mutex> lock(m_adding);
  m_queues.push_back(std::make_unique<CPMSQueue>());
  return static_cast<int>(m_queues.size() - 1);
}

bool CPMSQueueArray::Broadcast(PMS_BASE* rec) {
  if (rec == nullptr) return false;
  if (Hold() != 0) {
    FreePMS(rec);
    return false;
  }
  int missed = PMSFanOut(rec, m_queues.size(), [this](size_t i) -> CPMSQueue& { return *m_queues[i]; });
  FreePMS(rec);
  if (missed) m_dropped.fetch_add(missed, std::memory_order_relaxed);
  return missed == 0;
}

PMS_BASE* CPMSQueueArray::TryPop(int index) {
  if (Hold() != 0 || index < 0 || static_cast<size_t>(index) >= m_queues.size()) return nullptr;
  PMS_BASE* rec = nullptr;
  return m_queues[index]->try_pop(rec) ? rec : nullptr;
}

void CPMSQueueArray::DecHold() {
  // Never below zero: an extra call must not close the array again.
  int32_t hold = m_hold.load(std::memory_order_relaxed);
  // A failed exchange reloads `hold`, so the zero test is repeated on the fresh value.
  while (hold > 0 && !m_hold.compare_exchange_weak(hold, hold - 1, std::memory_order_acq_rel)) {
  }
}
