#pragma once
// The threads of an export run and what passes between them: the work queue (one item per flow directory
// and query), the result queue (records and progress, to the one writer), the workers and the cancel flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/VeltTimeWindow.h"
#include "hub/stores/FlowStreamerQ.h"
#include "hub/stores/SessItem.h"

namespace veltor::flowexport {

// Set by the signal thread and by the writer at the record limit; read by Pop, the workers and the writer.
extern std::atomic<bool> fGotCancel;

constexpr size_t kQueueCapacity = 100000;

template <typename T>
class ThreadSafeQueue {
 public:
  explicit ThreadSafeQueue(size_t capacity = kQueueCapacity) : m_capacity(capacity) {}

  // Waits while full; after a shutdown the element is dropped (and with it a record it owns).
  void Push(T item) {
    std::unique_lock<std::mutex> lock(m_lock);
    WaitForRoom(lock);
    if (m_shutdown.load()) {
      m_notEmpty.notify_all();
      return;
    }
    m_items.push_back(std::move(item));
    if (m_popWaiters > 0) m_notEmpty.notify_one();
  }
  // Push of every element of `items` in order under one lock (emptied); waits while the queue is full, so it
  // may pass the capacity by less than the batch's size. After a shutdown the elements are dropped.
  void PushBatch(std::vector<T>& items) {
    if (items.empty()) return;
    std::unique_lock<std::mutex> lock(m_lock);
    WaitForRoom(lock);
    if (m_shutdown.load()) {
      m_notEmpty.notify_all();
      items.clear();
      return;
    }
    for (T& item : items) m_items.push_back(std::move(item));
    items.clear();
    if (m_popWaiters > 0) m_notEmpty.notify_all();
  }
  // False once shut down (queued elements stay unread), or after a quiet 100 ms while the cancel flag is up.
  bool Pop(T& out) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!WaitForItems(lock)) return false;
    out = std::move(m_items.front());
    m_items.pop_front();
    if (m_pushWaiters > 0) m_notFull.notify_one();
    return true;
  }
  // Every queued element into `out` (appended) under one lock. With `wait`, waits as Pop does and returns as
  // Pop; without, returns at once: false only once shut down, and true with nothing taken when empty.
  bool PopBatch(std::deque<T>& out, bool wait) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_shutdown.load()) return false;
    if (m_items.empty()) {
      if (!wait) return true;
      if (!WaitForItems(lock)) return false;
    }
    if (out.empty()) {
      out.swap(m_items);
    } else {
      for (T& item : m_items) out.push_back(std::move(item));
      m_items.clear();
    }
    if (m_pushWaiters > 0) m_notFull.notify_all();
    return true;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.size();
  }
  void Shutdown() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shutdown.store(true);
    m_notEmpty.notify_all();
    m_notFull.notify_all();
  }

 private:
  // Waiters are counted so that a move between two busy threads costs no wake-up call.
  void WaitForRoom(std::unique_lock<std::mutex>& lock) {
    while (m_items.size() >= m_capacity && !m_shutdown.load()) {
      ++m_pushWaiters;
      m_notFull.wait(lock);
      --m_pushWaiters;
    }
  }
  // True with an element queued; false once shut down or after a quiet 100 ms slice while the cancel flag is up.
  bool WaitForItems(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (m_shutdown.load()) return false;
      if (!m_items.empty()) return true;
      ++m_popWaiters;
      const std::cv_status waited =
          m_notEmpty.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      --m_popWaiters;
      if (waited == std::cv_status::timeout && fGotCancel.load()) return false;
    }
  }

  std::deque<T> m_items;
  std::mutex m_lock;
  std::condition_variable m_notEmpty, m_notFull;
  std::atomic<bool> m_shutdown{false};
  size_t m_capacity;
  int m_popWaiters = 0, m_pushWaiters = 0;
};

struct WorkItem {
  std::string dir;  // empty: the end marker of one worker
  int32_t index = 0;
  int32_t resultCount = 0;
  dbz::bumpz::CYSessItem query;
  CVeltTimeWindow window;
};

struct ResultItem {
  enum Type : int32_t { kRecord = 0, kEnd = 2, kProgress = 3 };
  int32_t type = kRecord;
  std::unique_ptr<dbz::bumpz::CYSessItem> record;
  int32_t index = 0;
  int32_t value = 0;
};

// A worker thread: queries work items until an end marker, a failed Pop or the cancel flag. A work item
// whose store fails is logged, counted in `failed` and skipped; a finished one reports 100 for its slot.
void workerFunction(ThreadSafeQueue<WorkItem>& work, ThreadSafeQueue<ResultItem>& results,
                    const CFlowStreamerQ::Options& options, std::atomic<int>& failed);

}  // namespace veltor::flowexport
