#include "common/JoinedThreads.h"

#include <utility>

namespace veltor::utils {

void CJoinedThreads::Start(std::function<void()> work) {
  JoinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Room first: once the thread runs, keeping it must not throw, or a joinable thread would be destroyed.
  m_threads.reserve(m_threads.size() + 1);
  std::thread thread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  m_threads.push_back({std::move(thread), std::move(done)});
}

void CJoinedThreads::JoinFinished() {
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = m_threads.erase(it);
  }
}

void CJoinedThreads::JoinAll() {
  for (Running& running : m_threads) running.thread.join();
  m_threads.clear();
}

}  // namespace veltor::utils
