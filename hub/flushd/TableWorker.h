#pragma once
// Threads that run one layer thread's slice-table writes (seen keys, toppers) beside the layer thread's own
// work: the SQLite inserts of a large flush's new keys took most of the layer thread's time at an import's
// end, while it could already parse and store the flush's next groups. A file's writes all go to one worker
// (by its path), in the order posted; other files' go on beside them. A job that throws is logged at ERROR
// with the layer's tag; the job itself rolls back what it left open. The layer thread waits for every posted
// job (Drain, with the step that commits what the workers hold open) before an engine flush's end is logged
// and at every other engine-level step, so that what a completed flush holds is committed when its end is
// logged, and a slice is flagged only after its writes.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class CTableWorker {
 public:
  explicit CTableWorker(std::string tag);
  // Runs what was posted, then ends the thread.
  ~CTableWorker();
  CTableWorker(const CTableWorker&) = delete;
  CTableWorker& operator=(const CTableWorker&) = delete;

  void Post(std::function<void()> job);
  // Returns once every job posted before has run.
  void Drain();

 private:
  void Run();

  std::string m_tag;
  std::mutex m_mutex;
  std::condition_variable m_posted, m_done;
  std::deque<std::function<void()>> m_jobs;
  bool m_busy = false;
  bool m_quit = false;
  std::thread m_thread;  // last: started once the members above are ready
};

class CTableWorkers {
 public:
  static constexpr size_t kWorkers = 4;

  explicit CTableWorkers(std::string tag) : m_tag(std::move(tag)) {}
  // The worker of the file at `path` (started at first use).
  CTableWorker& For(const std::string& path);
  // Returns once every job posted to any worker before has run; `last`, when given, runs on every started
  // worker after its jobs (what it throws is logged as a job's error).
  void Drain(void (*last)() = nullptr);

 private:
  std::string m_tag;
  std::array<std::unique_ptr<CTableWorker>, kWorkers> m_workers;
};
