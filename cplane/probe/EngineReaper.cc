#include "cplane/probe/EngineReaper.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/RecordLine.h"

namespace veltor::domain::probe {

namespace {

// How often the children of other sessions left to the agent are looked for while nothing else wakes the thread.
constexpr int kSweepMs = 5000;
// How often an engine that ended as another's child is looked at again.
constexpr int kElsewhereMs = 20;

bool Ended(int process) {
  pollfd p = {process, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// The wait status of a child whose end waitid reported.
int StatusOf(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
}

// "state ppid pgrp session" of /proc/<pid>/stat, after the command name (which may hold blanks and parentheses).
bool ReadStat(const std::string& pid, char& state, pid_t& parent, pid_t& session) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  pid_t group = 0;
  return static_cast<bool>(fields >> state >> parent >> group >> session);
}

}  // namespace

bool BecomeSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

CEngineReaper::~CEngineReaper() { Stop(); }

void CEngineReaper::Start() {
  std::lock_guard lock(m_mutex);
  if (m_thread.joinable()) return;
  m_wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake.valid()) CPrintErrno(errno).throw_runtime_exception("[REAPER] eventfd:");
  m_ending = false;
  m_thread = std::thread([this] { Run(); });
}

void CEngineReaper::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_ending = true;
  }
  Wake();
  m_thread.join();
}

void CEngineReaper::Wake() {
  const uint64_t one = 1;
  if (m_wake.valid() && write(m_wake.get(), &one, sizeof one) < 0 && errno != EAGAIN)
    VELTLOG(WARN) << "[REAPER] cannot wake the reaper: " << CPrintErrno(errno).text();
}

void CEngineReaper::Add(Watched w) {
  if (!w.process.valid()) return;
  {
    std::lock_guard lock(m_mutex);
    m_watched.push_back(std::move(w));
  }
  Wake();
}

CEngineReaper::Watched CEngineReaper::Held(platform::UniqueFd process, pid_t pid, const Engine& engine) {
  Watched w;
  w.process = std::move(process);
  w.pid = pid;
  w.engine = engine;
  return w;
}

void CEngineReaper::Watch(platform::UniqueFd process, pid_t pid, const Engine& engine, bool starter) {
  Watched w = Held(std::move(process), pid, engine);
  w.starter = starter;
  Add(std::move(w));
}

void CEngineReaper::WatchStarting(platform::UniqueFd process, pid_t pid, const Engine& engine) {
  Watched w = Held(std::move(process), pid, engine);
  w.starting = true;
  Add(std::move(w));
}

void CEngineReaper::Adopt(platform::UniqueFd process, pid_t pid, const Engine& engine,
                          std::function<bool()> endedInOrder) {
  Watched w = Held(std::move(process), pid, engine);
  w.adopted = true;
  w.endedInOrder = std::move(endedInOrder);
  Add(std::move(w));
}

CEngineReaper::StartEnd CEngineReaper::EndStart(pid_t pid) {
  StartEnd end;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
      if (it->pid != pid || !it->starting) continue;
      if (!it->ended) {
        // Once its starter has ended, an engine that ended after it said it runs is the agent's child.
        const End how = Reap(*it);
        it->ended = how != End::kRunning;
        it->known = how == End::kReaped;
      }
      if (it->ended) {
        end = {true, it->known, it->status};
        m_watched.erase(it);
      } else {
        it->starting = false;
      }
      break;
    }
  }
  Wake();
  return end;
}

void CEngineReaper::Stopping(const std::string& configFile) {
  std::lock_guard lock(m_mutex);
  for (Watched& w : m_watched)
    if (w.engine.configFile == configFile) w.stopping = true;
}

void CEngineReaper::ReapEnded(int process) {
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(process), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

CEngineReaper::End CEngineReaper::Reap(Watched& w) {
  if (!Ended(w.process.get())) return End::kRunning;
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PIDFD, static_cast<id_t>(w.process.get()), &info, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
  }
  if (rc == 0 && info.si_pid != 0) {
    w.status = StatusOf(info);
    return End::kReaped;
  }
  // Not (yet) the agent's child: a zombie still answers a null signal, one reaped does not.
  return syscall(SYS_pidfd_send_signal, w.process.get(), 0, nullptr, 0) == 0 ? End::kElsewhere : End::kGone;
}

std::string CEngineReaper::EndText(pid_t pid, const std::string& context, std::optional<int> status, bool starter) {
  std::string how;
  if (!status)
    how = " outside a stop, how it ended is not known to this agent";
  else
    how = veltor::utils::proc::WaitStatusText(*status) +
          (WIFSIGNALED(*status) ? ", a signal this agent did not send" : " outside a stop");
  return "veltor pid=" + std::to_string(pid) + " of context " + context + " ended" + (starter ? " during its start" : "") +
         how + ": what it had not flushed since its last flush is lost";
}

void CEngineReaper::Judge(const Watched& w, bool known) const {
  if (w.stopping || (known && WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0)) return;
  const std::string line =
      EndText(w.pid, w.engine.context, known ? std::optional<int>(w.status) : std::nullopt, w.starter);
  VELTLOG(ERROR) << w.engine.logPrefix << line;
  std::string why;
  if (!veltor::cplane::WriteRecordLine(w.engine.record, line, why))
    VELTLOG(WARN) << w.engine.logPrefix << "cannot keep that line in " << w.engine.record << ": " << why;
}

void CEngineReaper::Run() {
  for (;;) {
    // The ends to say, in the order the engines came to be watched, said off the lock (an adopted engine's log
    // is read first): whether each is known.
    std::vector<std::pair<Watched, bool>> ended;
    std::vector<pollfd> fds = {{m_wake.get(), POLLIN, 0}};
    int timeout = kSweepMs;
    {
      std::lock_guard lock(m_mutex);
      if (m_ending) return;
      for (const Watched& w : m_watched) {
        if (w.ended) continue;
        // An end its parent has still to reap, or to leave to the agent as it ends itself, is looked at again
        // soon: its handle stays readable meanwhile.
        if (w.elsewhere)
          timeout = kElsewhereMs;
        else
          fds.push_back({w.process.get(), POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      VELTLOG(ERROR) << "[REAPER] poll failed: " << CPrintErrno(errno).text();
      return;
    }
    uint64_t count = 0;
    if ((fds[0].revents & POLLIN) != 0 && read(m_wake.get(), &count, sizeof count) < 0 && errno != EAGAIN)
      VELTLOG(WARN) << "[REAPER] cannot read its wake-up: " << CPrintErrno(errno).text();
    {
      std::lock_guard lock(m_mutex);
      for (auto it = m_watched.begin(); it != m_watched.end();) {
        const End how = it->ended ? End::kRunning : Reap(*it);
        // Another's child, whose status only its parent learns: its end is all this agent can know.
        if (it->adopted && (how == End::kElsewhere || how == End::kGone)) {
          ended.emplace_back(std::move(*it), false);
          it = m_watched.erase(it);
          continue;
        }
        it->elsewhere = how == End::kElsewhere;
        if (how == End::kRunning || how == End::kElsewhere) {
          ++it;
          continue;
        }
        // One whose start is still to be answered stays for EndStart.
        if (it->starting) {
          it->ended = true;
          it->known = how == End::kReaped;
          ++it;
          continue;
        }
        if (how == End::kReaped) ended.emplace_back(std::move(*it), true);
        it = m_watched.erase(it);
      }
    }
    for (const auto& [w, known] : ended) {
      if (!known && !w.stopping && w.endedInOrder && w.endedInOrder()) continue;
      Judge(w, known);
    }
    SweepOrphans();
  }
}

void CEngineReaper::SweepOrphans() {
  const pid_t self = getpid();
  const pid_t session = getsid(0);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  std::vector<pid_t> ended;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 1 || *end != '\0') continue;
    char state = 0;
    pid_t parent = 0, sid = 0;
    // Children of the agent's own session are its own starts, which their starters wait for.
    if (ReadStat(entry->d_name, state, parent, sid) && parent == self && state == 'Z' && sid != session)
      ended.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  if (ended.empty()) return;
  std::lock_guard lock(m_mutex);
  for (const pid_t pid : ended) {
    bool watched = false;
    for (const Watched& w : m_watched) watched = watched || w.pid == pid;
    int status = 0;
    // A zombie keeps its id until it is reaped, so the id is still that child's.
    if (!watched) waitpid(pid, &status, WNOHANG);
  }
}

CEngineReaper& EngineReaper() {
  static CEngineReaper reaper;
  return reaper;
}

}  // namespace veltor::domain::probe
