#include "hub/flushd/MessagePool.h"

CMessagePool::~CMessagePool() {
  FLUSHER::Message* msg = nullptr;
  while (m_kept.try_pop(msg)) delete msg;
}

FLUSHER::Message* CMessagePool::Take() {
  FLUSHER::Message* msg = nullptr;
  if (m_kept.try_pop(msg)) {
    m_count.fetch_sub(1, std::memory_order_relaxed);
    return msg;
  }
  return new FLUSHER::Message;
}

void CMessagePool::Give(FLUSHER::Message* msg) {
  if (msg == nullptr) return;
  // A message that held a large one keeps that room: it is not kept, so that a burst of them is given back.
  if (m_count.load(std::memory_order_relaxed) >= kKept || msg->ByteSizeLong() > kLargestKept) {
    delete msg;
    return;
  }
  m_count.fetch_add(1, std::memory_order_relaxed);
  m_kept.push(msg);
}
