#include "hub/flushd/FlushScheduler.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <set>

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
  for (const Task& task : m_tasks) {
    if (task.event != event || count % task.everyNth != 0) continue;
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
