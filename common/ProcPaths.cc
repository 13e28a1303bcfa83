// Daemon detaching, path helpers and directory walks of veltor::utils::proc.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace veltor::utils::proc {

namespace {

// The stop a daemon's loops watch for. SIGTERM is held in the thread that watches for it, and so in every
// thread the daemon starts, which inherits that: no thread takes it, it stays pending for the process, and a
// signalfd for it, never read, is readable from the first SIGTERM on for every thread that polls it. A handler
// instead ran on whichever thread the kernel chose, one of the start that was ending among them; under
// ThreadSanitizer, which defers a handler to that thread's next call into the C library, such a thread ended
// without running it, and the daemon went on as if no SIGTERM had come.
std::atomic<bool> g_stopWatched{false};
std::atomic<bool> g_stopSeen{false};
std::atomic<int> g_stopFd{-1};
// The mask of the thread that watches from before it held SIGTERM: the starter's, when the daemon detaches.
sigset_t g_maskBeforeWatch;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler stores and loads them");

}  // namespace

void signal_handler(int sig) {
  if (sig != SIGTERM) return;
  // Nothing of the interrupted thread's may run here: it may hold the allocator's or the logger's lock, and
  // other threads go on using what exit handlers would destroy.
  if (!g_stopWatched.load()) _exit(0);
  // Only a thread that took the hold off again gets here, none of a daemon's own: the stop then holds for
  // StopRequested, though the descriptor, which reads the pending signal, does not show it.
  g_stopSeen.store(true);
}

void WatchStopSignal() {
  if (g_stopWatched.load()) return;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  if (const int err = pthread_sigmask(SIG_BLOCK, &term, &before); err != 0)
    CPrintErrno(err).throw_runtime_exception("stop signal");
  const int fd = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    CPrintErrno(err).throw_runtime_exception("stop signal descriptor");
  }
  g_maskBeforeWatch = before;
  g_stopFd.store(fd);
  g_stopWatched.store(true);
}

bool StopRequested() {
  if (g_stopSeen.load()) return true;
  if (!g_stopWatched.load()) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGTERM) != 1) return false;
  g_stopSeen.store(true);
  return true;
}

int StopSignalFd() { return g_stopFd.load(); }

bool WaitForStop(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const int fd = StopSignalFd();
  while (!StopRequested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (fd < 0) {
      std::this_thread::sleep_for(left);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
  }
  return StopRequested();
}

namespace {

// The detached child's end of the pipe on which it says that it serves; -1 in any other process.
std::atomic<int> g_readyFd{-1};
// SIGPIPE as the child found it: ignored until it serves, so that a starter interrupted meanwhile (the
// reader of what it says) does not end it.
struct sigaction g_pipeAction {};

// Copies what is waiting on `from` to `to` without blocking; false once `from` has ended.
bool Relay(int from, int to) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    // A starter that stopped reading loses the text; the daemon goes on regardless.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = write(to, buf + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += w;
    }
  }
}

// The starter's side of the detach: passes on what the daemon writes to its standard error until it says it
// serves (then writes the text it sent, and exits 0) or ends first (its own status, or 128 + the signal that
// ended it).
[[noreturn]] void AwaitDetachedChild(pid_t child, int err, int ready) {
  signal(SIGPIPE, SIG_IGN);
  fcntl(err, F_SETFL, fcntl(err, F_GETFL) | O_NONBLOCK);
  bool errOpen = true;
  for (;;) {
    pollfd fds[2] = {{ready, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // nothing more can be watched: the daemon is left to itself
    }
    if (fds[1].revents != 0) errOpen = Relay(err, 2);
    if (fds[0].revents == 0) continue;
    char said = 0;
    const ssize_t n = read(ready, &said, 1);
    if (n < 0 && errno == EINTR) continue;
    // The daemon wrote all it had to say before it reported, in one write with the report.
    if (n == 1) {
      Relay(err, 2);
      fcntl(ready, F_SETFL, fcntl(ready, F_GETFL) | O_NONBLOCK);
      Relay(ready, 1);
      _exit(0);
    }
    break;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Relay(err, 2);
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const std::string text = std::string(program_invocation_short_name) + ": the daemon (process " +
                             std::to_string(child) + ") ended by signal " + std::to_string(WTERMSIG(status)) +
                             " (" + strsignal(WTERMSIG(status)) + ") during its start\n";
    ssize_t ignored = write(2, text.data(), text.size());
    (void)ignored;
    _exit(128 + WTERMSIG(status));
  }
  _exit(1);
}

bool PointAtNull(int target) {
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return false;
  const bool ok = fd == target || dup2(fd, target) == target;
  if (fd != target) close(fd);
  return ok;
}

}  // namespace

void daemonize() {
  if (getppid() == 1) return;
  fflush(nullptr);  // buffered output must not be written twice, once per process
  // The pipes below must not take the numbers of standard streams the starter closed.
  for (int target = 0; target <= 2; ++target)
    if (fcntl(target, F_GETFD) < 0 && !PointAtNull(target)) exit(1);
  int err[2], ready[2];
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) exit(1);
  // The starter reaps the child itself; an ignored SIGCHLD (inherited from an agent) would reap it unseen.
  signal(SIGCHLD, SIG_DFL);
  // A SIGTERM that comes before the child has its handler waits for it, rather than ending it by default.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &saved);
  const pid_t pid = fork();
  if (pid < 0) exit(1);
  // The parent leaves without running exit handlers: they would close (and possibly delete) files that the
  // daemon goes on using.
  if (pid > 0) {
    // The starter takes SIGTERM as it did before the daemon's watch held it.
    sigprocmask(SIG_SETMASK, g_stopWatched.load() ? &g_maskBeforeWatch : &saved, nullptr);
    close(err[1]);
    close(ready[1]);
    AwaitDetachedChild(pid, err[0], ready[0]);
  }
  close(err[0]);
  close(ready[0]);
  setsid();
  // Until it serves, what the daemon says on standard error reaches its starter; ReportDaemonReady puts
  // /dev/null there. Standard output, where libraries chatter, is /dev/null at once. The descriptors under
  // the C streams change, so the streams stay usable.
  if (!PointAtNull(0) || !PointAtNull(1) || dup2(err[1], 2) != 2) exit(1);
  close(err[1]);
  g_readyFd = ready[1];
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &g_pipeAction);
  umask(kDaemonUmask);
  if (chdir("/tmp") != 0) exit(1);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGHUP, signal_handler);
  signal(SIGTERM, signal_handler);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void ReportDaemonReady(const std::string& toStarter) {
  const int fd = g_readyFd.exchange(-1);
  if (fd < 0) return;
  fflush(stderr);
  PointAtNull(2);
  const std::string report = "R" + toStarter;
  ssize_t ignored = write(fd, report.data(), report.size());
  (void)ignored;
  close(fd);
  sigaction(SIGPIPE, &g_pipeAction, nullptr);
}

std::string Dirname(const std::string& path) {
  std::string copy = path;
  return dirname(copy.data());
}

std::string Basename(const std::string& path) {
  std::string copy = path;
  return basename(copy.data());
}

std::string MkPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = 0; (at = joined.find("//", at)) != std::string::npos;) joined.erase(at, 1);
  }
  return joined;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    const int err = errno;
    throw std::domain_error("realpath() cannot convert to canonical: " + path + " err=" + std::to_string(err) +
                            " m=" + CPrintErrno(err).text());
  }
  return resolved.get();
}

namespace {

using DirId = std::pair<dev_t, ino_t>;
using Callback = std::function<bool(const std::string&)>;

bool StatPath(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

// `open` holds the directories of the current descent, so that a link back to one of them ends there.
bool Walk(const std::string& dir, const RE2& re, int depth, const Callback& callback, std::vector<DirId>& open) {
  platform::Directory d(AT_FDCWD, dir, true);
  std::vector<platform::Directory::Entry> entries;
  if (!d.valid() || !d.List(entries)) return false;
  struct stat self;
  const bool tracked = fstat(d.fd(), &self) == 0;
  if (tracked) open.emplace_back(self.st_dev, self.st_ino);
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st;
    if (!StatPath(path, st)) continue;
    if ((S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) && RE2::PartialMatch(entry.name, re)) {
      callback(path);
      continue;
    }
    if (S_ISDIR(st.st_mode) && depth != 0) {
      bool looping = false;
      for (const DirId& id : open) looping = looping || id == DirId(st.st_dev, st.st_ino);
      if (looping) continue;
      Callback copy = callback;
      if (Walk(path, re, depth - 1, copy, open) && RE2::PartialMatch(entry.name, re)) callback(path);
    }
  }
  if (tracked) open.pop_back();
  return true;
}

bool WalkLogged(const std::string& dir, const RE2& re, int depth, const Callback& callback) {
  platform::Directory d(AT_FDCWD, dir, true);
  std::vector<platform::Directory::Entry> entries;
  if (!d.valid() || !d.List(entries)) {
    const int err = d.error();
    VELTLOG(ERROR) << "Unable to open source dir " << dir << " errno = " << err << "=" << CPrintErrno(err).text();
    return false;
  }
  if (!re.ok()) {
    VELTLOG(ERROR) << "Invalid regex, not accepted by RE2::RE2 ";
    return false;
  }
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st;
    if (!StatPath(path, st)) continue;
    const bool matches = RE2::PartialMatch(entry.name, re);
    if (S_ISREG(st.st_mode) && matches) {
      callback(path);
    } else if (S_ISDIR(st.st_mode) && matches) {
      callback(path);
    } else if (S_ISDIR(st.st_mode) && depth != 0) {
      Callback copy = callback;
      if (!WalkLogged(path, re, depth - 1, copy))
        VELTLOG(WARN) << "L_files_in_directory : recurse failed continuing with others";
    }
  }
  return true;
}

}  // namespace

bool L_files_in_directory(const std::string& dir, const std::string& pattern, int depth, const Callback& callback) {
  const RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return false;
  std::vector<DirId> open;
  return Walk(dir, re, depth, callback, open);
}

bool L_files_in_directory_log(const std::string& dir, const std::string& pattern, int depth,
                              const Callback& callback) {
  const RE2 re(pattern, RE2::Quiet);
  return WalkLogged(dir, re, depth, callback);
}

}  // namespace veltor::utils::proc
