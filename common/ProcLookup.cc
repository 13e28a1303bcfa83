// PID files and process lookup of veltor::utils::proc.
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"

namespace veltor::utils::proc {

namespace {

constexpr const char* kPgrep = "/usr/bin/pgrep";

int RecordedPid(const std::string& pidFile) { return std::stoi(MiscUtils::File2String(pidFile.c_str())); }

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

// Returns when the process the file names ends, or after `limit`; the whole `limit` when it cannot watch it.
void WaitForExit(const std::string& pidFile, std::chrono::milliseconds limit) {
  int pid = 0;
  try {
    pid = RecordedPid(pidFile);
  } catch (const std::exception&) {
  }
  const int watch = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (watch < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  EndsWithin(watch, limit);
  close(watch);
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

pid_t PidFromFile(const std::string& pidFile) {
  const platform::UniqueFd fd(open(pidFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return PidFromDescriptor(fd.get());
}

pid_t PidFromDescriptor(int fd) {
  char text[32] = {};
  ssize_t got;
  do {
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  return end != text && *end == '\0' && pid > 1 ? static_cast<pid_t>(pid) : 0;
}

bool IsPIDLive(const std::string& pidFile) {
  if (!MiscUtils::ValidFile(pidFile)) return false;
  int pid;
  try {
    pid = RecordedPid(pidFile);
  } catch (const std::exception&) {
    return false;
  }
  // 0 and negative numbers name process groups, not a process.
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno != ESRCH;
}

bool IsSelfPID(const std::string& pidFile) { return RecordedPid(pidFile) == getpid(); }

bool IsPIDMatchCmdline(const std::string& pidFile, const std::string& pattern) {
  if (!MiscUtils::ValidFile(pidFile)) return false;
  std::string pid, cmdline;
  try {
    pid = MiscUtils::File2String(pidFile.c_str());
  } catch (const std::exception&) {
    return false;
  }
  if (!platform::ReadProcCmdline(pid, cmdline)) return false;
  const RE2 re(pattern, RE2::Quiet);
  return re.ok() && RE2::PartialMatch(cmdline, re);
}

bool IsPIDMatchCmdline_Poll(const std::string& pidFile, const std::string& pattern, int seconds) {
  for (int slept = 0; slept < seconds; ++slept) {
    if (!IsPIDMatchCmdline(pidFile, pattern)) return false;
    WaitForExit(pidFile, std::chrono::seconds(1));
  }
  return true;
}

bool StopProc(const std::string& pidFile, const std::string& pattern) {
  const int pid = RecordedPid(pidFile);
  if (!IsPIDMatchCmdline(pidFile, pattern)) return false;
  if (kill(pid, SIGKILL) != 0) CPrintErrno(errno).throw_runtime_exception("StopProc : failed to kill process");
  return true;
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
