/*
 * Starts a domain's agent programs, finds the process each start left behind and reports those
 * that did not stay up. LaunchAgent returns an AgentStart; PrintStarted passes one with a held
 * process on to the caller, WhyNotRunning words the failures, and PrintEndedAgents later checks
 * the started ones again. For log errors, MarkAgentLogs has to run before the start and
 * PrintErrorsSince after it, since the second reports what was added to the first's snapshot.
 * DomainFileAccount supplies the owner that pid files and logs are checked against.
 */
#include "cli/AgentControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/DomainLaunch.h"
#include "cli/Interrupt.h"
#include "cli/ProcessControl.h"
#include "common/ConfigUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;

namespace {

// The logger's labels EMERG, FATAL, ALERT, CRIT and ERROR, searched in a log line.
const char* const kErrorLevelsPattern = R"(\s(EMERG|FATAL|ALERT|CRIT|ERROR)\s)";

// getline's buffer.
struct LineBuffer {
  // getline allocates and enlarges the buffer with malloc, so it is released with free, on every
  // way out of the reading function.
  ~LineBuffer() { free(data); }
  char* data = nullptr;
  size_t capacity = 0;
};

}  // namespace

// The name captured by argPattern wins over the connected domain. With neither, the usage goes to
// stderr and the result is empty, which callers must test for.
std::string DomainOfCommand(const CHandlerBase& command, const char* line, const char* argPattern, const char* verb) {
  std::string name;
  RE2::PartialMatch(line, argPattern, &name);
  if (name.empty()) name = command.state->domain;
  if (name.empty())
    std::cerr << "Error : Usage  '" << verb << " domain <domain_name>' or 'connect domain <domain_name>' and then '"
              << verb << " domain'" << std::endl;
  return name;
}

// For id X and program P this is <DomainRoot>/X/run/P.pid, with DomainRoot read from the
// configuration.
std::string AgentPidFile(const std::string& cfg, const std::string& id, const std::string& program) {
  return proc::MkPath({veltor::utils::config::GetString(cfg, "//Node/DomainRoot"), id, "run", program + ".pid"});
}

// Goes by modification time; of files with equal times the first one listed stays. Returns an
// empty string when no file matches.
std::string NewestLog(const std::string& dir, const std::string& prefix) {
  std::string newest;
  time_t newestTime = 0;
  proc::L_files_in_directory(dir, prefix + ".*", 0, [&](const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (newest.empty() || st.st_mtime > newestTime)) {
      newest = path;
      newestTime = st.st_mtime;
    }
    return true;
  });
  return newest;
}

// The account is the owner of the directory holding the configuration. There is none when the
// caller is not root, the directory cannot be examined or root owns it; OpenAccountFile then skips
// its owner check.
std::optional<uid_t> DomainFileAccount(const std::string& cfg) {
  struct stat st {};
  if (geteuid() != 0 || lstat(proc::Dirname(cfg).c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

int OpenAccountFile(const std::string& path, const std::optional<uid_t>& owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last path component. Type and owner are then checked on the open descriptor, so they
  // describe the very file that will be read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (owner && st.st_uid != *owner) err = EPERM;
  if (err == 0) return fd;
  close(fd);
  // close may change errno, so the reason is set again after it for callers that print strerror.
  errno = err;
  return -1;
}

pid_t AccountPid(const std::string& pidFile, const std::optional<uid_t>& owner) {
  return proc::PidFromFile(pidFile, owner);
}

// A pid file can outlive its agent and the number can pass to another process, so a live pid is
// not enough: one of its arguments must also contain the program name.
bool AgentRuns(const std::string& pidFile, const std::string& program, const std::optional<uid_t>& owner) {
  const pid_t pid = AccountPid(pidFile, owner);
  if (pid <= 1 || ProcessGone(pid)) return false;
  for (const std::string& arg : proc::ProcessArguments(pid))
    if (arg.find(program) != std::string::npos) return true;
  return false;
}

std::string AgentPidText(const std::string& pidFile, const std::optional<uid_t>& owner) {
  const pid_t pid = AccountPid(pidFile, owner);
  return pid > 1 ? std::to_string(pid) : "";
}

CStartRow::CStartRow(const std::string& program)
    : m_head("   * " + Pad(program, 20)), m_terminal(isatty(STDOUT_FILENO) == 1) {
  std::cout << std::left << m_head << std::flush;
}

// Dots are drawn only on a terminal; output sent to a file or pipe keeps just the row head.
void CStartRow::Tick() {
  if (!m_terminal) return;
  std::cout << "." << std::flush;
  m_dotted = true;
}

void CStartRow::Rest() {
  if (!m_dotted) return;
  // Back to the row's start, the head again and the dots after it erased.
  std::cout << "\r" << m_head << "\33[K";
  m_dotted = false;
}

// The result holds a process only if the start ended without failure and a process was admitted.
// On an early return pidFile and owner stay unset, so the caller should look at `start` first.
AgentStart LaunchAgent(const Cmd_State& state, const std::string& cfg, const std::string& program,
                       const std::string& id, const std::vector<std::string>& extra, const std::vector<int>& caps,
                       int waitMs, const std::function<void()>& tick) {
  namespace config = veltor::utils::config;
  AgentStart a;
  a.program = program;
  a.id = id;
  const std::string binDir = config::GetString(cfg, "//Node/BinDir");
  a.path = DomainProgramPath(state.prefix, binDir, program);
  std::vector<std::string> args{"-demon", cfg, id};
  args.insert(args.end(), extra.begin(), extra.end());
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  a.start = StartDomainProgram(state.prefix, cfg, binDir, program, args, caps, std::chrono::milliseconds(waitMs), [&] {
    if (tick && Clock::now() >= next) {
      tick();
      // Steps from the previous deadline, not from the current time, so late callbacks do not make
      // the ticks drift.
      next += std::chrono::seconds(1);
    }
    return Interrupted();
  });
  if (!a.start.ended || a.start.Failed()) return a;
  const std::optional<uid_t> uid = DomainFileAccount(cfg);
  a.pidFile = AgentPidFile(cfg, id, program);
  a.owner = uid;
  const pid_t recorded = AccountPid(a.pidFile, uid);
  a.agent = proc::CStartedProcess(AdmitAgent(recorded, program, cfg, id, uid), recorded);
  if (!a.agent.Held()) {
    // Used when the recorded pid was not admitted. With two or more matching processes nothing
    // tells which belongs to this start, so none is taken.
    const std::vector<pid_t> running = AgentProcesses(program, cfg, id);
    if (running.size() == 1) a.agent = proc::CStartedProcess(AdmitAgent(running[0], program, cfg, id, uid), running[0]);
  }
  return a;
}

// Completes the row whose head is already printed. When `started` is given the agent is moved into
// it, and the caller must use that object from then on.
bool PrintStarted(AgentStart& agent, const std::string& cert, AgentStart* started) {
  if (!agent.agent.Held()) {
    std::cout << std::endl;
    return false;
  }
  std::cout << " started with new pid=" << Pad(std::to_string(agent.agent.Pid()), 8) << " public-key=" << cert
            << std::endl;
  if (started) *started = std::move(agent);
  return true;
}

std::string WhyNotRunning(const AgentStart& agent, const std::string& pidFile, int waitMs) {
  if (agent.start.Failed()) return agent.start.FailureText(agent.path);
  // Whole seconds only: a wait of 2500 ms is reported as 2 seconds.
  if (!agent.start.ended) return agent.path + " did not start within " + std::to_string(waitMs / 1000) + " seconds";
  return proc::DaemonStart::UnrecordedText(agent.path, pidFile);
}

bool StillRuns(const AgentStart& agent) { return agent.agent.Running(); }

// Agents without a held process are left out, so positions here need not match those in `started`.
std::vector<int> EndHandles(const std::vector<AgentStart>& started) {
  std::vector<int> handles;
  for (const AgentStart& a : started)
    if (a.agent.Held()) handles.push_back(a.agent.Fd());
  return handles;
}

bool PrintEndedAgents(const std::vector<AgentStart>& started) {
  // Long enough for an exit's own clean-up, which a sanitizer's leak check stretches.
  constexpr auto kEndingWait = std::chrono::seconds(10);
  bool all = true;
  for (const AgentStart& a : started) {
    // A running process that its pid file no longer names is taken to be on its way out. It gets
    // up to 10 seconds, in steps of 100 ms, so that its end can be reported; an interrupt cuts the
    // wait short.
    if (StillRuns(a) && AccountPid(a.pidFile, a.owner) != a.agent.Pid()) {
      const auto until = std::chrono::steady_clock::now() + kEndingWait;
      while (!a.agent.EndsWithin(std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < until &&
             !Interrupted()) {
      }
    }
    if (StillRuns(a)) continue;
    std::cout << std::flush;
    std::cerr << "   ! " << a.agent.EndedText(a.Name()) << std::endl;
    all = false;
  }
  return all;
}

AgentLogMark MarkAgentLogs(const std::string& agent, const std::string& dir, const std::string& prefix) {
  AgentLogMark mark{agent, dir, prefix, {}};
  proc::L_files_in_directory(dir, prefix + ".*", 0, [&](const std::string& path) {
    struct stat st {};
    // Device and inode identify the file behind the name, so a log replaced under the same path is
    // later recognized as new.
    if (lstat(path.c_str(), &st) == 0) mark.before[path] = {st.st_dev, st.st_ino, st.st_size};
    return true;
  });
  return mark;
}

namespace {

// The error lines `log` gained past `from` (the last 20); false, with the error line naming the log, when it
// cannot be read.
bool AppendedErrors(const std::string& log, off_t from, const std::optional<uid_t>& owner,
                    std::deque<std::string>& lines) {
  const int fd = OpenAccountFile(log, owner);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    if (fd >= 0) close(fd);
    return false;
  }
  // From here fclose also closes the descriptor. Only when fdopen fails does it still have to be
  // closed by hand.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "r"), fclose);
  if (!file) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    close(fd);
    return false;
  }
  // Of a very large addition only its last 10 MB: the errors that matter are near its end.
  if (st.st_size - from > 20000000) from = st.st_size - 10000000;
  // With from at 5 MB and a size of 30 MB, 25 MB were added, so reading starts at 20 MB, perhaps
  // in the middle of a line.
  if (from > 0) fseeko(file.get(), from, SEEK_SET);
  const RE2 error(kErrorLevelsPattern);
  LineBuffer buffer;
  for (ssize_t n; (n = getline(&buffer.data, &buffer.capacity, file.get())) >= 0;) {
    std::string text(buffer.data, n);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The pattern wants white space on both sides of the level, so a level word that begins or
    // ends the line does not count.
    if (RE2::PartialMatch(text, error)) {
      lines.push_back(text);
      if (lines.size() > 20) lines.pop_front();
    }
  }
  // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
  if (ferror(file.get())) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool PrintErrorsSince(const AgentLogMark& mark, const std::optional<uid_t>& owner) {
  struct Grown {
    std::string path;
    off_t from;
    time_t modified;
  };
  std::vector<Grown> grown;
  proc::L_files_in_directory(mark.dir, mark.prefix + ".*", 0, [&](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;
    // Stays 0 for a new, replaced or shortened file, which is read whole. A file marked at 400
    // bytes is read from 400 if it now has 900, and from 0 if it has 100.
    off_t from = 0;
    const auto seen = mark.before.find(path);
    if (seen != mark.before.end() && seen->second.device == st.st_dev && seen->second.inode == st.st_ino) {
      // The same file: only what was written since, unless it was cut short (rotated by copying) meanwhile.
      if (st.st_size == seen->second.size) return true;
      if (st.st_size > seen->second.size) from = seen->second.size;
    }
    grown.push_back({path, from, st.st_mtime});
    return true;
  });
  // Oldest change first, so the most recent errors are printed last.
  std::stable_sort(grown.begin(), grown.end(), [](const Grown& a, const Grown& b) { return a.modified < b.modified; });
  bool ok = true;
  for (const Grown& g : grown) {
    std::deque<std::string> lines;
    if (!AppendedErrors(g.path, g.from, owner, lines)) {
      // One unreadable log makes the result false, but the remaining logs are still printed.
      ok = false;
      continue;
    }
    if (lines.empty()) continue;
    std::cout << "Errors logged by " << mark.agent << " during this start, in " << g.path << ":" << std::endl;
    for (const std::string& l : lines) std::cout << l << std::endl;
  }
  return ok;
}

}  // namespace veltor::cli
