// The post-flush programs started by the built veltor_flushd: stand-in programs in a scratch program
// directory record how they were started.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {
namespace {

const char* const kSlicePrograms[] = {"veltor_cattrf",    "veltor_archiver",     "veltor_cachebuild",
                                      "veltor_summslice", "veltor_cleanpersist", "veltor_bucketizer"};

class FlushdPostFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = DateSeconds("2026-03-10 10:05:00", "UTC");
    bin = tree.Path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    runs = tree.Path("runs.txt");
    for (const char* name : kSlicePrograms) Install(name, "");
    Install("veltor_resolveip", "");
    // The real bucketizer wants its configuration after -c.
    Install("veltor_bucketizer",
            "[ \"$1\" = -c ] || { echo 'Required argument -c <config-file> missing' >&2; exit 255; }\n");
    tree.Set("App/BinDirectory", bin);
  }
  void TearDown() override {
    if (daemon) {
      daemon->Signal(SIGTERM);
      EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
    }
  }
  // A stand-in that appends its name and arguments to the runs file after `prelude`, then runs `after`.
  void Install(const std::string& name, const std::string& prelude, const std::string& after = "") {
    const std::string path = bin + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + prelude + "echo \"" + name + " $# $*\" >> " + runs + "\n" + after);
    chmod(path.c_str(), 0755);
  }
  void Start() { daemon = std::make_unique<FlushdProcess>(tree); }
  void Flush(FlusherSender& s, int64_t ts) {
    s.BeginEngineFlush(0, ts);
    s.EndEngineFlush(0, ts);
  }
  // The lines of the runs file that hold `program`.
  std::string Runs(const std::string& program = "") {
    std::string text = MiscUtils::ValidFile(runs) ? ReadFile(runs) : "", out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      if (text.compare(at, program.size(), program) == 0) out += text.substr(at, nl + 1 - at);
    return out;
  }
  bool WaitForRuns(size_t lines, const std::string& program = "") {
    return WaitFor(
        [&] {
          const std::string text = Runs(program);
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        },
        20000);
  }

  HubTree tree;
  std::unique_ptr<FlushdProcess> daemon;
  std::string bin, runs;
  int64_t t0 = 0;
};

TEST_F(FlushdPostFlush, ASlideSeenByTwoLayersStartsTheSliceProgramsOnce) {
  Start();
  FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
  for (FlusherSender* s : {&probe0, &probe2}) {
    s->OpenEngine(0);
    Flush(*s, t0);
  }
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2));
  for (FlusherSender* s : {&probe0, &probe2}) Flush(*s, t0 + 3600);
  // A flush without a slide after the slide: each layer has handled its slide signal once it is through.
  for (FlusherSender* s : {&probe0, &probe2}) Flush(*s, t0 + 3660);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 6));
  // The first flush of the daemon moves it into a slice as well: two occurrences, each started once.
  ASSERT_TRUE(WaitForRuns(12)) << Runs() << tree.Log();
  const std::string c = tree.config;
  const std::string once = "veltor_cattrf 1 " + c + "\nveltor_archiver 1 " + c + "\nveltor_cachebuild 1 " + c +
                           "\nveltor_summslice 1 " + c + "\nveltor_cleanpersist 1 " + c + "\nveltor_bucketizer 2 -c " +
                           c + "\n";
  // The programs run side by side, each appending its line when it gets there: the file's order is the
  // machine's, so its lines are compared as a set.
  const auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(Runs()), sorted(once + once));
  EXPECT_TRUE(tree.WaitForLog("spawning cmd=", 12));
  EXPECT_FALSE(tree.WaitForLog("spawning cmd=", 13, 0));
  EXPECT_TRUE(tree.WaitForLog("[SCHEDULER]spawning cmd=" + bin + "/veltor_cattrf " + c + " "));
  EXPECT_EQ(tree.Log().find("skipping tool"), std::string::npos) << tree.Log();
}

// Layer 2 slides first while layer 0 is still in the slice: the slice programs of that slide start once
// layer 0 has left and flagged the slice, so that they find it ready, and still only once.
TEST_F(FlushdPostFlush, TheSliceProgramsOfASlideStartOnceTheLaggingLayerHasFlaggedTheSlice) {
  const std::string flags = tree.Path("flags.txt");
  Install("veltor_cattrf", "ls " + tree.trafficRoot + "/oper/0/*/s.archivable 2>/dev/null | wc -l >> " + flags + "\n");
  Start();
  FlusherSender probe0(tree.endpoint, "probe0"), probe2(tree.endpoint, "probe2");
  for (FlusherSender* s : {&probe0, &probe2}) {
    s->OpenEngine(0);
    Flush(*s, t0);
  }
  ASSERT_TRUE(WaitForRuns(6)) << tree.Log();
  Flush(probe2, t0 + 3600);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 3));
  Flush(probe0, t0 + 3600);
  ASSERT_TRUE(WaitForRuns(12)) << Runs() << tree.Log();
  EXPECT_TRUE(WaitFor([&] { return MiscUtils::ValidFile(flags) && ReadFile(flags) == "0\n1\n"; }, 20000))
      << ReadFile(flags);
  EXPECT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 4));
  EXPECT_FALSE(tree.WaitForLog("spawning cmd=", 13, 0));
}

// Programs that are still running when their start's watch ends hold each start for its whole half second;
// the layer goes on with its flushes meanwhile, and a stop right after a slide still starts them all.
TEST_F(FlushdPostFlush, TheLayerFlushesOnWhileTheSliceProgramsStart) {
  for (const char* name : kSlicePrograms) Install(name, "", "exec sleep 2\n");
  tree.probes = {{"probe0", 0}};
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  Flush(probe0, t0);         // the daemon's first slice
  Flush(probe0, t0 + 3600);  // a slide
  Flush(probe0, t0 + 3660);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 3)) << tree.Log();
  // The twelve starts take six seconds: the third flush ends before the last of them is even logged.
  const std::string log = tree.Log();
  const auto nth = [&](const std::string& piece, int n) {
    size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) {
      at = log.find(piece, at + 1);
      if (at == std::string::npos) break;
    }
    return at;
  };
  EXPECT_LT(nth("END-ENGINE-FLUSH", 3), nth("spawning cmd=", 12)) << log;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Output();
  daemon.reset();
  EXPECT_TRUE(tree.WaitForLog("spawning cmd=", 12)) << tree.Log();
  EXPECT_TRUE(WaitForRuns(12)) << Runs() << tree.Log();
}

// The daemon's orderly end waits a while for the programs it started, then ends them: with SIGTERM, and with
// SIGKILL one that still runs after it. None outlives the daemon.
TEST_F(FlushdPostFlush, AStopEndsTheProgramsStillRunning) {
  const std::string pids = tree.Path("pids");
  ASSERT_EQ(mkdir(pids.c_str(), 0755), 0);
  // Each records its id, then becomes a program that holds the configuration path among its arguments (and
  // not the daemon's output, which the test reads to its end), which says when it is ready.
  const auto longRun = [&](const std::string& name, const std::string& python) {
    Install(name, "echo $$ > " + pids + "/" + name + "\n",
            "exec /usr/bin/python3 -c 'import signal, time\n" + python + "\nopen(\"" + pids + "/" + name +
                ".ready\", \"w\").close()\ntime.sleep(120)' \"$@\" >/dev/null\n");
  };
  longRun("veltor_cattrf", "");
  longRun("veltor_archiver", "signal.signal(signal.SIGTERM, signal.SIG_IGN)");
  tree.probes = {{"probe0", 0}};
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  Flush(probe0, t0);  // the daemon's first slice: a slide
  ASSERT_TRUE(WaitForRuns(6)) << Runs() << tree.Log();
  const auto running = [&](const std::string& name) {
    return SignalFromPidFile(pids + "/" + name, 0, tree.config) != 0;
  };
  const auto ready = [&](const std::string& name) { return MiscUtils::ValidFile(pids + "/" + name + ".ready"); };
  ASSERT_TRUE(WaitFor([&] { return ready("veltor_cattrf") && ready("veltor_archiver"); }, 20000));
  ASSERT_TRUE(running("veltor_cattrf") && running("veltor_archiver"));
  const auto named = [&](const std::string& name) {
    const std::string pid = ReadFile(pids + "/" + name);
    return name + " (pid " + pid.substr(0, pid.find('\n')) + ")";
  };
  const std::string cattrf = named("veltor_cattrf"), archiver = named("veltor_archiver");

  daemon->Signal(SIGTERM);
  const int status = daemon->Wait();
  daemon.reset();
  // What a failure left is ended here.
  const bool left = running("veltor_cattrf") || running("veltor_archiver");
  for (const char* name : {"veltor_cattrf", "veltor_archiver"})
    SignalFromPidFile(pids + "/" + name, SIGKILL, tree.config);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(left) << "a post-flush program outlived the daemon\n" << tree.Log();
  const std::string log = tree.Log();
  const auto line = [&](const std::string& head) {
    const size_t at = log.find(head);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  const std::string waiting = line("[SCHEDULER] waiting up to 3 s for the post-flush programs still running: ");
  const std::string ending =
      line("[SCHEDULER] ending with SIGTERM the post-flush programs still running 3 s after the daemon's stop: ");
  for (const std::string& program : {cattrf, archiver}) {
    EXPECT_NE(waiting.find(program), std::string::npos) << program << "\n" << log;
    EXPECT_NE(ending.find(program), std::string::npos) << program << "\n" << log;
  }
  EXPECT_NE(log.find("[SCHEDULER] " + archiver + " did not end within 2 s of SIGTERM: killed"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(cattrf + " did not end"), std::string::npos) << log;
  EXPECT_LT(log.find("[SCHEDULER] the post-flush programs the daemon started have ended"),
            log.find("[FLUSHD] veltor_flushd ended"))
      << log;
}

TEST_F(FlushdPostFlush, TheResolverRunsEveryFifteenthFlushAndEveryChildIsReaped) {
  Install("veltor_resolveip", "sleep 1\n");  // still running when its start returns
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  for (int i = 0; i < 15; ++i) Flush(probe0, t0 + i);
  ASSERT_TRUE(WaitForRuns(1, "veltor_resolveip")) << tree.Log();
  EXPECT_EQ(Runs("veltor_resolveip"), "veltor_resolveip 1 " + tree.config + "\n");
  // Once it has ended, the next end of flush collects it.
  const std::string zombies = "ps --ppid " + std::to_string(daemon->pid()) + " -o stat= | grep -c Z || true";
  ASSERT_TRUE(WaitFor([&] { return CommandOutput(zombies) == "1\n"; }, 20000));
  Flush(probe0, t0 + 15);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 16));
  EXPECT_TRUE(WaitFor([&] { return CommandOutput(zombies) == "0\n"; }, 20000));
  for (int i = 16; i < 30; ++i) Flush(probe0, t0 + i);
  EXPECT_TRUE(WaitForRuns(2, "veltor_resolveip"));
}

TEST_F(FlushdPostFlush, ProgramsOthersCanWriteAndAMissingDirectoryRunNothing) {
  const std::string archiver = bin + "/veltor_archiver";
  chmod(archiver.c_str(), 0757);
  tree.probes = {{"probe0", 0}};  // a configured probe that has not flushed yet would hold the slide's run back
  Start();
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  Flush(probe0, t0);
  Flush(probe0, t0 + 3600);
  ASSERT_TRUE(WaitForRuns(10)) << tree.Log();
  EXPECT_TRUE(tree.WaitForLog("skipping tool " + archiver + ": " + archiver +
                              " may be written by others than root and the daemon's user"));
  EXPECT_EQ(Runs().find("veltor_archiver"), std::string::npos);

  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(), 0);
  tree.Set("App/BinDirectory", "");
  WriteFile(runs, "");
  Start();
  FlusherSender again(tree.endpoint, "probe0");
  again.OpenEngine(0);
  Flush(again, t0 + 7200);
  Flush(again, t0 + 10800);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 4));
  EXPECT_TRUE(tree.WaitForLog("[SCHEDULER] /ZYDASurgeConfig/App/BinDirectory is not set: no post-flush program runs"));
  EXPECT_TRUE(tree.WaitForLog("SLICE SLIDE detected", 3));
  EXPECT_EQ(Runs(), "");
}

}  // namespace
}  // namespace veltor::test
