#pragma once
// Threads a program starts for work that ends by itself (an archiver pass, a removal, a request's executor)
// and that must not run on while the program ends: each finished one is joined when the next starts, and
// JoinAll waits for the rest. Not thread-safe: one thread starts and joins them, or the caller locks.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace veltor::utils {

class CJoinedThreads {
 public:
  CJoinedThreads() = default;
  CJoinedThreads(const CJoinedThreads&) = delete;
  CJoinedThreads& operator=(const CJoinedThreads&) = delete;
  ~CJoinedThreads() { JoinAll(); }

  // Joins the threads that have finished, then runs `work` on a new one. Throws std::system_error when no
  // thread can be started (nothing is then kept).
  void Start(std::function<void()> work);
  // Joins the threads whose work has returned.
  void JoinFinished();
  // Waits for every thread.
  void JoinAll();
  size_t size() const { return m_threads.size(); }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> m_threads;
};

}  // namespace veltor::utils
