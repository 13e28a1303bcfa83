// The program's command line, start-up refusals and failures, PID file, stop by signal and the publisher
// proxy, run as the built veltor_flushd on a hub configuration in a scratch directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "idl/ZmqSocket.h"
#include "idl/tests/support/PeerProcess.h"

namespace veltor::test {
namespace {

struct RunResult {
  int status;
  std::string output;
};

RunResult RunFlushd(std::vector<std::string> args) {
  args.insert(args.begin(), FlushdPath());
  CPeerProcess p(args);
  const int status = p.WaitFor(30000);
  return {status, p.output()};
}

constexpr const char* kUsage = "Usage : flushd [ --version ] [-demon | -nodemon ]  config-file \n\n";

TEST(FlushdCommandLine, VersionHelpAndRefusals) {
  HubTree tree;
  tree.Write();
  const std::string missing = tree.Path("nowhere.xml");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a piece of standard output and error
  } cases[] = {
      {{"--version"}, 0, "8.0.3434\n"},
      {{"--version", tree.config}, 0, "8.0.3434\n"},
      {{"--help"}, 0, kUsage},
      {{}, 255, kUsage},
      {{"-nodemon"}, 255, kUsage},
      {{"-x", tree.config}, 255, kUsage},
      {{"-nodemon", tree.config, "more"}, 255, kUsage},
      {{"-nodemon", missing}, 255, "\n\nInvalid config file " + missing + "\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunFlushd(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
}

TEST(FlushdCommandLine, DemonWantsAnAbsolutePath) {
  HubTree tree;
  tree.Write();
  // A relative path to an existing file: run from the scratch directory.
  CPeerProcess p({"/bin/sh", "-c", "cd " + tree.root + " && exec " + FlushdPath() + " -demon veltorHubConfig.xml"});
  EXPECT_EQ(p.WaitFor(30000), 255);
  EXPECT_NE(p.output().find("Specify full pathnames with -demon : veltorHubConfig.xml \n"), std::string::npos)
      << p.output();
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));
}

TEST(FlushdStartup, ConfigurationErrorsFailTheStart) {
  VRP::CZmqContext ctx;
  VRP::CZmqSocket holder(ctx.get(), ZMQ_PULL);
  holder.SetOption(ZMQ_LINGER, 0);
  holder.Bind("tcp://127.0.0.1:*");
  const std::string taken = holder.LastEndpoint();
  struct Case {
    const char* name;
    std::function<void(HubTree&)> change;
    std::string error;
    std::string logged = "";  // a whole message of the log, when the failure has one of its own
  } cases[] = {
      {"no Flushers element", [](HubTree& t) { t.writeFlushers = false; },
       "Parent node not found: //StatsEngine/Flushers"},
      {"unknown dedicated probe", [](HubTree& t) { t.flushers[0].connections.push_back({t.Ipc("d"), "probeX"}); },
       "Dedicated probe not found in probe layer map: probeX",
       "ERROR Error in config file: Dedicated probe not found in probe layer map: probeX"},
      {"no DebugMode", [](HubTree& t) { t.Set("App/DebugMode", ""); }, "Node not found: //App/DebugMode"},
      {"endpoint taken", [&taken](HubTree& t) { t.flushers[0].connections.push_back({taken, ""}); },
       "Unable to PULL  zmq_bind  in veltor_flushd"},
      {"layer without a queue", [](HubTree& t) { t.probes.push_back({"probe24", 24}); },
       "Layer of probe probe24 outside 0 to 23: 24"},
      {"no publisher endpoint", [](HubTree& t) { t.Set("StatsEngine/ExtPublisherConnection", ""); },
       "Node not found: //StatsEngine/ExtPublisherConnection"},
  };
  for (const Case& c : cases) {
    HubTree tree;
    c.change(tree);
    FlushdProcess daemon(tree);
    EXPECT_EQ(daemon.Wait(), 1) << c.name << ": " << daemon.Output();
    EXPECT_NE(daemon.Output().find(c.error), std::string::npos) << c.name << ": " << daemon.Output();
    EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile)) << c.name;
    if (!c.logged.empty()) {
      const std::vector<std::string> messages = LogMessages(tree.Log());
      EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end()) << c.name << ": " << tree.Log();
    }
  }
}

TEST(FlushdStartup, NoConnectionsEndsAtOnceAndRemovesThePidFile) {
  HubTree tree;
  tree.flushers[0].connections.clear();
  FlushdProcess daemon(tree);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  EXPECT_TRUE(tree.WaitForLog("Deleting PID file " + tree.pidFile));
  // What the configuration reading said reaches the log after the title lines.
  const std::vector<std::string> messages = LogMessages(tree.Log());
  const std::vector<std::string> expected = {
      "INFO Version  : 8.0.3434", "INFO FLUSHD server threads for streaming DB interface frontend",
      "INFO Loaded 0 shared flusher connections", "INFO Loaded 0 dedicated flusher connections"};
  auto at = messages.begin();
  for (const std::string& line : expected) {
    at = std::find(at, messages.end(), line);
    EXPECT_NE(at, messages.end()) << line << " in order in\n" << tree.Log();
  }
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));
}

TEST(FlushdStartup, RefusesToRunBesideARunningCopy) {
  HubTree tree;
  FlushdProcess first(tree);
  ASSERT_TRUE(tree.WaitForLog("Thread entering loop"));
  ASSERT_EQ(ReadFile(tree.pidFile), std::to_string(first.pid()));  // no line end

  FlushdProcess second(tree);
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.Output().find("already running"), std::string::npos) << second.Output();

  // A PID file naming another program (this test) or a process that is gone does not stop a start.
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_EQ(first.Wait(), 0);
  for (const std::string& pid : {std::to_string(getpid()), std::string("999999")}) {
    WriteFile(tree.pidFile, pid);
    FlushdProcess next(tree);
    EXPECT_TRUE(tree.WaitForLog("PID " + std::to_string(next.pid()) + " written to file")) << pid;
    ASSERT_TRUE(next.Signal(SIGTERM));
    EXPECT_EQ(next.Wait(), 0) << next.Output();
  }
}

// One flush daemon per context, whatever stands at its PID file's name (the run-as user writes its directory):
// while one runs on the context's file, spelt as given or by another path, a second is refused before it
// touches anything, so the first keeps its endpoints (a second bind of an ipc endpoint takes the path over)
// and its traffic database has one writer. A daemon of another context holds nothing of this one.
TEST(FlushdStartup, ASecondDaemonOfTheContextIsRefusedWhateverStandsAtThePidFile) {
  enum Spelling { kAsGiven, kThroughALink, kRelative };
  const struct {
    const char* name;
    // Put at the PID file's name once the first serves, given its id; none: the file removed.
    std::function<void(const std::string& at, pid_t first)> put;
    Spelling first = kAsGiven, second = kAsGiven;
    bool otherContext = false;  // the first runs on another context
  } cases[] = {
      {"text", [](const std::string& at, pid_t) { WriteFile(at, "not a process id\n"); }},
      {"FIFO", [](const std::string& at, pid_t) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"link to a file naming the first",
       [](const std::string& at, pid_t first) {
         WriteFile(at + ".target", std::to_string(first));
         ASSERT_EQ(symlink((at + ".target").c_str(), at.c_str()), 0);
       }},
      {"another program's id", [](const std::string& at, pid_t) { WriteFile(at, std::to_string(getpid())); }},
      {"removed, the first run through a link to the tree", nullptr, kThroughALink},
      {"removed, the first run on a relative name", nullptr, kRelative},
      {"removed, the second run on a relative name", nullptr, kAsGiven, kRelative},
      {"removed, a daemon of another context runs", nullptr, kAsGiven, kAsGiven, true},
  };
  const auto command = [](const HubTree& tree, Spelling spelling) -> std::vector<std::string> {
    if (spelling == kRelative)
      return {"/bin/sh", "-c", "cd " + tree.root + " && exec " + FlushdPath() + " -nodemon veltorHubConfig.xml"};
    const std::string alias = tree.Path("alias");
    if (spelling == kThroughALink && symlink(tree.root.c_str(), alias.c_str()) != 0) return {};
    return {FlushdPath(), "-nodemon", spelling == kThroughALink ? alias + "/veltorHubConfig.xml" : tree.config};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubTree tree, another;
    HubTree& firstTree = c.otherContext ? another : tree;
    firstTree.Write();
    tree.Write();
    CPeerProcess first(command(firstTree, c.first));
    ASSERT_TRUE(firstTree.WaitForLog("PID " + std::to_string(first.pid()) + " written to file")) << first.output();
    std::remove(tree.pidFile.c_str());
    if (c.put) {
      const std::string aside = tree.Path("replacement");
      c.put(aside, first.pid());
      ASSERT_EQ(rename(aside.c_str(), tree.pidFile.c_str()), 0);
    }
    struct stat pidBefore {}, endpointBefore {};
    const bool hadPidFile = lstat(tree.pidFile.c_str(), &pidBefore) == 0;
    const std::string endpoint = tree.endpoint.substr(std::string("ipc://").size());
    ASSERT_EQ(stat(endpoint.c_str(), &endpointBefore), c.otherContext ? -1 : 0);

    CPeerProcess second(command(tree, c.second));
    if (c.otherContext) {
      EXPECT_TRUE(tree.WaitForLog("PID " + std::to_string(second.pid()) + " written to file")) << second.output();
      ASSERT_TRUE(second.Signal(SIGTERM));
      EXPECT_EQ(second.Wait(), 0) << second.output();
    } else {
      EXPECT_EQ(second.WaitFor(30000), 255);
      EXPECT_NE(second.output().find("veltor_flushd is already running (PID file " + tree.pidFile + ")"),
                std::string::npos)
          << second.output();
      struct stat pidAfter {}, endpointAfter {};
      EXPECT_EQ(lstat(tree.pidFile.c_str(), &pidAfter) == 0, hadPidFile);
      if (hadPidFile) {
        EXPECT_EQ(pidAfter.st_ino, pidBefore.st_ino) << "the PID file was replaced";
      }
      ASSERT_EQ(stat(endpoint.c_str(), &endpointAfter), 0);
      EXPECT_EQ(endpointAfter.st_ino, endpointBefore.st_ino) << "the first's endpoint was taken over";
    }
    EXPECT_EQ(first.WaitFor(0), -1) << "the first ended: " << first.output();
    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_EQ(first.Wait(), 0) << first.output();
  }
}

TEST(FlushdStop, SigtermInTheForegroundStoresWhatArrivedAndRemovesThePidFile) {
  HubTree tree;
  FlushdProcess daemon(tree);
  FlusherSender probe0(tree.endpoint, "probe0");
  const int64_t t = DateSeconds("2026-03-10 10:05:00", "UTC");
  probe0.OpenEngine(0);
  probe0.BeginEngineFlush(0, t);
  probe0.BeginCG("{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}", t);  // left open
  ASSERT_TRUE(tree.WaitForLog("BEGIN-CG-FLUSH"));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Output();
  const std::string log = tree.Log();
  EXPECT_NE(log.find("ResetState: State not clean Resetting current state=1[Stm_Traffic]"), std::string::npos);
  EXPECT_NE(log.find("[LAYERF][I.0-L.2:probe2]   Thread quitting bye "), std::string::npos);
  EXPECT_NE(log.find("FLUSHR0:  Thread quitting bye "), std::string::npos);
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));
  EXPECT_EQ(tree.Catalog("SELECT FIRST_FLUSH_TS FROM SLICES"), std::to_string(t) + "\n");
}

TEST(FlushdStop, SigtermEndsADetachedDaemon) {
  HubTree tree;
  FlushdProcess parent(tree, "-demon");
  EXPECT_EQ(parent.Wait(), 0);  // the parent of the detached daemon
  ASSERT_TRUE(tree.WaitForLog("Thread entering loop"));
  const int pid = std::stoi(ReadFile(tree.pidFile));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(tree.WaitForLog("veltor_flushd ended"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kill(pid, 0), 0) << "the daemon still runs";
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));
}

// Detached, the daemon's start is its starter's: the starter ends once the flushers are bound, with the PID
// file (made in place of whatever stood at its name) naming the daemon; a start that fails after the detach
// gives the starter its message and status, and leaves no PID file.
TEST(FlushdStartup, ADetachedStartEndsWhereItsStarterSeesIt) {
  for (const char* kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    HubTree tree;
    tree.Write();
    WriteFile(tree.Path("victim"), "kept");
    ASSERT_EQ(std::string(kind) == "fifo" ? mkfifo(tree.pidFile.c_str(), 0600)
                                          : symlink(tree.Path("victim").c_str(), tree.pidFile.c_str()),
              0);
    FlushdProcess parent(tree, "-demon");
    ASSERT_EQ(parent.Wait(), 0) << parent.Output();
    struct stat st {};
    ASSERT_EQ(lstat(tree.pidFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(tree.Path("victim")), "kept");
    const pid_t daemon = SignalFromPidFile(tree.pidFile, SIGTERM, tree.config);
    EXPECT_GT(daemon, 0) << "the PID file names the serving daemon: " << ReadFile(tree.pidFile);
    EXPECT_TRUE(tree.WaitForLog("veltor_flushd ended"));
    EXPECT_TRUE(WaitFor([&] { return !MiscUtils::ValidFile(tree.pidFile); }, 20000));
  }

  VRP::CZmqContext ctx;
  VRP::CZmqSocket holder(ctx.get(), ZMQ_PULL);
  holder.SetOption(ZMQ_LINGER, 0);
  holder.Bind("tcp://127.0.0.1:*");
  const std::string taken = holder.LastEndpoint();
  HubTree tree;
  tree.flushers[0].connections.push_back({taken, ""});
  FlushdProcess bindFails(tree, "-demon");
  EXPECT_EQ(bindFails.Wait(), 1) << bindFails.Output();
  EXPECT_NE(bindFails.Output().find("veltor_flushd: Unable to PULL  zmq_bind  in veltor_flushd"), std::string::npos)
      << bindFails.Output();
  EXPECT_FALSE(MiscUtils::ValidFile(tree.pidFile));

  // A PID file that cannot be made ends the start before the detach, with the reason.
  HubTree noDir;
  const std::string lost = noDir.Path("none/flushd.pid");
  noDir.Set("StatsEngine/PidFile", lost);
  FlushdProcess refused(noDir, "-demon");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Output().find("veltor_flushd: Unable to open PID file  " + lost + ": No such file or directory"),
            std::string::npos)
      << refused.Output();
}

TEST(FlushdProxy, RepublishesEveryFrameOnTheExternalEndpoint) {
  HubTree tree;
  FlushdProcess daemon(tree);
  ASSERT_TRUE(tree.WaitForLog("Opened INTPULL socket at  " + tree.intPub));
  VRP::CZmqContext ctx;
  VRP::CZmqSocket sub(ctx.get(), ZMQ_SUB), pub(ctx.get(), ZMQ_PUB);
  zmq_setsockopt(sub.get(), ZMQ_SUBSCRIBE, "/stab/", 6);
  sub.SetOption(ZMQ_RCVTIMEO, 100);
  sub.SetOption(ZMQ_LINGER, 0);
  pub.SetOption(ZMQ_LINGER, 0);
  sub.Connect(tree.extPub.c_str());
  pub.Connect(tree.intPub.c_str());
  // Subscriptions travel to the proxy on their own time: publish until one arrives.
  std::string topic, body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (topic.empty() && std::chrono::steady_clock::now() < deadline) {
    zmq_send(pub.get(), "/stab/cg/x", 10, ZMQ_SNDMORE);
    zmq_send(pub.get(), "payload", 7, 0);
    char buf[64];
    const int n = zmq_recv(sub.get(), buf, sizeof buf, 0);
    if (n < 0) continue;
    topic.assign(buf, n);
    int more = 0;
    size_t len = sizeof more;
    zmq_getsockopt(sub.get(), ZMQ_RCVMORE, &more, &len);
    ASSERT_EQ(more, 1);
    const int m = zmq_recv(sub.get(), buf, sizeof buf, 0);
    ASSERT_GT(m, 0);
    body.assign(buf, m);
  }
  EXPECT_EQ(topic, "/stab/cg/x");
  EXPECT_EQ(body, "payload");
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace veltor::test
