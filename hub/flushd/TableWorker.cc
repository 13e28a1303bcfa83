/*
 * Jobs are queued under a mutex by Post and taken out one at a time by the worker thread in Run,
 * which releases the mutex while a job runs so that posting never waits for one. Drain waits on
 * the same state.
 */
#include "hub/flushd/TableWorker.h"

#include <exception>
#include <utility>

#include "common/VeltLogger.h"

CTableWorker::CTableWorker(std::string tag) : m_tag(std::move(tag)), m_thread([this] { Run(); }) {}

CTableWorker::~CTableWorker() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_posted.notify_one();
  m_thread.join();
}

void CTableWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_posted.notify_one();
}

void CTableWorker::Drain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The running job has already left the queue, so an empty queue alone does not mean the work is
  // done.
  m_done.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void CTableWorker::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_posted.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // quitting, and everything posted has run
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_busy = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << m_tag << "S/R dispatch error = " << e.what();
    }
    job = nullptr;  // what it holds goes before the next one runs
    lock.lock();
    m_busy = false;
    if (m_jobs.empty()) m_done.notify_all();
  }
}

CTableWorker& CTableWorkers::For(const std::string& path) {
  // Paths with the same hash remainder share a worker and run one after another. No lock guards
  // the array.
  std::unique_ptr<CTableWorker>& worker = m_workers[std::hash<std::string>()(path) % kWorkers];
  if (!worker) worker = std::make_unique<CTableWorker>(m_tag);
  return *worker;
}

void CTableWorkers::Drain(void (*last)()) {
  // Posted to all workers before waiting on any, so the last steps run side by side.
  if (last != nullptr)
    for (const std::unique_ptr<CTableWorker>& worker : m_workers)
      if (worker) worker->Post(last);
  for (const std::unique_ptr<CTableWorker>& worker : m_workers)
    if (worker) worker->Drain();
}
