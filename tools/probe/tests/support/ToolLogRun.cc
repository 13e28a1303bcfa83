#include "tools/probe/tests/support/ToolLogRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {
namespace {

constexpr const char* kLogPrefix = "/tmp/Velt.log.";

bool Opens(uint64_t nr) {
#ifdef SYS_open
  if (nr == SYS_open) return true;
#endif
  return nr == SYS_openat || nr == SYS_openat2;
}

// A new thread or process: the leak check of a sanitizer build starts one at exit to stop the others, and
// cannot while we trace.
bool Starts(uint64_t nr) {
#ifdef SYS_fork
  if (nr == SYS_fork || nr == SYS_vfork) return true;
#endif
  return nr == SYS_clone || nr == SYS_clone3;
}

std::string FdTarget(pid_t pid, int64_t fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid: " + std::to_string(errno));
  return status;
}

// Follows a child stopped at its exec system call by system call until it opens its log (whose path it
// returns), starts a thread or a process, or ends (`status` then holds its wait status and `ended` is set).
std::string TraceToLog(pid_t pid, int& status, bool& ended) {
  // A later exec (a sanitizer runtime may exec itself again) stops as an event, not as a SIGTRAP to hand on.
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, 0, options) != 0) {
    ptrace(PTRACE_DETACH, pid, 0, 0);
    return "";
  }
  uint64_t nr = ~uint64_t{0};
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, 0, deliver) != 0) {
      ptrace(PTRACE_DETACH, pid, 0, 0);
      return "";
    }
    deliver = 0;
    status = Wait(pid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended = true;
      return "";
    }
    if (!WIFSTOPPED(status) || (status >> 16) != 0) continue;  // an event stop
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the program's own signal, handed on when it resumes
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      nr = info.entry.nr;
      if (!Starts(nr)) continue;
      ptrace(PTRACE_DETACH, pid, 0, 0);
      return "";
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT || !Opens(nr) || info.exit.is_error) continue;
    const std::string target = FdTarget(pid, info.exit.rval);
    if (target.rfind(kLogPrefix, 0) != 0) continue;
    ptrace(PTRACE_DETACH, pid, 0, 0);
    return target;
  }
}

}  // namespace

ToolLogRun RunToolRemovingLog(const std::vector<std::string>& argv, const std::string& cwd, const std::string& scratch) {
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    // Refused (a container without ptrace, say), the run simply goes on untraced.
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  ToolLogRun run;
  int status = Wait(pid);
  std::string log;
  if (WIFSTOPPED(status)) {
    bool ended = false;
    log = TraceToLog(pid, status, ended);
    if (!ended) status = Wait(pid);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  if (!log.empty() && access(log.c_str(), F_OK) == 0) {
    run.logKept = true;
    run.log = ReadFile(log);
    unlink(log.c_str());
  }
  return run;
}

ToolLogRun RunToolRemovingLog(const std::string& command, const std::string& cwd, const std::string& scratch) {
  return RunToolRemovingLog(std::vector<std::string>{"/bin/sh", "-c", "exec " + command}, cwd, scratch);
}

}  // namespace veltor::test
