#include "hub/flushd/MessagePool.h"

#include <algorithm>

CMessagePool::~CMessagePool() {
  for (FLUSHER::Message* msg : m_taking) delete msg;
  std::vector<FLUSHER::Message*> batch;
  while (m_batches.try_pop(batch))
    for (FLUSHER::Message* msg : batch) delete msg;
}

FLUSHER::Message* CMessagePool::PopKept() {
  if (m_taking.empty()) {
    std::vector<FLUSHER::Message*> batch;
    if (!m_batches.try_pop(batch)) return nullptr;
    m_taking.swap(batch);
  }
  FLUSHER::Message* msg = m_taking.back();
  m_taking.pop_back();
  m_count.fetch_sub(1, std::memory_order_relaxed);
  return msg;
}

FLUSHER::Message* CMessagePool::Take() {
  // Only what a lagging layer thread gave back beyond the steady need is deleted: a few at a time, so that no
  // frame waits behind a long trim.
  for (int n = 0; n < kTrimPerTake && m_count.load(std::memory_order_relaxed) > kKept; ++n) {
    FLUSHER::Message* msg = PopKept();
    if (msg == nullptr) break;
    delete msg;
  }
  if (FLUSHER::Message* msg = PopKept()) return msg;
  return new FLUSHER::Message;
}

void CMessagePool::Give(FLUSHER::Message* msg) {
  std::vector<FLUSHER::Message*> one{msg};
  Give(one);
}

void CMessagePool::Give(std::vector<FLUSHER::Message*>& msgs) {
  // A message that held a large one keeps that room: it is not kept, so that a burst of them is given back.
  const auto large = std::remove_if(msgs.begin(), msgs.end(), [](FLUSHER::Message* msg) {
    if (msg == nullptr) return true;
    if (msg->ByteSizeLong() <= kLargestKept) return false;
    delete msg;
    return true;
  });
  msgs.erase(large, msgs.end());
  if (msgs.empty()) return;
  m_count.fetch_add(msgs.size(), std::memory_order_relaxed);
  m_batches.push(std::move(msgs));
  msgs.clear();
}
