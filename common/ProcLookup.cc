// PID files and process lookup of veltor::utils::proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"

namespace veltor::utils::proc {

namespace {

constexpr const char* kPgrep = "/usr/bin/pgrep";

// No process id is larger (the kernel's PID_MAX_LIMIT, the bound of its pid_max).
constexpr long kMaxPid = 4L * 1024 * 1024;

// pgrep's exit code (0 with ids in out, 1 when nothing matched), or -1 when it could not be run.
int RunPgrep(const std::string& pattern, std::string& out) {
  // "--" keeps a pattern that begins with "-" from being read as an option.
  return RunPopen2(std::vector<std::string>{kPgrep, "-f", "--", pattern}, out);
}

// Whether the process behind the handle ends within `limit`.
bool EndsWithin(int watch, std::chrono::milliseconds limit) {
  pollfd ended{watch, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The recorded process while it matches, waited on for up to `seconds` one-second rounds (0: looked at once):
// its id, or 0 at the first look that finds none. With `notSelf`, the caller's own id is none.
pid_t PollRecorded(const std::string& pidFile, const std::string& pattern, int seconds, bool notSelf) {
  for (int waited = 0;; ++waited) {
    pid_t pid = 0;
    const platform::UniqueFd process(OpenRecordedProcess(pidFile, pattern, &pid));
    if (!process.valid() || (notSelf && pid == getpid())) return 0;
    if (waited >= seconds) return pid;
    EndsWithin(process.get(), std::chrono::seconds(1));
  }
}

}  // namespace

std::vector<std::string> ProcessArguments(pid_t pid) {
  std::vector<std::string> args;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  // Read with plain calls into one buffer: every walk of /proc reads this of each process.
  const platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return args;
  std::string raw;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    raw.append(chunk, static_cast<size_t>(got));
  }
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

namespace {

// Where `program` stands in a process's arguments (RunsProgramWith's rule: the first, or the second for a
// script of that name run by its interpreter); npos when it is not that program.
size_t ProgramAt(const std::vector<std::string>& args, const std::string& program) {
  for (size_t at = 0; at < args.size() && at < 2; ++at)
    if (Basename(args[at]) == program) return at;
  return std::string::npos;
}

bool AnyAfter(const std::vector<std::string>& args, size_t at, const std::function<bool(const std::string&)>& isFile) {
  for (size_t i = at + 1; i < args.size(); ++i)
    if (isFile(args[i])) return true;
  return false;
}

}  // namespace

bool RunsProgramWith(pid_t pid, const std::string& program, const std::function<bool(const std::string&)>& isFile) {
  const std::vector<std::string> args = ProcessArguments(pid);
  const size_t at = ProgramAt(args, program);
  return at != std::string::npos && AnyAfter(args, at, isFile);
}

CProgramProcesses::CProgramProcesses(const std::string& program) {
  ProcessesWhere([&](pid_t pid) {
    std::vector<std::string> args = ProcessArguments(pid);
    const size_t at = ProgramAt(args, program);
    if (at != std::string::npos) m_found.push_back({pid, at, std::move(args)});
    return false;
  });
}

std::vector<pid_t> CProgramProcesses::On(const std::string& file) const {
  std::vector<pid_t> on;
  for (const Found& f : m_found)
    if (AnyAfter(f.args, f.program, [&](const std::string& arg) { return arg == file; })) on.push_back(f.pid);
  return on;
}

namespace {

// The parent and the start time (clock ticks since boot) of a process, from /proc/<pid>/stat.
bool ReadProcStat(pid_t pid, pid_t& parent, unsigned long long& started) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold anything; the fields after its last ')' are plain numbers and letters.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state, field;
  long ppid = 0;
  if (!(fields >> state >> ppid)) return false;
  for (int skipped = 0; skipped < 17; ++skipped)  // pgrp .. nice, num_threads, itrealvalue
    if (!(fields >> field)) return false;
  if (!(fields >> started)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

// The first process but the caller that `match` takes, still after up to `seconds` of waiting for it (and for
// each found after it) to end; 0 when there is none. One that ends meanwhile (a daemon's orderly end after its
// PID file went) is none.
pid_t StillRunning(const std::function<bool(pid_t)>& match, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
  for (;;) {
    const std::vector<pid_t> found = ProcessesWhere(match);
    if (found.empty()) return 0;
    const platform::UniqueFd process(AdmitProcess(found.front(), match));
    if (!process.valid()) {
      // Gone since the walk: walk again. One that cannot be held (no descriptor left) still runs.
      if (match(found.front())) return found.front();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !EndsWithin(process.get(), left)) return found.front();
  }
}

// The canonical path, or "" when there is none (a file gone).
std::string Canonical(const std::string& path) {
  char* canonical = canonicalize_file_name(path.c_str());
  const std::string text = canonical != nullptr ? canonical : "";
  free(canonical);
  return text;
}

}  // namespace

std::string TerminateProcess(pid_t pid, std::chrono::milliseconds termWait, std::chrono::milliseconds killWait,
                             bool* killed) {
  if (killed) *killed = false;
  if (pid <= 0) return "not a process id: " + std::to_string(pid);
  const platform::UniqueFd watch(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.valid()) return errno == ESRCH ? "" : CPrintErrno(errno).text();
  return TerminateProcessByHandle(watch.get(), termWait, killWait, killed);
}

std::string TerminateProcessByHandle(int pidfd, std::chrono::milliseconds termWait,
                                     std::chrono::milliseconds killWait, bool* killed) {
  if (killed) *killed = false;
  const platform::UniqueFd watch(fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  if (!watch.valid()) return CPrintErrno(errno).text();
  const struct {
    int signal;
    std::chrono::milliseconds wait;
  } steps[] = {{SIGTERM, termWait}, {SIGKILL, killWait}};
  for (const auto& step : steps) {
    if (syscall(SYS_pidfd_send_signal, watch.get(), step.signal, nullptr, 0) != 0 && errno != ESRCH)
      return CPrintErrno(errno).text();
    if (killed && step.signal == SIGKILL) *killed = true;
    if (EndsWithin(watch.get(), step.wait)) return "";
  }
  return "still running after SIGKILL";
}

int AdmitProcess(pid_t pid, const std::function<bool(pid_t)>& admit) {
  if (pid <= 1) return -1;
  platform::UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.valid() || !admit(pid)) return -1;
  // Still alive after the look: the id cannot have passed to another process meanwhile.
  if (syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0) != 0) return -1;
  return handle.release();
}

bool ProcessRunsAs(pid_t pid, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    int seen = 0;
    for (uid_t id; ids >> id; ++seen)
      if (id != uid) return false;
    return seen == 4;
  }
  return false;
}

bool RunsProgramOn(pid_t pid, const std::string& program, const std::string& file) {
  return RunsProgramWith(pid, program, [&](const std::string& arg) { return arg == file; });
}

std::vector<pid_t> ProcessesRunningOn(const std::string& program, const std::string& file) {
  return CProgramProcesses(program).On(file);
}

std::vector<pid_t> ProcessesRunningOn(const std::string& program,
                                      const std::function<bool(const std::string& arg)>& isFile) {
  return ProcessesWhere([&](pid_t pid) { return RunsProgramWith(pid, program, isFile); });
}

pid_t EarlierInstanceOn(const std::string& program, const std::string& file, int seconds) {
  pid_t parent = 0;
  unsigned long long myStart = 0;
  if (!ReadProcStat(getpid(), parent, myStart)) return 0;
  std::set<pid_t> ancestors;
  for (pid_t up = parent; up > 1 && ancestors.size() < 4096 && ancestors.insert(up).second;) {
    unsigned long long ignored = 0;
    if (!ReadProcStat(up, up, ignored)) break;
  }
  const std::string canonical = Canonical(file);
  // The file as the other process names it: a relative name is its own working directory's.
  const auto earlier = [&](pid_t pid) {
    const auto isFile = [&](const std::string& arg) {
      if (arg.empty()) return false;
      if (arg[0] == '/' && arg == file) return true;
      const std::string path = arg[0] == '/' ? arg : "/proc/" + std::to_string(pid) + "/cwd/" + arg;
      return !canonical.empty() && Canonical(path) == canonical;
    };
    pid_t ignored = 0;
    unsigned long long started = 0;
    if (ancestors.count(pid) != 0 || !RunsProgramWith(pid, program, isFile) || !ReadProcStat(pid, ignored, started))
      return false;
    return started < myStart || (started == myStart && pid < getpid());
  };
  return StillRunning(earlier, seconds);
}

pid_t InstanceOn(const std::string& program, const std::string& file, int seconds) {
  return StillRunning([&](pid_t pid) { return RunsProgramOn(pid, program, file); }, seconds);
}

std::vector<pid_t> ProcessesWhere(const std::function<bool(pid_t)>& match) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end || pid <= 1 || pid == getpid()) continue;
    if (match(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return found;
}

pid_t PidFromFile(const std::string& pidFile, const std::optional<uid_t>& owner) {
  const platform::UniqueFd fd(open(pidFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (owner && st.st_uid != *owner) return 0;
  if (st.st_size > static_cast<off_t>(kMaxPidFileBytes)) return 0;
  return PidFromDescriptor(fd.get());
}

pid_t PidFromDescriptor(int fd) {
  // One byte more than a PID file may hold tells a longer one.
  char text[kMaxPidFileBytes + 1];
  size_t have = 0;
  while (have < sizeof text) {
    const ssize_t got = read(fd, text + have, sizeof text - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  if (have > kMaxPidFileBytes) return 0;
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t at = 0;
  while (at < have && blank(text[at])) ++at;
  long pid = 0;
  const size_t digits = at;
  for (; at < have && text[at] >= '0' && text[at] <= '9'; ++at) {
    pid = pid * 10 + (text[at] - '0');
    if (pid > kMaxPid) return 0;
  }
  if (at == digits) return 0;
  while (at < have && blank(text[at])) ++at;
  return at == have && pid > 1 ? static_cast<pid_t>(pid) : 0;
}

int OpenRecordedProcess(const std::string& pidFile, const std::string& pattern, pid_t* pid) {
  if (pid) *pid = 0;
  const RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return -1;
  const pid_t recorded = PidFromFile(pidFile);
  if (recorded <= 1) return -1;
  platform::UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, recorded, 0)));
  std::string cmdline;
  if (!handle.valid() || !platform::ReadProcCmdline(std::to_string(recorded), cmdline) ||
      !RE2::PartialMatch(cmdline, re))
    return -1;
  // Not ended after the look, so the id cannot have passed to another process meanwhile. Asked of the handle
  // rather than with signal 0, so that a process of another user counts as well.
  pollfd ended{handle.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return -1;
  if (pid) *pid = recorded;
  return handle.release();
}

pid_t RecordedInstance(const std::string& pidFile, const std::string& pattern, int seconds) {
  return PollRecorded(pidFile, pattern, seconds, true);
}

bool IsPIDLive(const std::string& pidFile) {
  const pid_t pid = PidFromFile(pidFile);
  return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

bool IsSelfPID(const std::string& pidFile) { return PidFromFile(pidFile) == getpid(); }

bool IsPIDMatchCmdline(const std::string& pidFile, const std::string& pattern) {
  return platform::UniqueFd(OpenRecordedProcess(pidFile, pattern)).valid();
}

bool IsPIDMatchCmdline_Poll(const std::string& pidFile, const std::string& pattern, int seconds) {
  return seconds <= 0 || PollRecorded(pidFile, pattern, seconds, false) != 0;
}

bool StopProc(const std::string& pidFile, const std::string& pattern) {
  const platform::UniqueFd process(OpenRecordedProcess(pidFile, pattern));
  if (!process.valid()) return false;
  if (syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    CPrintErrno(errno).throw_runtime_exception("StopProc : failed to kill process");
  return true;
}

CStartedProcess::CStartedProcess(int pidfd, pid_t pid) : m_fd(pidfd), m_pid(pidfd >= 0 ? pid : 0) {}

CStartedProcess CStartedProcess::Recorded(const std::string& pidFile, const std::string& pattern) {
  pid_t pid = 0;
  const int fd = OpenRecordedProcess(pidFile, pattern, &pid);
  return CStartedProcess(fd, pid);
}

bool CStartedProcess::Running() const { return m_fd.valid() && !EndsWithin(std::chrono::milliseconds(0)); }

bool CStartedProcess::EndsWithin(std::chrono::milliseconds limit) const {
  return !m_fd.valid() || veltor::utils::proc::EndsWithin(m_fd.get(), limit);
}

std::string CStartedProcess::HowEnded() const {
  if (!m_fd.valid()) return "";
  siginfo_t info{};
  // Only a parent is told; WNOWAIT leaves a child of the caller for whoever reaps it.
  if (waitid(P_PIDFD, static_cast<id_t>(m_fd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return "";
  if (info.si_code == CLD_EXITED) return WaitStatusText(W_EXITCODE(info.si_status, 0));
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return WaitStatusText(W_EXITCODE(0, info.si_status));
  return "";
}

std::string CStartedProcess::EndedText(const std::string& program) const {
  return program + (m_pid > 0 ? " (pid " + std::to_string(m_pid) + ")" : "") + " ended during its start" + HowEnded();
}

bool Pgrep_Match(const std::string& pattern) {
  if (!MiscUtils::ValidFile(kPgrep)) return false;
  std::string out;
  return RunPgrep(pattern, out) == 0 && !out.empty();
}

bool Pgrep(const std::string& pattern, const std::function<void(int)>& callback) {
  if (!MiscUtils::ValidFile(kPgrep)) return false;
  std::string out;
  const int rc = RunPgrep(pattern, out);
  if (rc < 0) return false;
  if (rc == 0) {
    StrTokenizer ids(out.c_str(), " \n");
    ids.each_token([&](const char* id) { callback(static_cast<int>(strtol(id, nullptr, 10))); });
  }
  return true;
}

}  // namespace veltor::utils::proc
