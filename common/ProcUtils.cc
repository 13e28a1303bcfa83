// Child processes: the five runners of veltor::utils::proc, and the start of a program that detaches.
#include "common/ProcUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/StrTokenizer.h"

namespace veltor::utils::proc {

using platform::UniqueFd;

namespace {

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  StrTokenizer tok(text.c_str(), " ");
  tokens.reserve(tok.GetCount());
  tok.each_token([&](const char* t) { tokens.emplace_back(t); });
  return tokens;
}

std::vector<std::string> NormalisedTokens(const std::string& cmdline) {
  std::string text = cmdline;
  static const RE2 kSpace("\\s+");
  RE2::GlobalReplace(&text, kSpace, " ");
  return Tokens(text);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

int RunPopen(const std::string& cmd, std::string& out) {
  platform::ScopedDefaultSigchld sigchld;
  FILE* pipe = popen(cmd.c_str(), "re");
  if (pipe == nullptr) return -1;
  std::string collected;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) collected.append(buf, n);
  const int status = pclose(pipe);
  out = std::move(collected);
  return status;
}

bool StartProc(const std::string& cmd) {
  std::string out;
  if (RunPopen(cmd, out) < 0) {
    const CPrintErrno err(errno);
    err.throw_runtime_exception("RunPopen fail " + err.text() + " stdout=" + out);
  }
  return true;
}

int RunPopen2(const std::string& cmdline, std::string& out) { return RunPopen2(Tokens(cmdline), out); }

int RunPopen2(const std::vector<std::string>& args, std::string& out) { return RunPopen2(args, out, ""); }

int RunPopen2(const std::vector<std::string>& args, std::string& out, const std::string& workDir) {
  platform::ScopedDefaultSigchld sigchld;
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!platform::MakePipe(outRead, outWrite) || !platform::MakePipe(errRead, errWrite)) {
    out = "pipe() failed: " + CPrintErrno(errno).text();
    return -1;
  }
  platform::ChildSetup setup;
  setup.stdoutFd = outWrite.get();
  setup.stderrFd = errWrite.get();
  setup.closeFds = {outRead.get(), errRead.get()};
  setup.execFailSyslog = "veltor execve : failed after fork() err= %s";
  setup.failExit = 255;
  if (!workDir.empty()) setup.workDir = workDir.c_str();
  const pid_t pid = platform::Spawn(args, setup);
  if (pid < 0) {
    out = "fork() failed: " + CPrintErrno(errno).text();
    return -1;
  }
  outWrite.reset();
  errWrite.reset();

  std::string text[2];
  UniqueFd* reads[2] = {&outRead, &errRead};
  int status = 0;
  for (;;) {
    struct pollfd fds[2];
    int which[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!reads[i]->valid()) continue;
      fds[n] = {reads[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) {
      // Both streams are closed: nothing more can arrive, so wait for the end itself.
      pid_t r;
      while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r != pid) return -1;
      break;
    }
    const int ready = poll(fds, static_cast<nfds_t>(n), 100);
    if (ready < 0 && errno != EINTR) return -1;
    for (int k = 0; k < n && ready > 0; ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[1023];
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno != EINTR) return -1;
      if (got == 0) reads[which[k]]->reset();
      if (got > 0) text[which[k]].append(buf, static_cast<size_t>(got));
    }
    const pid_t r = platform::PollChild(pid, status);
    if (r == pid) break;
    if (r < 0) return -1;
  }
  // The child has ended: take what it left in the pipes without waiting (a grandchild may hold them open).
  for (int i = 0; i < 2; ++i) {
    if (!reads[i]->valid()) continue;
    fcntl(reads[i]->get(), F_SETFL, fcntl(reads[i]->get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
      char buf[1023];
      const ssize_t got = read(reads[i]->get(), buf, sizeof buf);
      if (got > 0) {
        text[i].append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN) return -1;
      break;
    }
  }

  if (ExitedWith(status, 0)) {
    out = std::move(text[0]);
    return 0;
  }
  out = std::move(text[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunExecvp(const std::string& cmdline) { return RunExecvp(NormalisedTokens(cmdline)); }

int RunExecvp(const std::vector<std::string>& args) { return RunExecvp(args, nullptr); }

int RunExecvp(const std::vector<std::string>& args, const std::function<bool(pid_t)>& started,
              const std::vector<int>& ambientCaps, int errorFd) {
  return RunExecvp(args, started, ambientCaps, -1, nullptr, errorFd);
}

namespace {

// What the watch of a child's start saw.
struct ChildWatch {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
  std::string captured;  // its standard error meanwhile
};

// Starts `args` as RunExecvp describes and watches what the child writes to its standard error, 10 ms apart,
// until it ends, `started(pid)` is true, `bound` has passed or, unless `untilEnd`, more than 10 bytes of text or
// the end of the pipe came. With `untilEnd` no more than kMaxStartErrorBytes are kept (the rest is read and
// dropped, so that a child that writes on never blocks on a full pipe).
ChildWatch WatchChild(const std::vector<std::string>& args, const std::function<bool(pid_t)>& started,
                      const std::vector<int>& ambientCaps, int execFd, const platform::ChildIdentity* identity,
                      int errorFd, std::chrono::milliseconds bound, bool untilEnd) {
  const auto until = std::chrono::steady_clock::now() + bound;
  if (args.empty()) throw std::runtime_error("procutils/runexecvp: empty command line");
  UniqueFd readEnd, writeEnd;
  if (errorFd < 0 && !platform::MakePipe(readEnd, writeEnd))
    CPrintErrno(errno).throw_runtime_exception("procutils/runexecvp/pipe:");
  // A file is read back from where the child starts writing; a pipe from its start.
  const off_t from = errorFd < 0 ? 0 : std::max<off_t>(lseek(errorFd, 0, SEEK_END), 0);

  platform::ChildSetup setup;
  setup.stderrFd = errorFd < 0 ? writeEnd.get() : errorFd;
  if (errorFd < 0) setup.closeFds = {readEnd.get()};
  setup.closeFromThree = true;  // sockets and database files must not leak into child daemons
  setup.dupFailSyslog = "veltor execvp : dup2 stderr failed";
  setup.execFailSyslog = "veltor execve : failed after fork() err= %s";
  setup.execFailToStderr = true;
  setup.failExit = 127;
  setup.ambientCaps = ambientCaps;
  setup.execFd = execFd;
  setup.identity = identity;
  ChildWatch watch;
  watch.pid = platform::Spawn(args, setup);
  if (watch.pid < 0) CPrintErrno(errno).throw_runtime_exception("procutils/runexecvp/fork:");
  writeEnd.reset();
  if (errorFd < 0) fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  off_t taken = 0;  // of what the child wrote, what was read
  // What the child wrote so far; true at the end of a pipe (the end of a file is only what is written yet).
  const auto take = [&]() {
    for (;;) {
      char buf[256];
      const ssize_t n =
          errorFd < 0 ? read(readEnd.get(), buf, sizeof buf) : pread(errorFd, buf, sizeof buf, from + taken);
      if (n > 0) {
        taken += n;
        const size_t room = kMaxStartErrorBytes - std::min(kMaxStartErrorBytes, watch.captured.size());
        watch.captured.append(buf, untilEnd ? std::min(static_cast<size_t>(n), room) : static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return errorFd < 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      // A descriptor handed on that cannot be read back (a pipe, a terminal): only the child's end is watched.
      if (errorFd >= 0 && errno == ESPIPE) return false;
      CPrintErrno(errno).throw_runtime_exception("procutils/runexecvp/read:");
    }
  };
  try {
    for (;;) {
      // Asked before the read: what the child wrote before it said so is in the pipe by then.
      const bool said = started && started(watch.pid);
      const bool eof = take();
      if (platform::PollChild(watch.pid, watch.status) == watch.pid) {
        watch.ended = true;
        take();
        break;
      }
      if (said || (!untilEnd && (watch.captured.size() > 10 || eof))) break;
      if (std::chrono::steady_clock::now() >= until) break;
      SleepMs(10);
    }
  } catch (...) {
    // A watch that throws leaves its caller no id to reap the child by.
    if (!watch.ended) ReapWhenEnded(watch.pid);
    throw;
  }
  readEnd.reset();
  if (!watch.ended && platform::PollChild(watch.pid, watch.status) == watch.pid) watch.ended = true;
  return watch;
}

}  // namespace

int RunExecvp(const std::vector<std::string>& args, const std::function<bool(pid_t)>& started,
              const std::vector<int>& ambientCaps, int execFd, const platform::ChildIdentity* identity,
              int errorFd) {
  const ChildWatch watch =
      WatchChild(args, started, ambientCaps, execFd, identity, errorFd, std::chrono::milliseconds(500), false);
  if (watch.captured.size() > 10) {
    // The child that said it failed is told by the exception alone, which gives its caller no id to reap it
    // by: it mostly ends just after its words, and would stay a zombie of a caller that does not ignore SIGCHLD.
    if (!watch.ended) ReapWhenEnded(watch.pid);
    throw std::runtime_error(watch.captured);
  }
  if (!watch.ended) return watch.pid;
  return ExitedWith(watch.status, 0) ? watch.pid : -1;
}

void ReapWhenEnded(pid_t pid) {
  // Held by a handle, so that a process that took the id after the child was reaped elsewhere is never waited for.
  UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.valid()) return;  // reaped already
  try {
    std::thread([fd = handle.get()] {
      siginfo_t info{};
      while (waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      close(fd);
    }).detach();
    handle.release();  // the thread's now
  } catch (const std::system_error&) {
    // No thread to wait on: it is reaped now if it has ended already.
    int status = 0;
    platform::PollChild(pid, status);
  }
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return " with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return " by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "";
}

bool DaemonStart::Failed() const { return ended && !ExitedWith(status, 0); }

std::string DaemonStart::FailureText(const std::string& program) const {
  // What the program said, on the one line of an answer.
  std::string said = errorText;
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  for (size_t at = 0; (at = said.find('\n', at)) != std::string::npos;) said.replace(at, 1, "; ");
  return program + " ended during its start" + WaitStatusText(status) + (said.empty() ? "" : ": " + said);
}

std::string DaemonStart::UnrecordedText(const std::string& program, const std::string& pidFile) {
  return program + " ended during its start: its PID file " + pidFile + " names no running " + Basename(program);
}

DaemonStart StartDaemon(const std::vector<std::string>& args, const DaemonStartOptions& options) {
  platform::ScopedDefaultSigchld sigchld;
  const auto settled = [&options](pid_t) { return options.settled && options.settled(); };
  const ChildWatch watch = WatchChild(args, settled, options.ambientCaps, options.execFd, options.identity,
                                      options.errorFd, options.wait, true);
  DaemonStart start;
  start.starter = watch.pid;
  start.ended = watch.ended;
  start.status = watch.status;
  start.errorText = watch.captured;
  return start;
}

DaemonStart StartDaemon(const std::string& cmdline, const DaemonStartOptions& options) {
  return StartDaemon(NormalisedTokens(cmdline), options);
}

int RunExecvp2(const std::string& cmdline) {
  const std::vector<std::string> args = NormalisedTokens(cmdline);
  if (args.empty()) throw std::runtime_error("procutils/runexecvp2: empty command line");

  char name[] = "/tmp/veltor_exec_XXXXXX";
  UniqueFd file(mkostemp(name, O_CLOEXEC));
  if (!file.valid()) CPrintErrno(errno).throw_runtime_exception("procutils/runexecvp2/mkstemp:");

  platform::ChildSetup setup;
  setup.stderrFd = file.get();
  setup.closeFromThree = true;
  setup.defaultSignals = true;
  setup.dupFailSyslog = "veltor execvp2 : dup2 stderr failed";
  setup.execFailSyslog = "veltor execvp2 : failed after fork() err= %s";
  setup.execFailToStderr = true;
  setup.failExit = 127;
  const pid_t pid = platform::Spawn(args, setup);
  if (pid < 0) {
    const int err = errno;
    file.reset();
    unlink(name);
    CPrintErrno(err).throw_runtime_exception("procutils/runexecvp2/fork:");
  }
  file.reset();

  int status = 0;
  bool ended = false;
  for (int check = 0; check < 50; ++check) {
    if (platform::PollChild(pid, status) == pid) {
      ended = true;
      break;
    }
    SleepMs(10);
  }
  if (!ended || ExitedWith(status, 0)) {
    syslog(LOG_INFO, "veltor execvp2 : pid %d stderr -> %s", pid, name);
    return pid;
  }

  std::string text;
  if (FILE* f = fopen(name, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  unlink(name);
  if (text.size() > 4096) {
    text.resize(4096);
    text += "...[truncated]";
  }
  std::string message = "RunExecvp2 : '" + cmdline + "' failed: ";
  if (WIFEXITED(status)) message += "exited with code " + std::to_string(WEXITSTATUS(status));
  else message += "killed by signal " + std::to_string(WTERMSIG(status));
  message += text.empty() ? "\nstderr: (none captured)" : "\nstderr: " + text;
  throw std::runtime_error(message);
}

}  // namespace veltor::utils::proc
