// The context's PID lock, seen by starting the engine program against PID files left by other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "engine/app/tests/support/ContextTree.h"

namespace {

using veltor::test::ContextTree;
using veltor::test::ReadFile;
using veltor::test::RunVeltor;
using veltor::test::WriteFile;

// A live process of `program` under the arguments `argv` (argument 0 first), ended with the object.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");  // -1 would signal every process
    if (m_pid == 0) {
      execv(program.c_str(), args.data());
      _exit(127);
    }
  }
  ~Child() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string pid() const { return std::to_string(m_pid); }

 private:
  pid_t m_pid;
};

// A live process whose first argument is `argv0`.
struct Sleeper : Child {
  explicit Sleeper(const std::string& argv0) : Child("/bin/sleep", {argv0, "300"}) {}
};

std::string GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

// /proc shows an exec'd child only once exec has replaced the forked copy of this test.
void AwaitExec(const std::string& pid, const std::string& argv0) {
  for (int i = 0; i < 3000; ++i) {
    const std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
    if (cmdline.rfind(argv0 + '\0', 0) == 0) return;
    usleep(1000);
  }
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A running engine as /proc shows it (a script named veltor run by Debian's python3 on a context's file, as
// the probe agent's stand-in runs).
std::unique_ptr<Child> RunningEngine(const std::string& dir, const std::string& config) {
  const std::string script = dir + "/veltor";
  WriteFile(script, "import time\nwhile True:\n    time.sleep(60)\n");
  auto engine = std::make_unique<Child>(
      "/usr/bin/python3", std::vector<std::string>{"/usr/bin/python3", script, "-nodemon", config, "-mode", "online_rxring"});
  AwaitExec(engine->pid(), "/usr/bin/python3");
  return engine;
}

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return "";
  const size_t from = at + before.size();
  return text.substr(from, text.find(after, from) - from);
}

TEST(PidLock, RecordedProcessDecidesWhetherTheContextIsTaken) {
  const std::string refusedLine = "FATAL Only ONE instance of Veltor can be run simultaneouly on the same context ";
  struct Case {
    const char* name;
    // Writes the PID file (or not) and returns the line the log must hold.
    std::function<std::string(ContextTree&)> prepare;
    bool refused;
    bool unwritable = false;  // the start ends at the lock without the refusal's lines
  };
  std::unique_ptr<Sleeper> sleeper;
  // Starts a process named `argv0` and records its id, followed by `suffix`.
  auto recordLive = [&](ContextTree& t, const std::string& argv0, const std::string& suffix = "") {
    sleeper = std::make_unique<Sleeper>(argv0);
    AwaitExec(sleeper->pid(), argv0);
    WriteFile(t.pidFile, sleeper->pid() + suffix);
  };
  const std::string engineName = "/opt/veltor/bin/veltor";
  const std::string flushd = "/opt/veltor/bin/veltor_flushd";
  const Case cases[] = {
      {"no PID file", [](ContextTree&) { return std::string(" written to file "); }, false},
      {"process gone",
       [](ContextTree& t) {
         WriteFile(t.pidFile, GonePid());
         return std::string(" written to file ");
       },
       false},
      {"live process of another program",
       [&](ContextTree& t) {
         recordLive(t, "/bin/sleep");
         return std::string("WARN  Stale pid found, new process cmd line=/bin/sleep");
       },
       false},
      {"live program whose name only begins like the engine's",
       [&](ContextTree& t) {
         recordLive(t, flushd);
         return "WARN  Stale pid found, new process cmd line=" + flushd;
       },
       false},
      {"live engine",
       [&](ContextTree& t) {
         recordLive(t, engineName);
         return "ERROR LOCK veltor already seems to running pid=" + sleeper->pid() + ", cmdline from=/proc/" +
                sleeper->pid() + "/cmdline c=" + engineName;
       },
       true},
      {"live engine's id with a line end",
       [&](ContextTree& t) {
         recordLive(t, engineName, "\n");
         return "ERROR LOCK veltor already seems to running pid=" + sleeper->pid() + ", cmdline from=/proc/" +
                sleeper->pid() + "/cmdline c=" + engineName;
       },
       true},
      // Neither names a process: /proc//cmdline is the kernel's command line, /proc/self this engine.
      {"empty file",
       [](ContextTree& t) {
         WriteFile(t.pidFile, "");
         return std::string(" written to file ");
       },
       false},
      {"self",
       [](ContextTree& t) {
         WriteFile(t.pidFile, "self");
         return std::string(" written to file ");
       },
       false},
      // Replaced by the engine's own file, never written through.
      {"link to another file",
       [](ContextTree& t) {
         WriteFile(t.root + "/victim", "kept");
         if (symlink((t.root + "/victim").c_str(), t.pidFile.c_str()) != 0) throw std::runtime_error("symlink");
         return std::string(" written to file ");
       },
       false},
      {"directory of the PID file missing",
       [](ContextTree& t) {
         t.Set("App/PidFile", t.root + "/none/veltor.pid");
         return "ERROR Unable to open PID file  " + t.root + "/none/veltor.pid err: No such file or directory";
       },
       false, true},
  };
  for (const Case& c : cases) {
    ContextTree tree;
    tree.ServeDomain();
    const std::string line = c.prepare(tree);
    const std::string before = veltor::test::ReadFile(tree.pidFile);
    const auto run = RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", tree.root});
    EXPECT_EQ(run.status, 255) << c.name;
    const std::string log = tree.Log();
    EXPECT_TRUE(Contains(log, line)) << c.name << "\n" << log;
    EXPECT_EQ(Contains(log, refusedLine), c.refused) << c.name;
    // A refused start, or one without a PID file, stops at the lock; any other goes on to the engine factory.
    EXPECT_EQ(Contains(log, "[TPEFACTORY]"), !c.refused && !c.unwritable) << c.name;
    if (c.refused) {
      EXPECT_EQ(ReadFile(tree.pidFile), before) << c.name;
    } else if (Contains(line, "written")) {
      EXPECT_FALSE(Contains(log, "Stale pid")) << c.name;
      EXPECT_EQ(ReadFile(tree.pidFile), Between(log, "INFO  PID ", " written")) << c.name;
      EXPECT_EQ(ReadFile(tree.pidFile).find_first_not_of("0123456789"), std::string::npos) << c.name;
      struct stat st {};
      EXPECT_TRUE(lstat(tree.pidFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.name;
    }
    if (std::string(c.name) == "link to another file") {
      EXPECT_EQ(ReadFile(tree.root + "/victim"), "kept");
    }
    sleeper.reset();
  }
}

TEST(PidLock, AnEngineThatHoldsTheLockKeepsTheContext) {
  ContextTree tree;
  tree.ServeDomain();
  WriteFile(tree.pidFile, "");
  // Whoever holds the lock on the PID file is starting or running on this context, whatever the file says.
  const int fd = open(tree.pidFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto run = RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", tree.root});
  EXPECT_EQ(run.status, 255);
  std::string log = tree.Log();
  EXPECT_TRUE(
      Contains(log, "ERROR LOCK veltor PID file " + tree.pidFile + " is held by another engine of this context"))
      << log;
  EXPECT_TRUE(Contains(log, "FATAL Only ONE instance of Veltor can be run simultaneouly on the same context "));
  EXPECT_FALSE(Contains(log, "[TPEFACTORY]"));
  EXPECT_EQ(ReadFile(tree.pidFile), "");

  // Released, the next start takes the context.
  close(fd);
  run = RunVeltor({"-nodemon", tree.config, "-mode", "offline", "-in", tree.root});
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(Contains(tree.Log(), "[TPEFACTORY]"));
  EXPECT_FALSE(ReadFile(tree.pidFile).empty());
}

// One engine per context, whatever stands at its PID file's name: the run-as user can rename, empty or remove
// that file while the engine runs, and the lock stays with the file a rename took away. A start on the context
// is refused as long as an engine runs on its file, spelt as given or by another path, and leaves what the
// running engine has (its PID file, its slab statistics) alone.
TEST(PidLock, AnEngineRunningOnTheContextKeepsItWhateverItsPidFileHolds) {
  const std::string refusedLine = "FATAL Only ONE instance of Veltor can be run simultaneouly on the same context ";
  Sleeper other("/bin/sleep");
  AwaitExec(other.pid(), "/bin/sleep");
  struct Case {
    const char* name;
    // Makes what is renamed over the PID file (none: the file is removed), given the running engine's id.
    std::function<void(const std::string& at, const std::string& engine)> put;
    enum { kOwnFile, kThroughALink, kAnotherContext, kNone } runs = kOwnFile;
    bool refused = true;
    bool detached = false;
  };
  const Case cases[] = {
      {"text", [](const std::string& at, const std::string&) { WriteFile(at, "not a process id\n"); }},
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"link to a file naming the engine",
       [](const std::string& at, const std::string& engine) {
         WriteFile(at + ".target", engine);
         ASSERT_EQ(symlink((at + ".target").c_str(), at.c_str()), 0);
       }},
      {"empty file", [](const std::string& at, const std::string&) { WriteFile(at, ""); }},
      {"another program's id", [&](const std::string& at, const std::string&) { WriteFile(at, other.pid()); }},
      {"removed", nullptr},
      {"the engine's own id", [](const std::string& at, const std::string& engine) { WriteFile(at, engine); }},
      {"removed, the engine run through a link to the tree", nullptr, Case::kThroughALink},
      {"removed, an engine of another context runs", nullptr, Case::kAnotherContext, false},
      {"a detached start, its starter waiting with the same command line", nullptr, Case::kNone, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextTree tree, another("context_b");
    tree.ServeDomain();
    std::unique_ptr<Child> engine;
    if (c.runs == Case::kOwnFile) engine = RunningEngine(tree.root, tree.config);
    if (c.runs == Case::kThroughALink) {
      ASSERT_EQ(symlink(tree.root.c_str(), (tree.root + "/alias").c_str()), 0);
      engine = RunningEngine(tree.root, tree.root + "/alias" + tree.config.substr(tree.root.size()));
    }
    if (c.runs == Case::kAnotherContext) engine = RunningEngine(tree.root, another.config);
    if (c.put) {
      const std::string aside = tree.root + "/replacement";
      c.put(aside, engine ? engine->pid() : "");
      ASSERT_EQ(rename(aside.c_str(), tree.pidFile.c_str()), 0);
    }
    struct stat before {};
    const bool hadPidFile = lstat(tree.pidFile.c_str(), &before) == 0;
    // The running engine's slab statistics.
    WriteFile(tree.runStateDir + "/lpcappipe_00", "x");

    const auto run = RunVeltor({c.detached ? "-demon" : "-nodemon", tree.config, "-mode", "offline", "-in", tree.root});
    EXPECT_EQ(run.status, 255);
    const std::string log = tree.Log();
    EXPECT_EQ(Contains(log, refusedLine), c.refused) << log;
    EXPECT_EQ(Contains(log, "[TPEFACTORY]"), !c.refused) << log;
    if (!c.refused) continue;
    EXPECT_TRUE(Contains(log, "ERROR LOCK veltor already seems to running pid=" + engine->pid() + ", cmdline from=/proc/" +
                                  engine->pid() + "/cmdline c=/usr/bin/python3"))
        << log;
    EXPECT_TRUE(MiscUtils::ValidFile(tree.runStateDir + "/lpcappipe_00"));
    struct stat after {};
    EXPECT_EQ(lstat(tree.pidFile.c_str(), &after) == 0, hadPidFile);
    if (hadPidFile) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
}

}  // namespace
