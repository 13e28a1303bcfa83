// The application object on real context trees, each start in a forked child (the start-up changes the
// process's log, limits and, as root, its identity). The processing engine and the domain priming are stand-ins
// written from what the start-up expects of them.
#include "engine/app/SurgeApp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/FileUtils.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/pipeline/RunStatsFiles.h"

namespace {

using veltor::test::ContextTree;
using veltor::test::ReadFile;
using veltor::test::RunInChild;
using veltor::test::WriteFile;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Appends one word per call to a file that survives the child.
class Trace {
 public:
  // Called in the test process before the child is forked, so a start that records nothing still
  // leaves an empty trace to read.
  explicit Trace(std::string path) : m_path(std::move(path)) {
    WriteFile(m_path, "");
    chmod(m_path.c_str(), 0666);  // still written after a drop to the run-as user
  }
  // Opening, appending and closing on each call puts the word in the file before the call returns;
  // nothing sits in a stdio buffer that the child's end could lose. Every word is followed by a
  // space, which is why expected traces end in one.
  void operator()(const std::string& word) const {
    FILE* f = fopen(m_path.c_str(), "a");
    // A word that cannot be written is dropped without a message and shows up as a gap in the
    // compared trace.
    if (f == nullptr) return;
    fprintf(f, "%s ", word.c_str());
    fclose(f);
  }
  std::string Read() const { return ReadFile(m_path); }

 private:
  std::string m_path;
};

// An engine whose words "start", "wait" and "deleted" show the order in which the application
// drives it. After a Start that returned true, Wait has to come before destruction, because
// destroying a std::thread that is still joinable terminates the process.
class StandInEngine : public CTPE {
 public:
  StandInEngine(const Trace& trace, bool starts, std::function<void()> work)
      : m_trace(trace), m_starts(starts), m_work(std::move(work)) {}
  ~StandInEngine() override { m_trace("deleted"); }
  bool Start() override {
    m_trace("start");
    // Leaves before a thread exists, so an engine that refuses to start can be deleted without
    // Wait.
    if (!m_starts) return false;
    // The work gets a thread of its own so that Start returns while the engine is still running.
    // An empty m_work is skipped, since calling an empty std::function throws, and the thread then
    // ends at once.
    m_thread = std::thread([this] {
      if (m_work) m_work();
    });
    return true;
  }
  void Wait() override {
    m_trace("wait");
    m_thread.join();
  }

 private:
  // Only a reference: the trace has to outlive the engine and its thread.
  const Trace& m_trace;
  bool m_starts;
  std::function<void()> m_work;
  std::thread m_thread;
};

// Answers both priming steps with results fixed at construction. Each step is recorded before it
// returns, so a step that fails is in the trace as well.
class StandInPrimer : public IConfigDBPrimer {
 public:
  StandInPrimer(const Trace& trace, bool privileged, bool unprivileged)
      : m_trace(trace), m_privileged(privileged), m_unprivileged(unprivileged) {}
  bool PrimePrivileged() override {
    m_trace("prime-privileged");
    return m_privileged;
  }
  bool PrimeUnprivileged() override {
    m_trace("prime-unprivileged");
    return m_unprivileged;
  }

 private:
  const Trace& m_trace;
  bool m_privileged, m_unprivileged;
};

// How the stand-ins behave in one start.
struct Behaviour {
  // The defaults describe a start in which every step succeeds; a test changes just the step it is
  // about.
  bool primesPrivileged = true;
  bool primesUnprivileged = true;
  // When this is set, `starts` and `work` have no effect, because the factory returns its result
  // before they are read.
  std::function<std::unique_ptr<CTPE>(const Trace&)> create;  // default: an engine that starts
  bool starts = true;
  std::function<void()> work;
};

// Makes a Behaviour that differs from the defaults only in what `set` changes, as one expression
// that fits inside a case table or a call.
Behaviour With(const std::function<void(Behaviour&)>& set) {
  Behaviour b;
  set(b);
  return b;
}

struct Outcome {
  int status;  // 0 started and ran, 1 start failed, 2 threw
  std::string trace;
  std::string log;
};

// The callbacks hold their own copy of the behaviour but only a reference to the trace, so the
// trace must live as long as the services and whatever they make.
CSurgeAppServices StandIns(const Trace& trace, const Behaviour& b) {
  CSurgeAppServices services;
  services.makePrimer = [&trace, b](const std::string& configFile) -> std::unique_ptr<IConfigDBPrimer> {
    trace("primer:" + configFile);
    return std::make_unique<StandInPrimer>(trace, b.primesPrivileged, b.primesUnprivileged);
  };
  services.createEngine = [&trace, b](const std::string& mode, const std::string& config, const std::string& in,
                                      const std::string& out, const std::string& args,
                                      const std::string& keyPass) -> std::unique_ptr<CTPE> {
    // Joining all six arguments into one word lets a single string comparison check their values
    // and their order, as in "create:online_libpcap,<config>,/in,/out,--x,keypass".
    trace("create:" + mode + "," + config + "," + in + "," + out + "," + args + "," + keyPass);
    if (b.create) return b.create(trace);
    return std::make_unique<StandInEngine>(trace, b.starts, b.work);
  };
  return services;
}

// The whole start in a child; the thrown text, when any, ends the trace.
int StartApp(const ContextTree& tree, const Trace& trace, const Behaviour& b, const std::string& runMode) {
  // A global, set here in the forked child, so the run mode of one start does not reach the test
  // process or the next start.
  g_strRunMode = runMode;
  CSurgeApp app(tree.config, runMode, "/in", "/out", "--x", "keypass", "veltor -nodemon x -mode y ",
                StandIns(trace, b));
  bool started = false;
  try {
    started = app.InitInstance();
  } catch (const std::exception& e) {
    // The trace file carries the exception's text to the test, since the child's memory is gone
    // once it ends.
    trace(std::string("threw:") + e.what());
    return 2;
  }
  // Also runs when InitInstance returned false, so the failing cases go through the shutdown path
  // too. Only a start that threw skips it.
  app.ExitInstance();
  return started ? 0 : 1;
}

// Runs one start to its end and only then reads the trace and the log, so both are complete. A
// second call on the same tree begins its trace afresh.
Outcome Start(ContextTree& tree, const Behaviour& b = {}, const std::string& runMode = "online_libpcap") {
  Trace trace(tree.Path("trace"));
  const int status = RunInChild([&] { return StartApp(tree, trace, b, runMode); });
  return {status, trace.Read(), tree.Log()};
}

// Comparing the whole trace fixes the order as well as the calls: privileged priming comes before
// the engine is created, unprivileged priming after it and before the engine starts. An extra call
// would fail the test too.
TEST(SurgeApp, StartRunsTheEngineUntilItsThreadsEnd) {
  ContextTree tree;
  const auto out = Start(tree);
  ASSERT_EQ(out.status, 0) << out.trace << out.log;
  EXPECT_EQ(out.trace, "primer:" + tree.config + " prime-privileged create:online_libpcap," + tree.config +
                           ",/in,/out,--x,keypass prime-unprivileged start wait deleted ");
  const bool root = geteuid() == 0;
  // As root the process ends up as the tree's run-as user; otherwise it stays the user who runs
  // the test.
  const std::string user = root ? "nobody" : getpwuid(geteuid())->pw_name;
  for (const std::string& line : std::vector<std::string>{
           "INFO  Version  : 8.0.3434",
           "INFO  Cmdline  : veltor -nodemon x -mode y ",
           "[SURGEAPP][POST-SETUP-ENGINE] Privileged Mode check for process id ",
           "INFO  [SECURITY]Running as Effective user id user=" + user + "group=",
           "INFO  [SECURITY]Running as Real user id user=" + user + "group=",
           "INFO  Veltor Server process id (pid) = ",
       }) {
    EXPECT_TRUE(Contains(out.log, line)) << line << "\n" << out.log;
  }
  // The escape byte directly after the digit pins the whole value of the privilege check: 1 as
  // root, 0 for anyone else.
  EXPECT_TRUE(Contains(out.log, root ? " = 1\x1b" : " = 0\x1b"));
  EXPECT_EQ(Contains(out.log, "After transferring ownership and dropping privileges "), root);
  // That line belongs to offline imports, and this start is a live capture.
  EXPECT_FALSE(Contains(out.log, "PCAP Import Success"));
}

// Whatever the run mode, the system statistics are in the run-state directory before the engine starts, and
// a record left by an earlier run that still reads is kept as it is.
TEST(SurgeApp, SystemStatisticsAreThereBeforeTheEngineStarts) {
  for (const char* mode : {"offline", "lua", "idsalert", "initdb", "crashpcap", "online_libpcap", "online_afpacket"}) {
    SCOPED_TRACE(mode);
    // A new tree for each mode, so the statistics file of one mode cannot satisfy the check of the
    // next.
    ContextTree tree;
    const std::string path = tree.runStateDir + "/system.stats";
    const auto out = Start(tree,
                           With([&](Behaviour& b) {
                             // The check is passed in through `create` because the factory is
                             // handed the trace, while `work` takes no argument and the trace is
                             // made only inside Start.
                             b.create = [&](const Trace& trace) -> std::unique_ptr<CTPE> {
                               // Read when the engine is started, in the child that runs it.
                               return std::make_unique<StandInEngine>(trace, true, [path, &trace] {
                                 trace(MiscUtils::ValidFile(path) ? "stats-present" : "stats-missing");
                               });
                             };
                           }),
                           mode);
    ASSERT_EQ(out.status, 0) << out.trace << out.log;
    EXPECT_TRUE(Contains(out.trace, " stats-present ")) << out.trace;
    const std::string text = ReadFile(path);
    std::vector<std::string> names;
    std::istringstream lines(text);
    // Keeps the first word of each line, so "memused 50.0" gives "memused". Names and their order
    // are compared exactly; the values differ from machine to machine.
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"version", "starttime", "cpuutil_total", "cpuutil_veltor",
                                               "meminstalled", "memused", "memveltor"}))
        << text;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // "begins with" check.
    EXPECT_EQ(text.rfind("version 1\n", 0), 0u) << text;
    // Loading the file with the class itself shows that the written record is one a later start
    // can read and therefore keep.
    CSystemStats reread(path);
    EXPECT_TRUE(reread.Load());
    EXPECT_GT(reread.m_memInstalled, 0);
  }
  ContextTree tree;
  const std::string path = tree.runStateDir + "/system.stats";
  // Complete and readable, with planted values that a freshly measured record would not repeat;
  // finding 1766000000 and 100.0 afterwards shows the file was not rewritten.
  const std::string kept = "version 1\nstarttime 1766000000 5\ncpuutil_total 1.5\ncpuutil_veltor 0.5\n"
                           "meminstalled 100.0\nmemused 50.0\nmemveltor 10.0\n";
  WriteFile(path, kept);
  ASSERT_EQ(Start(tree, {}, "offline").status, 0);
  CSystemStats reread(path);
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.m_startSec, 1766000000);
  EXPECT_EQ(reread.m_memInstalled, 100.0);
}

// Each case breaks one step of the start. They share the outcome: status 1, the reason in the log,
// no Wait and no success line. An engine that had already been made is still deleted.
TEST(SurgeApp, FailedStepsEndTheStartWithTheirReason) {
  const struct {
    const char* name;
    Behaviour behaviour;
    std::string trace;  // from "create:" on; empty: no engine asked for
    std::string line;
  } cases[] = {
      {"privileged priming fails", With([](Behaviour& b) { b.primesPrivileged = false; }), "",
       "FATAL DBPRIME*PRIVILEGED* Unable to prime the down load the privileged part "},
      {"engine refuses its parameters", With([](Behaviour& b) {
         b.create = [](const Trace&) -> std::unique_ptr<CTPE> {
           throw std::domain_error("Unable to create offline engine. No input file specified");
         };
       }),
       "create", "FATAL Unable to create processing engine : Unable to create offline engine. No input file specified"},
      {"engine cannot be made", With([](Behaviour& b) {
         // A std::domain_error is logged as the engine refusing its parameters; other exceptions,
         // such as this std::runtime_error, get the "generic exception" wording.
         b.create = [](const Trace&) -> std::unique_ptr<CTPE> {
           throw std::runtime_error("PF_RING run mode not supported in Veltor 8.0");
         };
       }),
       "create", "FATAL Unable to create processing engine, (generic exception)? PF_RING run mode not supported"},
      {"no engine", With([](Behaviour& b) { b.create = [](const Trace&) { return std::unique_ptr<CTPE>(); }; }),
       "create", "FATAL Unable to create processing engine due to previous errors"},
      {"unprivileged priming fails", With([](Behaviour& b) { b.primesUnprivileged = false; }),
       "prime-unprivileged deleted ", "FATAL Unable to prime the down load and prime system database Check perms  "},
      {"engine does not start", With([](Behaviour& b) { b.starts = false; }), "start deleted ",
       "FATAL Unable to start the processing engine due to previous errors"},
  };
  for (const auto& c : cases) {
    ContextTree tree;
    // Offline is the mode that logs "PCAP Import Success" after a good run, so the absence of that
    // line below says something about the failure.
    const auto out = Start(tree, c.behaviour, "offline");
    EXPECT_EQ(out.status, 1) << c.name << "\n" << out.trace;
    EXPECT_TRUE(Contains(out.log, c.line)) << c.name << "\n" << out.log;
    // Needs its own branch because every string contains the empty string; the general check would
    // pass whatever the trace held.
    if (c.trace.empty()) {
      EXPECT_FALSE(Contains(out.trace, "create")) << c.name;
    } else {
      EXPECT_TRUE(Contains(out.trace, c.trace)) << c.name << "\n" << out.trace;
    }
    // No thread was started in any of these cases, and joining a std::thread that has none throws.
    EXPECT_FALSE(Contains(out.trace, "wait")) << c.name;
    EXPECT_FALSE(Contains(out.log, "PCAP Import Success")) << c.name;
  }

  // An offline import that ran to its end says so last.
  ContextTree tree;
  const auto out = Start(tree, {}, "offline");
  EXPECT_EQ(out.status, 0);
  const std::string last =
      "INFO  PCAP Import Success. Press Ctrl+C to return to the shell, then query the hub to view "
      "results\x1b[m\n";
  // An "ends with" check: the last occurrence must begin exactly its own length before the end, so
  // nothing may be logged after it.
  EXPECT_EQ(out.log.rfind(last), out.log.size() - last.size()) << out.log;
}

TEST(SurgeApp, ConfigurationKeysAndDefaults) {
  ContextTree tree;
  CSurgeApp app(tree.config, "offline", "", "", "", "", "");
  // Before LoadConfig the application answers with placeholders, so the name and description can
  // be asked for at any time.
  EXPECT_EQ(app.ProbeID(), "Unnamed-Probe");
  EXPECT_EQ(app.ProbeDesc(), "No description");
  // These two settings are optional: LoadConfig succeeds without them, the run directory comes out
  // as plain "/run" and the user stays empty.
  tree.Set("App/DBRoot", "");
  tree.Set("App/User", "");
  app.LoadConfig();
  EXPECT_EQ(app.ProbeID(), "probe7");
  EXPECT_EQ(app.ProbeDesc(), "test probe");
  EXPECT_EQ(app.RunDir(), "/run");
  EXPECT_EQ(app.User(), "");
  // The setting yields the pattern with its question marks, not the name of the numbered file that
  // is written.
  EXPECT_EQ(app.LogFile(), tree.logDir + "/ns-???.log");

  // Required settings, left out one at a time from an otherwise complete tree, so the key named in
  // the error can only be the one that was left out.
  for (const char* key : {"Logging/Logdir", "Logging/Logfile", "Logging/Loglevel", "Logging/LogRotateSize",
                          "Logging/LogRotateCount", "App/ConfigDB", "App/ProbeID", "App/ProbeDesc", "App/TempFolder",
                          "App/PidFile", "App/DataDirectory", "Ring/BaseDir"}) {
    ContextTree without;
    without.Set(key, "");
    CSurgeApp bare(without.config, "offline", "", "", "", "", "");
    EXPECT_EQ(veltor::test::ThrownText<std::invalid_argument>([&] { bare.LoadConfig(); }),
              std::string("Node not found: //") + key);
  }

  // Without a run-state directory the settings load, and the pipe-file clean-up then stops the start.
  ContextTree noState;
  noState.Set("App/RunStateDirectory", "");
  CSurgeApp stateless(noState.config, "offline", "", "", "", "", "");
  stateless.LoadConfig();
  // The getter falls back to /tmp, but that fallback does not carry a start: the start below
  // throws and gives status 2.
  EXPECT_EQ(stateless.RunStateDir(), "/tmp");
  const auto out = Start(noState);
  EXPECT_EQ(out.status, 2);
  EXPECT_TRUE(Contains(out.trace, "threw:Node not found: ZYDASurgeConfig/App/RunStateDirectory")) << out.trace;
}

TEST(SurgeApp, LogGoesOnInTheFileWrittenLastAndStalePipeFilesGo) {
  ContextTree tree;
  WriteFile(tree.logDir + "/ns-001.log", "old\n");
  WriteFile(tree.logDir + "/ns-003.log", "newer\n");
  // Two files written in quick succession may carry the same time. Setting ns-001.log back to 2001
  // makes ns-003.log clearly the one written last.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (tree.logDir + "/ns-001.log").c_str(), times, 0);

  const std::string& state = tree.runStateDir;
  // Near misses stand beside the names that must go: pipe_x and ifilter.faults.x end in no number,
  // pipeline_01.db goes on after its digits, and ifilter.stats.0 is not a faults file.
  for (const char* name : {"lpcappipe_00", "tokenpipe_03", "rxring-1pipe_12", "mypipe.txt", "pipe_x", "pipeline_01.db",
                           "ifilter.faults.0", "ifilter.faults.12", "ifilter.faults.x", "ifilter.stats.0"})
    WriteFile(state + "/" + name, "x");
  // The back ends' statistics files, as this release and earlier ones named them, beside names that are not.
  const std::string run = tree.dbRoot + "/run";
  ASSERT_TRUE(MiscUtils::EnsureDirExists(run));
  for (const char* name : {"stenginepipe_0", "stenginepipe_3", "stenginepipe0x55d1c0a3e2b0_0", "stenginepipe_x",
                           "stenginepipe.txt", "RUNSTATS.SQDB"})
    WriteFile(run + "/" + name, "x");
  // The name stenginepipe_1 has the same form as stenginepipe_0 and stenginepipe_3, which are
  // removed, so only its being a link can spare it.
  ASSERT_EQ(symlink((state + "/mypipe.txt").c_str(), (run + "/stenginepipe_1").c_str()), 0);
  // The same name goes in the run-state directory and stays one level below it: the clean-up does
  // not descend into subdirectories.
  ASSERT_TRUE(MiscUtils::EnsureDirExists(state + "/pipes"));
  WriteFile(state + "/pipes/lpcappipe_00", "x");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/x.pipe.sock", state.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound Unix socket leaves its name in the file system, so the start still finds it
  // there.
  close(sock);

  // Failing the privileged priming cuts the start short before any engine is created; the log file
  // must have been chosen and the stale files removed all the same.
  const auto out = Start(tree, With([](Behaviour& b) { b.primesPrivileged = false; }));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(ReadFile(tree.logDir + "/ns-001.log"), "old\n");
  const std::string newest = ReadFile(tree.logDir + "/ns-003.log");
  // The old text still stands first, so the log was appended to and not truncated.
  EXPECT_EQ(newest.rfind("newer\n", 0), 0u);
  EXPECT_TRUE(Contains(newest, "Version  : 8.0.3434"));

  for (const char* gone : {"lpcappipe_00", "tokenpipe_03", "rxring-1pipe_12", "ifilter.faults.0", "ifilter.faults.12"})
    EXPECT_FALSE(MiscUtils::ValidFile(state + "/" + gone)) << gone;
  for (const char* kept : {"mypipe.txt", "pipe_x", "pipeline_01.db", "pipes/lpcappipe_00", "ifilter.faults.x",
                           "ifilter.stats.0"})
    EXPECT_TRUE(MiscUtils::ValidFile(state + "/" + kept)) << kept;
  for (const char* gone : {"stenginepipe_0", "stenginepipe_3", "stenginepipe0x55d1c0a3e2b0_0"})
    EXPECT_FALSE(MiscUtils::ValidFile(run + "/" + gone)) << gone;
  for (const char* kept : {"stenginepipe_x", "stenginepipe.txt", "RUNSTATS.SQDB"})
    EXPECT_TRUE(MiscUtils::ValidFile(run + "/" + kept)) << kept;
  // A link at such a name is the run-as user's, and neither it nor what it names goes.
  EXPECT_TRUE(MiscUtils::ValidFile(run + "/stenginepipe_1"));
  EXPECT_TRUE(MiscUtils::ValidSocket(state + "/x.pipe.sock"));
}

TEST(SurgeApp, OldFilterStatisticsGoInUnbrokenRuns) {
  ContextTree tree;
  const std::string run = tree.dbRoot + "/run";
  // Each family is counted from 00 up to its first missing number. Without tokenpipe_00,
  // tokenpipe_01 stays while meterpipe_00 still goes; with 03 missing, 00 to 02 go and 04 and 16
  // stay. The count also ends after eight files, so meterpipe_08 and _09 stay although their run
  // is unbroken.
  const struct {
    std::vector<std::string> present, kept;
  } cases[] = {
      {{"tokenpipe_01", "meterpipe_00"}, {"tokenpipe_01"}},
      {{"tokenpipe_00", "tokenpipe_01", "tokenpipe_02", "tokenpipe_04", "tokenpipe_16"},
       {"tokenpipe_04", "tokenpipe_16"}},
      {{"meterpipe_00", "meterpipe_01", "meterpipe_02", "meterpipe_03", "meterpipe_04", "meterpipe_05", "meterpipe_06",
        "meterpipe_07", "meterpipe_08", "meterpipe_09"},
       {"meterpipe_08", "meterpipe_09"}},
  };
  CSurgeApp app(tree.config, "offline", "", "", "", "", "");
  for (const auto& c : cases) {
    for (const auto& name : c.present) WriteFile(run + "/" + name, "x");
    EXPECT_TRUE(app.DeleteOldFilterStats(run));
    for (const auto& name : c.present) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
      EXPECT_EQ(MiscUtils::ValidFile(run + "/" + name), kept) << name;
      // Clears what the case left behind so the next one begins with an empty directory; for a
      // file already gone the call merely fails.
      unlink((run + "/" + name).c_str());
    }
  }

  // A file that cannot be removed stops the start.
  WriteFile(run + "/tokenpipe_00", "x");
  // Removing a file needs write permission on its directory, not on the file, so this is what
  // makes the unlink fail.
  chmod(run.c_str(), 0555);
  const std::string log = tree.Path("unlink.log");
  // A child, because the logger and the user id change for the whole process. The log is opened
  // before the identity is dropped, the group goes before the user because setuid would take away
  // the right to change it, and status 3 keeps a failed drop apart from the expected 1.
  const int status = RunInChild([&] {
    InitSurgeLogger(log.c_str(), VeltLogger::DEBUG);
    // Root may remove anything: the check runs as the run-as user then.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    return app.DeleteOldFilterStats(run) ? 0 : 1;
  });
  // Restored before the checks, since without write permission an ordinary user could not remove
  // anything from the directory.
  chmod(run.c_str(), 0755);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(
      Contains(ReadFile(log), "ERROR Unable to unlink (rm) mmap file, check perms on " + run + "/tokenpipe_00"));
}

TEST(SurgeApp, CoreFileLimitIsRaisedWhereTheCeilingAllows) {
  ContextTree tree;
  const std::string log = tree.Path("rlimit.log");
  CSurgeApp app(tree.config, "offline", "", "", "", "", "");
  const int capped = RunInChild([&] {
    InitSurgeLogger(log.c_str(), VeltLogger::DEBUG);
    // The ceiling goes to 0 as well, and only in the child: an unprivileged process cannot raise a
    // hard limit again, so lowering it in the test process would affect every later test.
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    return app.SetCoreFileRlimit() ? 0 : 1;
  });
  EXPECT_EQ(capped, 1);
  std::string text = ReadFile(log);
  EXPECT_TRUE(Contains(text, "DEBUG Old System core RLIMIT = 0 Ceiling = 0")) << text;
  // The number is RLIM_INFINITY printed as an unsigned 64-bit value, 2^64 - 1.
  EXPECT_TRUE(Contains(text, "WARN  Unable set infinite RLIMIT for core  18446744073709551615 err: ")) << text;

  // An unprivileged process may raise its soft limit only up to the hard one, so the successful
  // case can be shown only where the hard limit is already infinite.
  struct rlimit current;
  getrlimit(RLIMIT_CORE, &current);
  if (current.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard core-file limit of this session is finite";
  // Takes away the first child's lines, so the checks below can match only what the second child
  // logs.
  unlink(log.c_str());
  const int open = RunInChild([&] {
    InitSurgeLogger(log.c_str(), VeltLogger::DEBUG);
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    return app.SetCoreFileRlimit() ? 0 : 1;
  });
  EXPECT_EQ(open, 0);
  text = ReadFile(log);
  EXPECT_TRUE(Contains(text, "Old System core RLIMIT = 18446744073709551615 Ceiling = 18446744073709551615"));
  EXPECT_TRUE(Contains(text, "Reset System core RLIMIT to = 18446744073709551615 Ceiling = 18446744073709551615"));
}

// ---- As root ------------------------------------------------------------------------------------------------

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Uses lstat, so a link reports its own owner and not its target's. A path that cannot be read
// gives the highest id, 4294967295, which equals neither 65534 nor 0 and so fails the comparisons.
Owner OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {~0u, ~0u};
  return {st.st_uid, st.st_gid};
}

// Returns the whole line for `key` without its line end, or "" if there is none. The leading "\n"
// ties the match to the start of a line, so the very first line is never found. In
// "Name:\tx\nUid:\t1\n" the match is at 7 and the next line end at 14, giving the 6 characters
// "Uid:\t1".
std::string StatusLine(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  return status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST(SurgeAppAsRoot, HandsItsFilesToTheRunAsUserAndRunsWithoutPrivileges) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: hands files over and drops privileges";
  ContextTree tree;  // run-as user nobody.nogroup
  WriteFile(tree.configDB, "db");
  ASSERT_TRUE(MiscUtils::EnsureDirExists_P(tree.ringDir + "/oper"));
  WriteFile(tree.ringDir + "/oper/slice.dat", "x");
  WriteFile(tree.runStateDir + "/ifilter.stats.0", "x");

  // Two pipes hold the engine still while it is examined: the child reports on `started` and then
  // blocks on `release` until the test has read its state.
  int started[2], release[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(release), 0);
  Trace trace(tree.Path("trace"));
  Behaviour b;
  b.work = [&] {
    // The engine is running: let the test look at it, then wait until it has.
    char byte = 1;
    if (write(started[1], &byte, 1) != 1) return;
    if (read(release[0], &byte, 1) != 1) return;
  };
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  const pid_t child = fork();
  // Forked here and not through RunInChild, because the test has to act while the child runs.
  // _exit skips the destructors and exit handlers the child inherited, so it does not clean up
  // things the test still uses.
  if (child == 0) _exit(StartApp(tree, trace, b, "online_libpcap"));

  // The wait has a limit of two minutes because a start that fails before the engine runs never
  // writes the byte.
  struct pollfd ready = {started[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 120000), 1) << "the engine never started";
  // Has to be read while the child is blocked; once it has ended and been waited for, its /proc
  // entry is gone.
  const std::string status = ReadFile("/proc/" + std::to_string(child) + "/status");
  char byte = 1;
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int exitStatus = 0;
  waitpid(child, &exitStatus, 0);
  ASSERT_TRUE(WIFEXITED(exitStatus));
  EXPECT_EQ(WEXITSTATUS(exitStatus), 0) << trace.Read();

  // The four values are the real, effective, saved and file-system ids. All must have changed: a
  // saved id of 0 would let the process become root again.
  EXPECT_EQ(StatusLine(status, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(StatusLine(status, "Gid"), "Gid:\t65534\t65534\t65534\t65534");
  // Supplementary groups are inherited separately from the ids, so root's own have to be replaced
  // as well. The line is accepted with or without a trailing space.
  const std::string groups = StatusLine(status, "Groups");
  EXPECT_TRUE(groups == "Groups:\t65534" || groups == "Groups:\t65534 ") << groups;

  // The nested oper directory and slice.dat show that the packet store is handed over with its
  // contents, not just at its top.
  for (const std::string& path :
       {tree.configDB, tree.pidFile, tree.logDir, tree.logDir + "/ns-001.log", tree.ringDir, tree.ringDir + "/oper",
        tree.ringDir + "/oper/slice.dat", tree.runStateDir, tree.runStateDir + "/ifilter.stats.0"}) {
    const Owner owner = OwnerOf(path);
    EXPECT_EQ(owner.uid, 65534u) << path;
    EXPECT_EQ(owner.gid, 65534u) << path;
  }
  struct stat st;
  ASSERT_EQ(stat(tree.configDB.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps every permission bit, so a stray set-id bit would
  // fail as well. The result is read and write for user and group, nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  const std::string log = tree.Log();
  EXPECT_TRUE(Contains(log, "INFO  [SECURITY]Running as Effective user id user=nobodygroup=nogroup")) << log;
  EXPECT_TRUE(Contains(log, "INFO  [SECURITY]Running as Real user id user=nobodygroup=nogroup"));
  // The privilege check is logged again after the drop, and its value for the child's process id
  // is now 0.
  EXPECT_TRUE(Contains(log, "After transferring ownership and dropping privileges " + std::to_string(child) + " = 0"));
}

TEST(SurgeAppAsRoot, WhatCannotBeHandedOverIsLoggedAndTheStartGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: hands files over and drops privileges";
  const struct {
    const char* name;
    std::function<void(ContextTree&)> prepare;
    std::string line;
  } cases[] = {
      // The packet store off is a configuration: one line, no error, and the run-state directory is still
      // handed over.
      {"packet-store directory missing", [](ContextTree& t) { t.Set("Ring/BaseDir", t.root + "/no-ring"); },
       "INFO  Transfer ownership : no packet-store directory "},
      // A remote request can change the configuration: a system directory is never given away, also not
      // through a link. (Only a link is safe to try here: the hand-over would not follow it even unguarded.)
      {"run-state directory is a link to /etc",
       [](ContextTree& t) {
         // A failed ASSERT returns from this lambda only; the case then goes on without the
         // setting below.
         ASSERT_EQ(symlink("/etc", t.Path("etc-link").c_str()), 0);
         t.Set("App/RunStateDirectory", t.Path("etc-link"));
       },
       "FATAL Transfer ownership : Refusing to give system directory "},
  };
  for (const auto& c : cases) {
    ContextTree tree;
    c.prepare(tree);
    const auto out = Start(tree);
    // Even the refusal logged as FATAL does not end the start: the engine runs to its end and
    // privileges are still dropped.
    EXPECT_EQ(out.status, 0) << c.name << "\n" << out.trace;
    EXPECT_TRUE(Contains(out.log, c.line)) << c.name << "\n" << out.log;
    EXPECT_TRUE(Contains(out.log, "After transferring ownership and dropping privileges ")) << c.name;
    EXPECT_TRUE(Contains(out.trace, "start wait")) << c.name;
    if (std::string(c.name) == "packet-store directory missing") {
      EXPECT_FALSE(Contains(out.log, "Error transferring one or more")) << out.log;
      EXPECT_EQ(OwnerOf(tree.runStateDir).uid, 65534u);
    }
  }
  // Asked of /etc itself, not of the link, to show that the hand-over did not reach through to the
  // target.
  EXPECT_EQ(OwnerOf("/etc").uid, 0u);
  EXPECT_EQ(OwnerOf("/etc").gid, 0u);
}

TEST(SurgeAppAsRoot, RunAsUserMustBeUserDotGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the run-as user is used only as root";
  ContextTree tree;
  tree.Set("App/User", "");
  const auto out = Start(tree);
  // Status 2, not 1: the missing user makes the start throw. LoadConfig accepts an empty user, so
  // the format matters only once a start as root needs an identity to change to.
  EXPECT_EQ(out.status, 2);
  EXPECT_TRUE(Contains(out.trace, "threw:expecting user.group format string for userid")) << out.trace;
}

}  // namespace
