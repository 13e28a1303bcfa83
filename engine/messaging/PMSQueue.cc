/*
 * Implements the parts of the record queues that decide who frees a record: draining, copying to
 * all back ends, shutdown and batching. PackedRoom reserves space in an open batch, and SendPacked
 * passes that batch to PushCounted, which queues or frees it and updates the counters that
 * StatsText reads.
 */
#include "engine/messaging/PMSQueue.h"

#include <cstdio>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

int ReadPMSQueueCapacity(const std::string& configFile, const char* key, int def) {
  int capacity = veltor::utils::config::GetInt(configFile, key, def);
  // The check also covers `def`, so a default below 1 throws when the key is absent.
  if (capacity < 1)
    throw std::invalid_argument(std::string(key) + " must be at least 1, not " + std::to_string(capacity));
  return capacity;
}

void CPMSQueue::FreeAll() {
  PMS_BASE* rec = nullptr;
  while (try_pop(rec)) FreePMS(rec);
}

CAnalysisQueues::CAnalysisQueues(int count, std::ptrdiff_t capacity)
    : m_count(count), m_pow2(count > 0 && (count & (count - 1)) == 0) {
  if (count < 1) throw std::invalid_argument("Analysis queues: the back-end engine count must be at least 1");
  if (capacity < 1) throw std::invalid_argument("Analysis queues: the queue capacity must be at least 1");
  m_queues.reset(new CPMSQueue[count]);
  for (int i = 0; i < count; ++i) m_queues[i].set_capacity(capacity);
}

int CAnalysisQueues::Broadcast(PMS_BASE* rec) {
  if (rec == nullptr) return m_count;
  int missed = PMSFanOut(rec, m_count, [this](size_t i) -> CPMSQueue& { return m_queues[i]; });
  // The queues received clones, so the original is still owned here and must be freed.
  FreePMS(rec);
  return missed;
}

void CAnalysisQueues::PushShutdown(const char* reason) {
  // Each queue gets its own record, because each consumer frees what it pops.
  for (int i = 0; i < m_count; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN(reason)) m_queues[i].push(rec);
}

void* CNBQueue::PackedRoom(uint32_t size, int64_t seconds) {
  const uint32_t stride = PMSBatchStride(size);
  // Refused before the open batch is touched, so an oversized record does not send it.
  if (size < sizeof(PMS_BASE) || stride > kPackBytes) return nullptr;
  if (m_packed != nullptr && (m_packed->used + stride > m_packed->capacity || seconds - m_packedSince >= kPackSeconds))
    SendPacked();
  if (m_packed == nullptr) {
    if ((m_packed = NewPMS_BATCH(kPackBytes)) == nullptr) return nullptr;
    m_packedSince = seconds;
  }
  void* at = m_packed->data + m_packed->used;
  m_packed->count += 1;
  m_packed->used += stride;
  // Kept current on each call; at most 48 + 32768 = 32816, which fits the 16-bit size.
  m_packed->head.msgsize = static_cast<uint16_t>(sizeof(PMS_BATCH) + m_packed->used);
  return at;
}

void CNBQueue::SendPacked() {
  PMS_BATCH* batch = m_packed;
  if (batch == nullptr) return;
  // Cleared before the push, since afterwards the batch belongs to the queue or is already freed.
  m_packed = nullptr;
  if (batch->count == 0)
    FreePMS(&batch->head);
  else
    PushCounted(&batch->head, batch->count);
}

void CNBQueue::DropPacked() {
  if (m_packed == nullptr) return;
  // The count lies inside the batch, so it is read before the free.
  m_nDropped.fetch_add(m_packed->count, std::memory_order_relaxed);
  FreePMS(&m_packed->head);
  m_packed = nullptr;
}

std::string CNBQueue::StatsText(const std::string& label) const {
  const uint64_t drops = m_nDropped.load(std::memory_order_relaxed);
  const uint64_t ok = m_nAccepted.load(std::memory_order_relaxed);
  // One drop and three accepted give 25; the zero test avoids 0/0.
  const double share = drops + ok == 0 ? 0.0 : static_cast<double>(drops) * 100.0 / static_cast<double>(drops + ok);
  char text[32];
  snprintf(text, sizeof text, "%.3g", share);
  return " NBQ " + label + " blocks=" + std::to_string(drops) + ",ok=" + std::to_string(ok) + " Drop=" + text + "%";
}

void CNBQueue::LogStats(const std::string& label) const {
  if (m_nDropped.load(std::memory_order_relaxed) > 0)
    VELTLOG(WARN) << StatsText(label);
  else
    VELTLOG(DEBUG) << StatsText(label);
}
