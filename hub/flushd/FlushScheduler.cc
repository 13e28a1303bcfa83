#include "hub/flushd/FlushScheduler.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

// A program the scheduler started, held by a handle taken while it was still the daemon's unreaped child, so
// that no process that took its id later is ever waited for or signalled.
struct StartedProgram {
  proc::CStartedProcess process;
  std::string program;
  std::string Named() const { return program + " (pid " + std::to_string(process.Pid()) + ")"; }
};

struct SharedState {
  std::mutex lock;  // over the counts only: programs start outside it
  std::map<int32_t, int32_t> counts{{CFlushScheduler::kSliceSlide, 0}, {CFlushScheduler::kEndOfFlush, 0}};
  std::mutex childLock;
  std::vector<StartedProgram> children;  // started programs that may still run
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

// Collects a program that has ended, so that it stays no zombie; false while it runs.
bool Collected(const StartedProgram& child) {
  if (child.process.Running()) return false;
  siginfo_t info{};
  // ECHILD: reaped already (by the start's watch, or at its exit in a daemon that ignores SIGCHLD).
  waitid(P_PIDFD, static_cast<id_t>(child.process.Fd()), &info, WEXITED | WNOHANG);
  return true;
}

// Collects the programs that have ended since the last call.
void ReapChildren() {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> guard(s.childLock);
  std::erase_if(s.children, Collected);
}

void RememberChild(StartedProgram child) {
  SharedState& s = Shared();
  std::lock_guard<std::mutex> guard(s.childLock);
  s.children.push_back(std::move(child));
}

std::string Names(const std::vector<StartedProgram>& programs) {
  std::string text;
  for (const StartedProgram& p : programs) text += (text.empty() ? "" : ", ") + p.Named();
  return text;
}

// How long a program SIGKILL was sent to is waited for: the kill itself does not wait on the program.
constexpr std::chrono::milliseconds kKillWait{1000};

std::string Seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return std::to_string(ms / 1000) + (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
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

void CFlushScheduler::EndPrograms(std::chrono::milliseconds wait, std::chrono::milliseconds grace) {
  std::vector<StartedProgram> running;
  {
    SharedState& s = Shared();
    std::lock_guard<std::mutex> guard(s.childLock);
    std::erase_if(s.children, Collected);
    running = std::move(s.children);
    s.children.clear();
  }
  if (running.empty()) return;
  VELTLOG(INFO) << "[SCHEDULER] "
                << "waiting up to " << Seconds(wait) << " for the post-flush programs still running: "
                << Names(running);
  const auto left = [](std::chrono::steady_clock::time_point until) {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      until - std::chrono::steady_clock::now()));
  };
  const auto waitUntil = std::chrono::steady_clock::now() + wait;
  for (const StartedProgram& p : running) p.process.EndsWithin(left(waitUntil));
  std::erase_if(running, Collected);
  if (!running.empty()) {
    // Every task leaves its stores readable when it is ended and redoes its work at its next run: the stop
    // ends it rather than leaving it to run on after the daemon, in a tree that may be removed.
    VELTLOG(WARN) << "[SCHEDULER] "
                  << "ending with SIGTERM the post-flush programs still running " << Seconds(wait)
                  << " after the daemon's stop: " << Names(running);
    for (const StartedProgram& p : running) syscall(SYS_pidfd_send_signal, p.process.Fd(), SIGTERM, nullptr, 0);
    const auto termUntil = std::chrono::steady_clock::now() + grace;
    for (const StartedProgram& p : running) {
      bool killed = false;
      const std::string failed = proc::TerminateProcessByHandle(p.process.Fd(), left(termUntil), kKillWait, &killed);
      if (!failed.empty())
        VELTLOG(ERROR) << "[SCHEDULER] " << p.Named() << " could not be ended: " << failed;
      else if (killed)
        VELTLOG(WARN) << "[SCHEDULER] " << p.Named() << " did not end within " << Seconds(grace)
                      << " of SIGTERM: killed";
      Collected(p);
    }
  }
  VELTLOG(INFO) << "[SCHEDULER] "
                << "the post-flush programs the daemon started have ended";
}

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
    // The handle is taken while the child cannot have been reaped yet: SIGCHLD at its default keeps it a
    // zombie until collected, even in a detached daemon, which ignores it.
    veltor::platform::ScopedDefaultSigchld sigchld;
    StartedProgram child{{}, task.program};
    const auto hold = [&child](pid_t pid) {
      if (!child.process.Held())
        child.process = proc::CStartedProcess(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), pid);
      return false;
    };
    try {
      proc::RunExecvp(args, hold);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[SCHEDULER]"
                     << "skipping tool with execvp() error =" << e.what();
    }
    // Held also after a start that said it failed: such a child mostly ends at once, and is waited for if not.
    if (child.process.Held() && !Collected(child)) RememberChild(std::move(child));
  }
}
