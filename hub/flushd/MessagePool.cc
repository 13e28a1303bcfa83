#include "hub/flushd/MessagePool.h"

CMessagePool::~CMessagePool() {
  FLUSHER::Message* msg = nullptr;
  while (m_kept.try_pop(msg)) delete msg;
}

FLUSHER::Message* CMessagePool::Take() {
  FLUSHER::Message* msg = nullptr;
  // Only what a lagging layer thread gave back beyond the steady need is deleted: a few at a time, so that no
  // frame waits behind a long trim.
  for (int n = 0; n < kTrimPerTake && m_count.load(std::memory_order_relaxed) > kKept && m_kept.try_pop(msg); ++n) {
    m_count.fetch_sub(1, std::memory_order_relaxed);
    delete msg;
  }
  if (m_kept.try_pop(msg)) {
    m_count.fetch_sub(1, std::memory_order_relaxed);
    return msg;
  }
  return new FLUSHER::Message;
}

void CMessagePool::Give(FLUSHER::Message* msg) {
  if (msg == nullptr) return;
  // A message that held a large one keeps that room: it is not kept, so that a burst of them is given back.
  if (msg->ByteSizeLong() > kLargestKept) {
    delete msg;
    return;
  }
  m_count.fetch_add(1, std::memory_order_relaxed);
  m_kept.push(msg);
}
