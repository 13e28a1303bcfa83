#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/tests/support/TestSupport.h"

namespace proc = veltor::utils::proc;
using veltor::test::ReadFile;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

// A real process running /bin/sleep under the given argument 0, killed and reaped at the end. The
// constructor returns once the program runs with its own command line (or has already ended).
class Sleeper {
 public:
  // With `ignoreTerm` the program starts with SIGTERM ignored (a disposition the exec keeps).
  explicit Sleeper(const std::string& argv0, const std::string& seconds = "300", bool ignoreTerm = false) {
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_pid = fork();
    if (m_pid == 0) {
      if (ignoreTerm) signal(SIGTERM, SIG_IGN);
      execl("/bin/sleep", argv0.c_str(), seconds.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sync[1]);
    char c;
    while (read(sync[0], &c, 1) > 0) {
    }
    close(sync[0]);
    // The exec closes the pipe before the new program's arguments are in place: until then the command
    // line reads empty, which a busy machine leaves long enough to be seen.
    const std::string proc = "/proc/" + std::to_string(m_pid);
    const std::string cmdline = argv0 + '\0' + seconds + '\0';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(proc + "/cmdline") != cmdline && !Ended(proc) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Sleeper() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  int pid() const { return m_pid; }
  // The wait status once it has ended.
  int Reap() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    return status;
  }

 private:
  // A zombie, or gone.
  static bool Ended(const std::string& proc) {
    const std::string stat = ReadFile(proc + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
  }

  int m_pid;
  bool m_reaped = false;
};

class PidFileTest : public ::testing::Test {
 protected:
  std::string PidFile(const std::string& text) {
    WriteFile(file, text);
    return file;
  }
  TempDir dir;
  const std::string file = dir / "daemon.pid";
};

// What a daemon's start-up decides from its PID file (the check every daemon makes).
bool AlreadyRunning(const std::string& pidFile, const std::string& pattern) {
  return proc::RecordedInstance(pidFile, pattern, 1) != 0;
}

// The id of a process that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// Every reader takes the same file the same way, and none waits or throws: only the decimal id of a live
// process, between blanks before it and a line end after it, in a regular file, names a process.
TEST_F(PidFileTest, OnlyARegularFileWithTheIdOfALiveProcessNamesOne) {
  Sleeper live("/bin/sleep");
  const std::string id = std::to_string(live.pid());
  const pid_t gone = GonePid();
  const std::string good = dir / "good.pid";
  WriteFile(good, id);
  struct Case {
    const char* name;
    std::function<void()> make;  // puts the case at `file`
    pid_t pid;                   // what PidFromFile reads
    bool live;
  };
  const auto text = [&](const std::string& t) { return [&, t] { WriteFile(file, t); }; };
  const Case cases[] = {
      {"the id", text(id), live.pid(), true},
      {"blanks before it", text(" \t " + id), live.pid(), true},
      {"a line end after it", text(id + "\n"), live.pid(), true},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, 0, false},
      {"link to a good file", [&] { ASSERT_EQ(symlink(good.c_str(), file.c_str()), 0); }, 0, false},
      {"directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, 0, false},
      {"missing", [] {}, 0, false},
      {"empty", text(""), 0, false},
      {"no number", text("abc"), 0, false},
      {"text after the number", text(id + "x"), 0, false},
      {"a sign", text("+" + id), 0, false},
      {"negative", text("-1"), 0, false},
      {"0", text("0"), 0, false},
      {"1 (init)", text("1"), 0, false},
      {"beyond any process id", text("4194305"), 0, false},
      {"beyond any number", text("99999999999999999999999"), 0, false},
      {"longer than a PID file", text(id + std::string(proc::kMaxPidFileBytes, ' ')), 0, false},
      {"a process that has ended", text(std::to_string(gone)), gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    c.make();
    EXPECT_EQ(proc::PidFromFile(file), c.pid);
    EXPECT_EQ(proc::IsPIDLive(file), c.live);
    EXPECT_EQ(proc::IsPIDMatchCmdline(file, "sleep\\0"), c.live);
    pid_t matched = -1;
    const int handle = proc::OpenRecordedProcess(file, "sleep\\0", &matched);
    EXPECT_EQ(handle >= 0, c.live);
    EXPECT_EQ(matched, c.live ? live.pid() : 0);
    if (handle >= 0) close(handle);
    EXPECT_EQ(proc::RecordedInstance(file, "sleep\\0", 0), c.live ? live.pid() : 0);
    EXPECT_FALSE(proc::IsSelfPID(file));
    if (!c.live) {
      EXPECT_FALSE(proc::StopProc(file, "sleep\\0"));
    }
  }
  EXPECT_EQ(kill(live.pid(), 0), 0);  // no case reached it
  // The owner a caller expects: the file of another user names nothing.
  WriteFile(file, id);
  EXPECT_EQ(proc::PidFromFile(file, getuid()), live.pid());
  EXPECT_EQ(proc::PidFromFile(file, getuid() + 1), 0);

  PidFile(std::to_string(getpid()));
  EXPECT_TRUE(proc::IsPIDLive(file));
  EXPECT_TRUE(proc::IsSelfPID(file));
}

// A process of another user is found too (the look at it must not need the right to signal it).
TEST_F(PidFileTest, AProcessOfAnotherUserIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* account = getpwnam("veltor");
  if (account == nullptr) GTEST_SKIP() << "no account veltor";
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  Sleeper root("/opt/veltor/bin/veltor_vrpd");
  PidFile(std::to_string(root.pid()));
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const int seen = veltor::test::RunInChild([&] {
    if (setgid(gid) != 0 || setuid(uid) != 0) return 100;
    return (proc::IsPIDLive(file) ? 1 : 0) | (proc::IsPIDMatchCmdline(file, "veltor_vrpd\\0") ? 2 : 0) |
           (proc::RecordedInstance(file, "veltor_vrpd\\0", 0) == root.pid() ? 4 : 0);
  });
  EXPECT_EQ(seen, 7);
}

// A FIFO and a file of the recorded id renamed over the PID file in turn, as fast as it goes, beside repeated
// reads: every read ends, a FIFO read as no process and a file as its id.
TEST_F(PidFileTest, ReadsBesideAFifoRenamedOverTheFileAllEnd) {
  Sleeper live("sleep");
  const std::string id = std::to_string(live.pid());
  PidFile(id);
  const pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    const std::string next = dir / ".next";
    for (unsigned i = 0;; ++i) {
      if (i % 2) {
        mkfifo(next.c_str(), 0600);
      } else {
        const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (write(fd, id.data(), id.size()) < 0) _exit(1);
        close(fd);
      }
      rename(next.c_str(), file.c_str());
    }
  }
  // The reads run in a child, so that one that waited would be seen, and ended, here.
  const pid_t reader = fork();
  if (reader == 0) {
    long asId = 0, asNone = 0, reads = 0;
    while (reads < 2000 || asId < 100 || asNone < 100) {
      if (++reads > 2000000) _exit(2);  // the flips were never seen both ways
      const pid_t pid = proc::PidFromFile(file);
      if (pid != 0 && pid != live.pid()) _exit(3);
      ++(pid == 0 ? asNone : asId);
      proc::IsPIDMatchCmdline(file, "sleep\\0");
      proc::RecordedInstance(file, "sleep\\0", 0);
      proc::IsPIDLive(file);
      proc::IsSelfPID(file);
      try {
        if (MiscUtils::File2String(file.c_str()) != id) _exit(4);
      } catch (const std::runtime_error&) {
      }
    }
    _exit(0);
  }
  ASSERT_GT(reader, 0);
  const veltor::platform::UniqueFd readerEnd(static_cast<int>(syscall(SYS_pidfd_open, reader, 0)));
  pollfd ended{readerEnd.get(), POLLIN, 0};
  const bool finished = poll(&ended, 1, 300 * 1000) == 1;
  if (!finished) kill(reader, SIGKILL);
  int status = 0;
  waitpid(reader, &status, 0);
  kill(flipper, SIGKILL);
  waitpid(flipper, nullptr, 0);
  ASSERT_TRUE(finished) << "a read waited on the FIFO";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PidFileTest, NameAtTheEndOfArgumentZero) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/sleep", true}, {"sleep", true}, {"sleepy", false}, {"/opt/sleep.old", false}};
  for (const auto& [argv0, matches] : cases) {
    Sleeper s(argv0);
    PidFile(std::to_string(s.pid()));
    EXPECT_EQ(proc::IsPIDMatchCmdline(file, "sleep\\0"), matches) << argv0;
  }
  PidFile(std::to_string(getpid()));
  EXPECT_FALSE(proc::IsPIDMatchCmdline(file, "("));  // a pattern RE2 refuses matches nothing
}

TEST_F(PidFileTest, DaemonStartUpRefusesOnlyALiveMatchingProcess) {
  Sleeper daemon("/opt/veltor/bin/veltor_flushd");
  PidFile(std::to_string(daemon.pid()));

  // The file stays usable while the daemon holds its exclusive lock on it.
  const int lock = open(file.c_str(), O_RDONLY);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(AlreadyRunning(file, "veltor_flushd\\0"));
  EXPECT_FALSE(AlreadyRunning(file, "veltor_vrpd\\0"));  // the id now belongs to another program
  close(lock);

  PidFile(std::to_string(getpid()));
  EXPECT_FALSE(AlreadyRunning(file, "ProcLookup_test\\0"));  // the caller itself

  Sleeper gone("/opt/veltor/bin/veltor_flushd", "0");
  gone.Reap();
  PidFile(std::to_string(gone.pid()));
  EXPECT_FALSE(AlreadyRunning(file, "veltor_flushd\\0"));  // stale: nobody has that id now
}

TEST_F(PidFileTest, PollNoticesTheProcessGoing) {
  EXPECT_TRUE(proc::IsPIDMatchCmdline_Poll(dir / "missing.pid", "x", 0));  // 0 seconds: no look at all
  Sleeper brief("sleep", "1");
  PidFile(std::to_string(brief.pid()));
  // An ended child that is not reaped yet has an empty command line.
  EXPECT_FALSE(proc::IsPIDMatchCmdline_Poll(file, "sleep\\0", 30));
}

TEST_F(PidFileTest, StopProcKillsOnlyAMatchingProcess) {
  Sleeper s("/bin/sleep");
  PidFile(std::to_string(s.pid()));
  EXPECT_FALSE(proc::StopProc(file, "veltor_vrpd\\0"));
  EXPECT_EQ(kill(s.pid(), 0), 0);
  ASSERT_TRUE(proc::StopProc(file, "sleep\\0"));  // else Reap would wait out the sleep
  const int status = s.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A stop: SIGTERM ends a process that takes it; one that ignores it is killed once the first wait is out; an
// ended child its parent has not reaped counts as ended; only a process id is taken.
TEST_F(PidFileTest, TerminateProcessEndsTheProcessAndSaysWhenItCannot) {
  using std::chrono::milliseconds;
  {
    Sleeper s("sleep");
    // The wait ends with the process, not with the bound: the test would otherwise take ten minutes.
    bool killed = true;
    EXPECT_EQ(proc::TerminateProcess(s.pid(), std::chrono::minutes(10), std::chrono::minutes(10), &killed), "");
    EXPECT_FALSE(killed);
    const int status = s.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  {
    Sleeper s("sleep", "300", true);
    bool killed = false;
    EXPECT_EQ(proc::TerminateProcess(s.pid(), milliseconds(200), std::chrono::minutes(10), &killed), "");
    EXPECT_TRUE(killed);
    const int status = s.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  {
    Sleeper s("sleep", "0");
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(s.pid()), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    EXPECT_EQ(proc::TerminateProcess(s.pid(), std::chrono::minutes(10), std::chrono::minutes(10)), "");
    const int status = s.Reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const pid_t group : {0, -1}) EXPECT_EQ(proc::TerminateProcess(group), "not a process id: " + std::to_string(group));
}

// A PID file of another account is read once and its number signalled only through a handle on a process
// that was admitted after the handle was opened: init, process groups, a link and text name nothing.
TEST_F(PidFileTest, AdmittedProcessesAreSignalledThroughTheirHandle) {
  Sleeper s("sleep");
  const std::string live = std::to_string(s.pid());
  const std::string secret = dir / "secret";
  WriteFile(secret, live);
  const std::string link = dir / "link.pid";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  EXPECT_EQ(proc::PidFromFile(link), 0);
  for (const auto& [text, pid] : std::vector<std::pair<std::string, pid_t>>{
           {live, s.pid()}, {live + "\n", s.pid()}, {"1", 0}, {"0", 0}, {"-1", 0}, {"12x", 0}, {"", 0}})
    EXPECT_EQ(proc::PidFromFile(PidFile(text)), pid) << text;

  EXPECT_TRUE(proc::ProcessRunsAs(s.pid(), getuid()));
  EXPECT_FALSE(proc::ProcessRunsAs(s.pid(), getuid() + 1));
  for (const pid_t none : {0, 1, -1}) EXPECT_EQ(proc::AdmitProcess(none, [](pid_t) { return true; }), -1) << none;
  EXPECT_EQ(proc::AdmitProcess(s.pid(), [](pid_t) { return false; }), -1);
  EXPECT_EQ(kill(s.pid(), 0), 0);  // a refused one is left alone

  const int handle = proc::AdmitProcess(s.pid(), [&](pid_t p) { return p == s.pid(); });
  ASSERT_GE(handle, 0);
  EXPECT_EQ(proc::TerminateProcessByHandle(handle), "");
  close(handle);
  const int status = s.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The instances of a program on one configuration file are found by their arguments, whatever a PID file
// says: the program itself or a script of that name run by its interpreter, with the file spelt exactly so
// among the arguments after it; another spelling only through the caller's own test.
TEST_F(PidFileTest, ProcessesRunningAProgramOnAFileAreFoundByTheirArguments) {
  const std::string prog = dir / "veltor_x";
  const std::string file = dir / "context.xml";
  const std::string alias = dir / "alias";
  WriteFile(prog, "import time\ntime.sleep(300)\n");
  WriteFile(file, "<x/>");
  ASSERT_EQ(symlink(dir.path().c_str(), alias.c_str()), 0);
  const std::string sleeps = "import time; time.sleep(300)";
  // Each run as Debian's python3 under the given arguments (argument 0 included), killed and reaped at the end.
  struct Run {
    std::vector<std::string> args;
    bool onFile, onAnySpelling;
    pid_t pid = 0;
  };
  std::vector<Run> runs = {
      {{prog, "-c", sleeps, "-demon", file}, true, true},
      {{"/usr/bin/python3", prog, "-nodemon", file, "-mode", "x"}, true, true},
      {{"/usr/bin/python3", prog, file + ".old"}, false, false},
      {{prog + "2", "-c", sleeps, file}, false, false},
      {{"/usr/bin/python3", "-c", sleeps, prog, file}, false, false},
      {{prog, "-c", sleeps}, false, false},
      {{prog, "-c", sleeps, alias + "/context.xml"}, false, true},
  };
  struct Reaper {
    std::vector<Run>& runs;
    ~Reaper() {
      for (const Run& run : runs) {
        if (run.pid <= 0) continue;  // 0 and -1 would signal whole groups
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
      }
    }
  } reaper{runs};
  for (Run& run : runs) {
    run.pid = fork();
    ASSERT_GE(run.pid, 0);
    if (run.pid == 0) {
      std::vector<char*> argv;
      for (std::string& arg : run.args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
  }
  std::set<pid_t> onFile, onAnySpelling;
  for (const Run& run : runs) {
    std::string cmdline;
    for (const std::string& arg : run.args) cmdline += arg + '\0';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile("/proc/" + std::to_string(run.pid) + "/cmdline") != cmdline && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (run.onFile) onFile.insert(run.pid);
    if (run.onAnySpelling) onAnySpelling.insert(run.pid);
    EXPECT_EQ(proc::RunsProgramOn(run.pid, "veltor_x", file), run.onFile) << cmdline;
  }
  const std::vector<pid_t> found = proc::ProcessesRunningOn("veltor_x", file);
  EXPECT_EQ(std::set<pid_t>(found.begin(), found.end()), onFile);
  const std::vector<pid_t> spelt = proc::ProcessesRunningOn("veltor_x", [&](const std::string& arg) {
    char* canonical = canonicalize_file_name(arg.c_str());
    const bool same = canonical && std::string(canonical) == proc::RealPath(file);
    free(canonical);
    return same;
  });
  EXPECT_EQ(std::set<pid_t>(spelt.begin(), spelt.end()), onAnySpelling);
  // One look at the process table answers for each file as a walk of its own would.
  const proc::CProgramProcesses look("veltor_x");
  const std::vector<pid_t> looked = look.On(file);
  EXPECT_EQ(std::set<pid_t>(looked.begin(), looked.end()), onFile);
  EXPECT_EQ(look.On(file + ".old"), std::vector<pid_t>{runs[2].pid});
  EXPECT_TRUE(look.On(dir / "none.xml").empty());

  // One that has ended (a zombie not yet reaped) runs nothing.
  const pid_t first = runs.front().pid;
  kill(first, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, first, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(proc::RunsProgramOn(first, "veltor_x", file));
  onFile.erase(first);
  const std::vector<pid_t> left = proc::ProcessesRunningOn("veltor_x", file);
  EXPECT_EQ(std::set<pid_t>(left.begin(), left.end()), onFile);
}

TEST_F(PidFileTest, PgrepFindsEveryMatchAndRunsNoShell) {
  const std::string tag = "4242." + std::to_string(getpid());  // an argument no other process has
  Sleeper a("sleep", tag), b("sleep", tag);
  std::set<int> found;
  EXPECT_TRUE(proc::Pgrep("sleep " + tag, [&](int pid) { found.insert(pid); }));
  EXPECT_EQ(found, (std::set<int>{a.pid(), b.pid()}));
  EXPECT_TRUE(proc::Pgrep_Match("sleep " + tag));

  const std::string marker = dir / "injected";
  for (const std::string& pattern : {"$(touch " + marker + ")", "x; touch " + marker, "`touch " + marker + "`"}) {
    int calls = 0;
    EXPECT_TRUE(proc::Pgrep(pattern, [&](int) { ++calls; }));
    EXPECT_EQ(calls, 0) << pattern;
    EXPECT_FALSE(proc::Pgrep_Match(pattern));
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_FALSE(proc::Pgrep_Match("-veltor-no-option-" + tag));  // a leading "-" is a pattern, not an option
}

// The tests' own clean-up from PID files: only a process on the test's own files is signalled.
TEST(SignalFromPidFile, SignalsOnlyTheProcessOnTheTestsOwnFiles) {
  TempDir dir;
  Sleeper own(dir / "own-sleeper"), other("other-sleeper");
  const std::string file = dir / "x.pid";
  const struct {
    std::string text;
    pid_t signalled;
  } cases[] = {{std::to_string(other.pid()), 0}, {"0", 0}, {"-1", 0}, {"", 0}, {"junk", 0},
               {std::to_string(own.pid()) + "\n", own.pid()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    EXPECT_EQ(veltor::test::SignalFromPidFile(file, SIGTERM, dir.path()), c.signalled);
  }
  EXPECT_EQ(veltor::test::SignalFromPidFile(dir / "missing.pid", SIGTERM, dir.path()), 0);
  const int status = own.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(kill(other.pid(), 0), 0);
}
