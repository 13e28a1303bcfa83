#include "common/ProcUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/Platform.h"
#include "common/tests/support/TestSupport.h"

namespace proc = veltor::utils::proc;
using veltor::test::ReadFile;
using veltor::test::RunInChild;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

class RunnerTest : public ::testing::Test {
 protected:
  // An executable shell script in the scratch directory.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  void TearDown() override {
    for (int pid : running) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  TempDir dir;
  std::vector<int> running;  // children that outlive the runner
};

// Waits for a child that RunExecvp left running (it may already be reaped).
void Finish(int pid) {
  if (pid > 0) waitpid(pid, nullptr, 0);
}

std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

std::set<std::string> TempExecFiles() {
  std::set<std::string> names;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* de = readdir(d))
      if (std::string(de->d_name).rfind("veltor_exec_", 0) == 0) names.insert(de->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace

TEST_F(RunnerTest, RunExecvpEndsItsWatchWhenTheChildSaysItStarted) {
  // The child records its id, waits for "go" and then writes error text: the watch ends at the record, so
  // the text is not taken for a failed start. Text written before the record still is.
  const std::string record = dir / "record", go = dir / "go";
  const std::string late = Script("late", "echo $$ > " + record + "\nwhile [ ! -e " + go +
                                              " ]; do sleep 0.01; done\necho 0123456789ABCDEF >&2\nexec sleep 30");
  const auto recorded = [&](pid_t child) {
    std::ifstream in(record);
    pid_t written = 0;
    if (!(in >> written) || written != child) return false;
    WriteFile(go, "");
    return true;
  };
  const int pid = proc::RunExecvp(std::vector<std::string>{late}, recorded);
  ASSERT_GT(pid, 0);
  running.push_back(pid);
  EXPECT_TRUE(std::ifstream(go).good());

  std::remove(record.c_str());
  std::remove(go.c_str());
  const std::string early = Script("early", "echo 0123456789ABCDEF >&2\necho $$ > " + record);
  EXPECT_EQ(Thrown([&] { proc::RunExecvp(std::vector<std::string>{early}, recorded); }),
            "0123456789ABCDEF\n");
}

// Root starts a program of an account from the program's descriptor, already as that account: its user and
// groups set before the exec, the capabilities handed over its only rights, and nothing looked up by name.
TEST_F(RunnerTest, RunExecvpFromADescriptorAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string status = dir / "status";
  const veltor::platform::UniqueFd program(open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(program.valid());
  veltor::platform::ChildIdentity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.groups = {65534};
  // argv[0] names no program: only the descriptor can run.
  const int pid = proc::RunExecvp({"/nonexistent/sh", "-c", "cat /proc/self/status > " + status}, nullptr,
                                  {13 /* CAP_NET_RAW */}, program.get(), &nobody);
  ASSERT_GT(pid, 0);
  Finish(pid);
  const std::string text = ReadFile(status);
  EXPECT_NE(text.find("Uid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Gid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Groups:\t65534 \n"), std::string::npos) << text;
  for (const char* set : {"CapPrm", "CapEff", "CapAmb"})
    EXPECT_NE(text.find(std::string(set) + ":\t0000000000002000\n"), std::string::npos) << set << "\n" << text;
}

TEST_F(RunnerTest, RunExecvpWithAnErrorFileKeepsTheChildsLaterWritesThere) {
  // A child that writes to its standard error after the watch: with a pipe nobody reads it would die of
  // SIGPIPE; with the file it goes on and its text is in the file. Text before the record still fails the
  // start, read back from the file.
  const std::string record = dir / "record", go = dir / "go", log = dir / "stderr.log";
  const int errorFd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errorFd, 0);
  const std::string late = Script("late", "echo $$ > " + record + "\nwhile [ ! -e " + go +
                                              " ]; do sleep 0.01; done\necho after the watch >&2 && exit 7");
  const auto recorded = [&](pid_t child) {
    std::ifstream in(record);
    pid_t written = 0;
    return in >> written && written == child;
  };
  const int pid = proc::RunExecvp(std::vector<std::string>{late}, recorded, {}, errorFd);
  ASSERT_GT(pid, 0);
  WriteFile(go, "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(ReadFile(log), "after the watch\n");

  std::remove(record.c_str());
  const std::string early = Script("early", "echo 0123456789ABCDEF >&2\necho $$ > " + record);
  EXPECT_EQ(Thrown([&] { proc::RunExecvp(std::vector<std::string>{early}, recorded, {}, errorFd); }),
            "0123456789ABCDEF\n");
  EXPECT_EQ(ReadFile(log), "after the watch\n0123456789ABCDEF\n");
  close(errorFd);
}

// The caller's own standard error on a pipe (or a terminal), handed on to a child that outlives the caller
// (an agent restarting itself): nothing can be read back, so the watch sees only whether the child ended,
// and the child's later lines reach the pipe's reader instead of ending it with SIGPIPE.
TEST_F(RunnerTest, RunExecvpHandsOnAnErrorPipeItCannotReadBack) {
  veltor::platform::UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(veltor::platform::MakePipe(readEnd, writeEnd));
  const std::string go = dir / "go";
  const std::string late =
      Script("late", "while [ ! -e " + go + " ]; do sleep 0.01; done\necho after the watch >&2 && exit 7");
  const int pid = proc::RunExecvp(std::vector<std::string>{late}, nullptr, {}, writeEnd.get());
  ASSERT_GT(pid, 0);
  WriteFile(go, "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  writeEnd.reset();
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(read(readEnd.get(), buf, sizeof buf), 0))),
            "after the watch\n");

  ASSERT_TRUE(veltor::platform::MakePipe(readEnd, writeEnd));
  EXPECT_EQ(proc::RunExecvp(std::vector<std::string>{Script("fails", "exit 3")}, nullptr, {}, writeEnd.get()), -1);
}

TEST_F(RunnerTest, RunExecvpVerdicts) {
  const std::string exit3 = Script("exit3", "exit 3");
  const std::string quiet = Script("quiet", "printf 0123456789 >&2; exec sleep 300");
  const std::string loudPid = dir / "loud.pid";
  const std::string loud = Script("loud", "echo $$ > " + loudPid + "; printf 0123456789A >&2; exec sleep 300");

  EXPECT_GT(proc::RunExecvp("/bin/true"), 0);
  EXPECT_EQ(proc::RunExecvp("/bin/false"), -1);
  EXPECT_EQ(proc::RunExecvp(exit3), -1);

  const int pid = proc::RunExecvp(quiet);  // 10 bytes of error text: still a start
  ASSERT_GT(pid, 0);
  running.push_back(pid);
  EXPECT_EQ(kill(pid, 0), 0);

  EXPECT_EQ(Thrown([&] { proc::RunExecvp(loud); }), "0123456789A");
  running.push_back(std::stoi(ReadFile(loudPid)));  // it goes on running
  EXPECT_EQ(Thrown([] { proc::RunExecvp("veltor-no-such-program"); }),
            "execvp failed: No such file or directory\n");
}

// A start reported by an exception gives its caller no id to reap the child by: the child, which mostly ends
// just after its words (a refused start) and may end much later, is reaped when it ends, however the watch
// threw, so that a caller that does not ignore SIGCHLD (the agents) keeps no zombie of it.
TEST_F(RunnerTest, AChildOfAStartReportedByAnExceptionIsReapedWhenItEnds) {
  const std::string record = dir / "record", go = dir / "go";
  // Records its id, says why it refuses the start, and ends once told to.
  const std::string refusing = Script("refusing", "echo $$ > " + record + "\necho 'already running, refused' >&2\n"
                                                  "while [ ! -e " + go + " ]; do sleep 0.01; done\nexit 255");
  const std::string silent = Script("silent", "echo $$ > " + record + "\nwhile [ ! -e " + go +
                                                  " ]; do sleep 0.01; done\nexit 0");
  const struct {
    const char* name;
    std::function<void()> start;  // throws
    std::string thrown;
  } cases[] = {
      {"its words", [&] { proc::RunExecvp(refusing); }, "already running, refused\n"},
      {"its words, with an error file",
       [&] {
         const veltor::platform::UniqueFd errors(open((dir / "errors").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         proc::RunExecvp(std::vector<std::string>{refusing}, nullptr, {}, errors.get());
       },
       "already running, refused\n"},
      {"the caller's own check",
       [&] {
         proc::RunExecvp(std::vector<std::string>{silent}, [&](pid_t) -> bool {
           if (std::ifstream(record).peek() == EOF) return false;
           throw std::runtime_error("the check failed");
         });
       },
       "the check failed"},
      {"a daemon's watch",
       [&] {
         proc::DaemonStartOptions options;
         options.settled = [&] {
           if (std::ifstream(record).peek() == EOF) return false;
           throw std::runtime_error("the watch failed");
         };
         proc::StartDaemon({silent}, options);
       },
       "the watch failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    std::remove(go.c_str());
    EXPECT_EQ(Thrown(c.start), c.thrown);
    const pid_t child = std::stoi(ReadFile(record));
    const veltor::platform::UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(handle.valid()) << "the child was reaped before it ended";
    WriteFile(go, "");
    // Reaped once it ended: a handle on a process reaped is no child of the caller's any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    siginfo_t info{};
    int error = 0;
    while (error == 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitid(P_PIDFD, static_cast<id_t>(handle.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        error = errno;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(error, ECHILD) << "pid " << child << " stays a zombie of the caller";
    if (error == 0) waitid(P_PIDFD, static_cast<id_t>(handle.get()), &info, WEXITED);
  }
}

TEST_F(RunnerTest, TokenFormsOfTheRunners) {
  const std::string out = dir / "args";
  const std::string record = Script("record", "printf '%s|' \"$@\" > " + out);
  int pid = proc::RunExecvp(record + "\t\ta \n b  c");
  ASSERT_GT(pid, 0);
  Finish(pid);
  EXPECT_EQ(ReadFile(out), "a|b|c|");
  const auto before = TempExecFiles();
  pid = proc::RunExecvp2(record + "\t\tx  y");
  ASSERT_GT(pid, 0);
  Finish(pid);
  EXPECT_EQ(ReadFile(out), "x|y|");
  // The error file of a started child stays; this one is done with.
  for (const auto& name : TempExecFiles())
    if (!before.count(name) && ReadFile("/tmp/" + name).empty()) unlink(("/tmp/" + name).c_str());

  // Blanks only split the plain form: the tabs stay inside a token.
  std::string text;
  EXPECT_EQ(proc::RunPopen2("/usr/bin/printf %s| a\t\tb  c", text), 0);
  EXPECT_EQ(text, "a\t\tb|c|");
}

TEST_F(RunnerTest, RunExecvpChildInheritsNoDescriptorAboveStandardStreams) {
  // Descriptors without close-on-exec, as a database or socket library may leave them, below and above 31.
  const int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  for (int fd : {20, 200, 1000}) ASSERT_EQ(dup2(devnull, fd), fd);
  const std::string out = dir / "fds";
  const std::string list = Script("list", "exec ls /proc/self/fd > " + out);
  Finish(proc::RunExecvp(list));
  for (int fd : {20, 200, 1000}) close(fd);
  close(devnull);

  std::set<std::string> fds;
  std::istringstream in(ReadFile(out));
  for (std::string fd; in >> fd;) fds.insert(fd);
  // Standard streams, and the listing's own directory handle.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

// A daemon that takes SIGTERM on a thread of its own holds it in the thread that starts a task.
TEST_F(RunnerTest, ChildrenStartWithNoSignalHeld) {
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
  std::string out;
  const int rc = proc::RunPopen2(std::vector<std::string>{"grep", "^SigBlk:", "/proc/self/status"}, out);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

TEST_F(RunnerTest, RunExecvp2ReportsFailuresWithTheirErrorText) {
  EXPECT_EQ(Thrown([] { proc::RunExecvp2("   \t "); }), "procutils/runexecvp2: empty command line");

  const std::string big = Script("big", "head -c 5000 /dev/zero | tr '\\0' e >&2; exit 2");
  const std::string text = Thrown([&] { proc::RunExecvp2(big); });
  EXPECT_EQ(text, "RunExecvp2 : '" + big + "' failed: exited with code 2\nstderr: " + std::string(4096, 'e') +
                      "...[truncated]");
  for (const auto& name : TempExecFiles())  // the error file is gone
    EXPECT_NE(ReadFile("/tmp/" + name), std::string(5000, 'e')) << name;

  const std::string killed = Script("killed", "kill -9 $$");
  EXPECT_EQ(Thrown([&] { proc::RunExecvp2(killed); }),
            "RunExecvp2 : '" + killed + "' failed: killed by signal 9\nstderr: (none captured)");
  EXPECT_EQ(Thrown([] { proc::RunExecvp2("veltor-no-such-program"); }),
            "RunExecvp2 : 'veltor-no-such-program' failed: exited with code 127\n"
            "stderr: execvp failed: No such file or directory\n");
}

TEST_F(RunnerTest, RunPopenAndStartProc) {
  std::string out = "unchanged";
  const int status = proc::RunPopen("echo out; echo err >&2; exit 3", out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "out\n");  // standard error is not captured
  EXPECT_TRUE(proc::StartProc("exit 1"));
}

TEST_F(RunnerTest, RunPopen2Verdicts) {
  const std::string both = Script("both", "echo out; echo err >&2; exit ${1:-0}");
  const std::string killed = Script("killed", "echo err >&2; kill -9 $$");
  struct Case {
    std::string cmdline;
    int result;
    std::string out;
  };
  const std::vector<Case> cases = {
      {both, 0, "out\n"},
      {both + " 4", 4, "err\n"},
      {killed, -1, "err\n"},
      {"veltor-no-such-program", 255, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(proc::RunPopen2(c.cmdline, out), c.result) << c.cmdline;
    EXPECT_EQ(out, c.out) << c.cmdline;
  }
  // Output written just before the exit is all there, and arguments may hold blanks in the vector form.
  std::string out;
  EXPECT_EQ(proc::RunPopen2("head -c 1000000 /dev/zero", out), 0);
  EXPECT_EQ(out.size(), 1000000u);
  EXPECT_EQ(proc::RunPopen2(std::vector<std::string>{"/usr/bin/printf", "%s|", "a b", "c"}, out), 0);
  EXPECT_EQ(out, "a b|c|");
  // A working directory of the child's own: a relative program is found there, the caller's stays.
  TempDir work;
  WriteFile(work.path() + "/here", "#!/bin/sh\npwd\n");
  chmod((work.path() + "/here").c_str(), 0700);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  EXPECT_EQ(proc::RunPopen2(std::vector<std::string>{"./here"}, out, work.path()), 0);
  EXPECT_EQ(out, work.path() + "\n");
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(proc::RunPopen2(std::vector<std::string>{"./here"}, out, work.path() + "/missing"), 255);
}

TEST_F(RunnerTest, FailedSystemCallsThrowTheirTextAndStep) {
  // With the descriptor table full, pipe and popen fail with EMFILE.
  const int rc = RunInChild([] {
    // Every path runs once with descriptors to spare: the sanitizers' type checks need one the first time
    // they meet a type.
    std::string out;
    Thrown([] { throw std::runtime_error("x"); });
    Thrown([] { proc::RunExecvp("/bin/true"); });
    proc::StartProc("true");
    proc::RunPopen2("/bin/true", out);
    struct rlimit lim = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    if (Thrown([] { proc::RunExecvp("/bin/true"); }) != "Too many open files : procutils/runexecvp/pipe:") return 11;
    if (Thrown([] { proc::StartProc("true"); }) !=
        "Too many open files : RunPopen fail Too many open files stdout=")
      return 12;
    if (proc::RunPopen2("/bin/true", out) != -1 || out != "pipe() failed: Too many open files") return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(RunnerTest, ConcurrentRunnersKeepTheirExitStatusInADaemon) {
  // A daemon ignores SIGCHLD. The first runner ends while the second still waits for its child: the first
  // must not put "ignore" back under the second's feet (its child would be reaped unseen), and the process
  // ends with the disposition it had.
  const std::string fifo = dir / "started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rc = RunInChild([&] {
    signal(SIGCHLD, SIG_IGN);
    int first = 0, second = 0;
    std::thread a([&] {
      std::string out;
      first = proc::RunPopen("echo > " + fifo + "; sleep 0.2; exit 3", out);
    });
    std::thread b([&] {
      // Starts once the first runner's child runs, and outlasts it.
      std::ifstream(fifo.c_str()).get();
      std::string out;
      second = proc::RunPopen2(std::vector<std::string>{"/bin/sh", "-c", "sleep 0.5; exit 4"}, out);
    });
    a.join();
    b.join();
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    if (!WIFEXITED(first) || WEXITSTATUS(first) != 3) return 20;
    if (second != 4) return 21;
    return now.sa_handler == SIG_IGN ? 0 : 22;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(RunnerTest, StartDaemonWatchesUntilTheStarterEndsAndKeepsItsStatusWhereSigchldIsIgnored) {
  // The starter of a program that detaches ends once the daemon serves (0) or as the daemon did when that
  // ended first; that may come long after half a second, in a caller (a daemonized agent) that ignores SIGCHLD.
  const std::string go = dir / "go", pidFile = dir / "daemon.pid";
  struct Case {
    const char* name;
    std::string body;
    bool failed;
    std::string text;  // FailureText("prog") of a failed start
  } cases[] = {
      {"serves", "sleep 300 & echo $! > " + pidFile + "; exit 0", false, ""},
      {"fails late", "while [ ! -e " + go + " ]; do sleep 0.01; done\necho 'bind: Address already in use' >&2\nexit 3",
       true, "prog ended during its start with status 3: bind: Address already in use"},
      {"killed", "echo one >&2; echo two >&2; kill -9 $$", true,
       "prog ended during its start by signal 9 (Killed): one; two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(go.c_str());
    const std::string program = Script("prog", c.body);
    const int rc = RunInChild([&] {
      signal(SIGCHLD, SIG_IGN);
      const auto begun = std::chrono::steady_clock::now();
      proc::DaemonStartOptions options;
      options.wait = std::chrono::seconds(60);
      // The late failure comes once the watch has gone on past the half second RunExecvp watches.
      options.settled = [&] {
        if (std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(700)) WriteFile(go, "");
        return false;
      };
      const proc::DaemonStart start = proc::StartDaemon({program}, options);
      if (!start.ended) return 10;
      if (start.Failed() != c.failed) return 11;
      if (c.failed && start.FailureText("prog") != c.text) {
        fprintf(stderr, "%s\n", start.FailureText("prog").c_str());
        return 12;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
  // The daemon the first case left serving is not the caller's child: that it ended is all that is known.
  const std::string left = ReadFile(pidFile);
  if (!left.empty()) running.push_back(std::stoi(left));
  proc::CStartedProcess daemon = proc::CStartedProcess::Recorded(pidFile, "sleep");
  ASSERT_TRUE(daemon.Running());
  ASSERT_EQ(kill(daemon.Pid(), SIGKILL), 0);
  pollfd ended{daemon.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 60000), 1);
  EXPECT_FALSE(daemon.Running());
  EXPECT_EQ(daemon.EndedText("sleep"), "sleep (pid " + std::to_string(daemon.Pid()) + ") ended during its start");
  EXPECT_FALSE(proc::CStartedProcess::Recorded(pidFile, "sleep").Held());
}

TEST_F(RunnerTest, StartDaemonEndsItsWatchWhenSettledOrAtItsBound) {
  const std::string program = Script("starting", "exec sleep 300");
  for (const bool settled : {true, false}) {
    proc::DaemonStartOptions options;
    options.wait = std::chrono::milliseconds(settled ? 60000 : 100);
    if (settled) options.settled = [] { return true; };
    const proc::DaemonStart start = proc::StartDaemon({program}, options);
    ASSERT_GT(start.starter, 0);
    running.push_back(start.starter);
    EXPECT_FALSE(start.ended);
    EXPECT_FALSE(start.Failed());
  }
}

TEST_F(RunnerTest, AStartedChildTellsHowItEndedAndIsLeftForItsReaper) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(5);
  const proc::CStartedProcess started(static_cast<int>(syscall(SYS_pidfd_open, child, 0)), child);
  ASSERT_TRUE(started.Held());
  pollfd ended{started.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 60000), 1);
  // A zombie has ended.
  EXPECT_FALSE(started.Running());
  EXPECT_EQ(started.HowEnded(), " with status 5");
  EXPECT_EQ(started.EndedText("prog"), "prog (pid " + std::to_string(child) + ") ended during its start with status 5");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}
