#include "hub/flushd/FlushScheduler.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace config = veltor::utils::config;

namespace {

struct SharedState {
  std::mutex lock;  // over the counts only: programs start outside it
  std::map<int32_t, int32_t> counts{{CFlushScheduler::kSliceSlide, 0}, {CFlushScheduler::kEndOfFlush, 0}};
  std::mutex childLock;
  std::vector<pid_t> children;  // started programs that may still run
  std::set<std::string> missing;  // programs already reported as not installed
};

// Each start watches its child for up to half a second, and a slide starts six programs: on the layer
// thread that would hold its next flush (the last one of an import among them) for up to three seconds. The
// starts run on one thread of the process instead, one after the other in the order they were asked for.
class ProgramStarter {
 public:
  ~ProgramStarter() { Finish(); }

  void Post(std::function<void()> starts) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.push_back(std::move(starts));
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    m_changed.notify_one();
  }

  // Runs what was asked for and ends the thread; a later Post starts it again.
  void Finish() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_thread.joinable()) return;
      m_finishing = true;
      m_changed.notify_one();
    }
    m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_thread = std::thread();
    m_finishing = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_finishing; });
      if (m_queue.empty()) return;
      std::function<void()> starts = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      starts();
      lock.lock();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_queue;
  bool m_finishing = false;
  std::thread m_thread;
};

ProgramStarter& Starter() {
  static ProgramStarter starter;
  return starter;
}

SharedState& Shared() {
  static SharedState state;
  return state;
}

// Collects the programs that have ended since the last call, so that none stays a zombie.
void ReapChildren() {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> guard(s.childLock);
  std::erase_if(s.children, [](pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) != 0;  // ended now, or reaped before (ECHILD)
  });
}

void RememberChild(pid_t pid) {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> guard(s.childLock);
  s.children.push_back(pid);
}

}  // namespace

const std::vector<CFlushScheduler::Task>& CFlushScheduler::TaskTable() {
  static const std::vector<Task> table = {
      {kSliceSlide, 1, "veltor_cattrf", {}},       {kSliceSlide, 1, "veltor_archiver", {}},
      {kSliceSlide, 1, "veltor_cachebuild", {}},   {kSliceSlide, 1, "veltor_summslice", {}},
      {kSliceSlide, 1, "veltor_cleanpersist", {}}, {kSliceSlide, 1, "veltor_bucketizer", {"-c"}},
      {kEndOfFlush, 15, "veltor_resolveip", {}},
  };
  return table;
}

CFlushScheduler::CFlushScheduler(const std::string& configFile)
    : m_tasks(TaskTable()),
      m_programDir(config::GetString(configFile, "/ZYDASurgeConfig/App/BinDirectory", "")),
      m_configFile(configFile) {
  if (m_programDir.empty()) {
    // Running whatever sits in a shared default directory would run anyone's program as the daemon.
    static std::once_flag once;
    std::call_once(once, [] {
      VELTLOG(WARN) << "[SCHEDULER] "
                    << "/ZYDASurgeConfig/App/BinDirectory is not set: no post-flush program runs";
    });
  }
}

bool CFlushScheduler::Signal(int32_t event, bool ready) {
  const int32_t own = ++m_counts[event];
  bool first = false;
  {
    SharedState& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.counts[event] < own) {
      s.counts[event] = own;
      first = true;
    } else {
      m_counts[event] = s.counts[event];  // another layer thread has handled this occurrence
    }
  }
  ReapChildren();
  if (first && ready) Spawn(event, own);
  return first && ready;
}

void CFlushScheduler::FinishStarts() { Starter().Finish(); }

void CFlushScheduler::OnSlicesFlagged() {
  int32_t count = 0;
  {
    SharedState& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    count = s.counts[kSliceSlide];
  }
  ReapChildren();
  Spawn(kSliceSlide, count);
}

bool CFlushScheduler::Trusted(const std::string& path) const {
  const uid_t self = geteuid();
  for (const std::string& p : {path, m_programDir}) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return true;  // a missing program fails its start, which is logged
    if ((st.st_uid != 0 && st.st_uid != self) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      VELTLOG(ERROR) << "[SCHEDULER]"
                     << "skipping tool " << path << ": " << p
                     << " may be written by others than root and the daemon's user";
      return false;
    }
  }
  return true;
}

void CFlushScheduler::Spawn(int32_t event, int32_t count) const {
  if (m_programDir.empty()) return;
  std::vector<Task> due;
  for (const Task& task : m_tasks)
    if (task.event == event && count % task.everyNth == 0) due.push_back(task);
  if (due.empty()) return;
  // The scheduler belongs to a layer thread that may end before the starts have run: they get copies.
  Starter().Post([this_ = *this, due = std::move(due)] { this_.Start(due); });
}

void CFlushScheduler::Start(const std::vector<Task>& due) const {
  for (const Task& task : due) {
    std::vector<std::string> args = {m_programDir + "/" + task.program};
    args.insert(args.end(), task.options.begin(), task.options.end());
    args.push_back(m_configFile);
    // Some of the table's programs are optional: one that is not installed is no error at every slide.
    struct stat st {};
    if (stat(args[0].c_str(), &st) != 0 && errno == ENOENT) {
      SharedState& s = Shared();
      std::lock_guard<std::mutex> guard(s.childLock);
      if (s.missing.insert(task.program).second)
        VELTLOG(INFO) << "[SCHEDULER]"
                      << task.program << " not installed in " << m_programDir << ": not run";
      continue;
    }
    std::string text;
    for (const std::string& a : args) text += a + " ";
    VELTLOG(INFO) << "[SCHEDULER]"
                  << "spawning cmd=" << text;
    if (!Trusted(args[0])) continue;
    try {
      const int pid = veltor::utils::proc::RunExecvp(args);
      if (pid > 0) RememberChild(pid);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[SCHEDULER]"
                     << "skipping tool with execvp() error =" << e.what();
    }
  }
}
