#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ProcUtils.h"
#include "common/ScopedCWD.h"
#include "common/SurgeLog.h"
#include "common/tests/support/TestSupport.h"

namespace proc = veltor::utils::proc;
using veltor::test::ReadFile;
using veltor::test::RunInChild;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

std::set<std::string> Walk(const std::string& dir, const std::string& pattern, int depth, bool logged = false) {
  std::set<std::string> seen;
  auto collect = [&](const std::string& path) {
    seen.insert(path.substr(dir.size() + 1));
    return true;
  };
  const bool ok = logged ? proc::L_files_in_directory_log(dir, pattern, depth, collect)
                         : proc::L_files_in_directory(dir, pattern, depth, collect);
  if (!ok) seen.insert("(false)");
  return seen;
}

// What a starter sees of a program that detaches: its exit status and what reached its standard output and
// error. `daemon` runs in the started process and calls daemonize.
struct Started {
  int status = -1;
  std::string out, err;
};

Started StartDetaching(const std::function<int()>& daemon) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    _exit(daemon());
  }
  close(out[1]);
  close(err[1]);
  Started seen;
  // Both to their end: the daemon's own copies must be gone as well once the starter is.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&seen.out, &seen.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[256];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  seen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return seen;
}

}  // namespace

TEST(ProcPaths, DirnameBasenameMkPath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"/a/b/c.xml", "/a/b", "c.xml"}, {"/a/b/", "/a", "b"}, {"c.xml", ".", "c.xml"}, {"/", "/", "/"}, {"", ".", "."}};
  for (const auto& [path, dir, base] : names) {
    EXPECT_EQ(proc::Dirname(path), dir) << path;
    EXPECT_EQ(proc::Basename(path), base) << path;
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> joins = {
      {{"/usr/", "/lib", "x"}, "/usr/lib/x"}, {{"a", "", "b"}, "a/b"}, {{}, ""}, {{"//a//", "/b"}, "/a/b"}};
  for (const auto& [parts, want] : joins) EXPECT_EQ(proc::MkPath(parts), want) << want;
}

TEST(ProcPaths, RealPath) {
  TempDir dir;
  WriteFile(dir / "f", "");
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  EXPECT_EQ(proc::RealPath(dir / "." + "/l"), proc::RealPath(dir / "f"));
  try {
    proc::RealPath(dir / "missing");
    FAIL();
  } catch (const std::domain_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "realpath() cannot convert to canonical: " + (dir / "missing") + " err=2 m=No such file or directory");
  }
}

TEST(ProcPaths, ScopedCwdMovesAndReturns) {
  TempDir dir;
  const std::string start = Cwd();
  {
    CScopedCWD cwd("/etc/hosts");  // a file: its directory
    EXPECT_EQ(Cwd(), "/etc");
  }
  EXPECT_EQ(Cwd(), start);
  {
    CScopedCWD cwd(dir.path());
    EXPECT_EQ(Cwd(), proc::RealPath(dir.path()));
  }
  EXPECT_EQ(Cwd(), start);
  try {
    CScopedCWD cwd(dir / "missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory : Invalid path to scopedcwd:" + (dir / "missing"));
  }
  EXPECT_EQ(Cwd(), start);
}

TEST(ProcPaths, DirectoryWalks) {
  TempDir tmp;
  const std::string d = tmp.path();
  mkdir((d + "/pipes").c_str(), 0755);
  mkdir((d + "/pipes/deep").c_str(), 0755);
  for (const char* f : {"pipe0.stats", "pipe1.stats", "x.log", "pipes/pipe2.stats", "pipes/y.log",
                        "pipes/deep/pipe3.stats"})
    WriteFile(d + "/" + f, "");
  // A socket is reported like a file; a link back to an ancestor does not make an endless walk.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipe.sock", d.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(symlink(d.c_str(), (d + "/pipes/loop").c_str()), 0);

  using S = std::set<std::string>;
  EXPECT_EQ(Walk(d, "pipe", 0), (S{"pipe0.stats", "pipe1.stats", "pipe.sock"}));
  EXPECT_EQ(Walk(d, "pipe", 1), (S{"pipe0.stats", "pipe1.stats", "pipe.sock", "pipes/pipe2.stats", "pipes"}));
  EXPECT_EQ(Walk(d, "\\.log$", -1), (S{"x.log", "pipes/y.log"}));
  EXPECT_EQ(Walk(d, "(", 0), (S{"(false)"}));
  EXPECT_EQ(Walk(d + "/missing", "x", 0), (S{"(false)"}));
  close(sock);
}

TEST(ProcPaths, LoggedWalkReportsMatchingDirectoriesInsteadOfWalkingThem) {
  TempDir tmp, logs;
  InitSurgeLogger((logs / "walk.log").c_str(), VeltLogger::DEBUG);
  const std::string d = tmp.path();
  mkdir((d + "/lua").c_str(), 0755);
  mkdir((d + "/x").c_str(), 0755);
  for (const char* f : {"a.lua", "lua/inner.lua", "x/b.lua", "x/c.txt"}) WriteFile(d + "/" + f, "");
  EXPECT_EQ(Walk(d, "lua", 1, true), (std::set<std::string>{"a.lua", "lua", "x/b.lua"}));
  EXPECT_EQ(Walk(d, "(", 1, true), (std::set<std::string>{"(false)"}));
  EXPECT_EQ(Walk(d + "/missing", "lua", 1, true), (std::set<std::string>{"(false)"}));
  const std::string log = ReadFile(logs / "walk.log");
  EXPECT_NE(log.find("Invalid regex, not accepted by RE2::RE2 "), std::string::npos);
  EXPECT_NE(log.find("Unable to open source dir " + d + "/missing errno = 2=No such file or directory"),
            std::string::npos);
  UninitSurgeLogger();
}

TEST(ProcPaths, DaemonizeDetaches) {
  // The daemon reports what it sees through an inherited pipe; EOF tells that it has finished.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const int rc = RunInChild([&] {
    close(report[0]);
    const pid_t session = getsid(0);
    proc::daemonize();
    std::ostringstream out;
    struct stat null, in;
    stat("/dev/null", &null);
    fstat(0, &in);
    const mode_t mask = umask(0);
    struct sigaction chld, term;
    sigaction(SIGCHLD, nullptr, &chld);
    sigaction(SIGTERM, nullptr, &term);
    sigset_t held;
    sigprocmask(SIG_SETMASK, nullptr, &held);
    out << (getsid(0) == getpid() && getsid(0) != session) << (in.st_rdev == null.st_rdev) << (Cwd() == "/tmp")
        << (mask == 027) << (chld.sa_handler == SIG_IGN) << (term.sa_handler == proc::signal_handler)
        << (write(1, "", 0) == 0 && write(2, "", 0) == 0) << (sigismember(&held, SIGTERM) == 0);
    const std::string text = out.str();
    return write(report[1], text.data(), text.size()) < 0 ? 2 : 0;
  });
  close(report[1]);
  EXPECT_EQ(rc, 0);  // the calling process leaves with status 0
  std::string seen;
  char buf[64];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  close(report[0]);
  // New session, /dev/null, /tmp, umask 027, SIGCHLD ignored, SIGTERM handled and not held (every program the
  // daemon starts would inherit that).
  EXPECT_EQ(seen, "11111111");
}

TEST(ProcPaths, SigtermIsHeldInEveryThreadOfADaemonThatEndsInOrderAndWakesItsWaitsOnAnyThread) {
  // The handler as daemonize installs it; the signal comes while another thread waits for the stop. No thread
  // takes it (under ThreadSanitizer one that ended before its next call into the C library dropped the
  // handler's run), and what the daemon starts takes SIGTERM again.
  EXPECT_EQ(RunInChild([] {
              proc::WatchStopSignal();
              signal(SIGTERM, proc::signal_handler);
              signal(SIGHUP, proc::signal_handler);
              if (proc::StopRequested() || proc::WaitForStop(std::chrono::milliseconds(0))) return 2;
              bool woken = false, held = false;
              std::thread waiter([&] {
                sigset_t mask;
                held = pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGTERM) == 1;
                woken = proc::WaitForStop(std::chrono::seconds(60));
              });
              const std::vector<std::string> mask = {"/bin/grep", "^SigBlk:", "/proc/self/status"};
              std::string started;
              if (proc::RunPopen2(mask, started) != 0 || started != "SigBlk:\t0000000000000000\n") return 4;
              kill(getpid(), SIGHUP);  // ignored
              kill(getpid(), SIGTERM);
              waiter.join();
              pollfd readable{proc::StopSignalFd(), POLLIN, 0};
              // Not 0, which an exit from inside the handler would give.
              return held && woken && proc::StopRequested() && poll(&readable, 1, 0) == 1 ? 7 : 3;
            }),
            7);
}

TEST(ProcPaths, SigtermEndsAProgramThatDoesNotEndInOrderAtOnceWithStatusZeroAndNoExitHandler) {
  TempDir dir;
  static std::string mark;
  mark = dir / "exit-handler-ran";
  EXPECT_EQ(RunInChild([] {
              atexit([] { WriteFile(mark, ""); });
              signal(SIGTERM, proc::signal_handler);
              raise(SIGTERM);
              return 3;
            }),
            0);
  EXPECT_FALSE(std::ifstream(mark).good());
}

TEST(ProcPaths, TheStarterOfADaemonWaitsForItToServeAndSaysWhyItDidNot) {
  // Serving: the starter ends with 0 on the daemon's word, with what it said on standard error before it and
  // the text of its word on standard output, while it runs on.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const Started serving = StartDetaching([&] {
    close(hold[1]);
    proc::daemonize();
    printf("libraries chatter\n");
    fflush(stdout);
    fprintf(stderr, "a warning\n");
    proc::ReportDaemonReady("serving\n");
    fprintf(stderr, "after\n");
    char c;
    const ssize_t n = read(hold[0], &c, 1);  // until the test lets it go
    return static_cast<int>(n);
  });
  close(hold[0]);
  close(hold[1]);
  EXPECT_EQ(serving.status, 0);
  EXPECT_EQ(serving.out, "serving\n");
  EXPECT_EQ(serving.err, "a warning\n");

  // A start that fails after the detach: its message and its status are the starter's.
  const Started failed = StartDetaching([] {
    proc::daemonize();
    fprintf(stderr, "bind: Address already in use\n");
    return 3;
  });
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.err, "bind: Address already in use\n");

  const Started killed = StartDetaching([] {
    proc::daemonize();
    raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_NE(killed.err.find(") ended by signal 9 (Killed) during its start"), std::string::npos) << killed.err;

  // Nothing to serve, ended at once: the status it ended with.
  EXPECT_EQ(StartDetaching([] {
              proc::daemonize();
              return 0;
            }).status,
            0);

  // In the foreground the report changes nothing.
  const Started foreground = StartDetaching([] {
    proc::ReportDaemonReady();
    printf("still here\n");
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(foreground.out, "still here\n");
}
