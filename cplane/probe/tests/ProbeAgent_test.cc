// The built probe agent registered with the built router: its start-up checks, and the context handlers
// driven through the agent's own local request endpoint (so every request also takes the road a local
// program's request takes: requester, router, responder, executor and back).

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/ConfigUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "cplane/probe/probe_tasks.h"
#include "engine/app/EngineMain.h"
#include "cplane/probe/tests/ProbeAgentFixture.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

TEST(ProbeStartUpTest, CommandLineAndCertificateChecks) {
  CDomainFixture domain;
  domain.AddNode("probe0", "probe1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "8.0.3434\n"},
      {{"--version", "a", "b", "c"}, 0, "8.0.3434\n"},
      {{"--help"}, 0, "Usage : cp_probe  [ --version ]"},
      {{}, 255, "Usage : cp_probe"},
      {{"-nodemon"}, 255, "Usage : cp_probe"},
      {{"-nodemon", domain.AgentConfig(), "probe0", "primary"}, 255, "Usage : cp_probe"},
      {{"-nodemon", domain.Dir() + "/none.xml", "probe0"}, 255, "Invalid config file " + domain.Dir() + "/none.xml"},
      {{"-nodemon", domain.AgentConfig(), "probe0"}, 255, "Probe ID (probe0) does not match that in certificate (probe1) "},
      {{"-nodemon", domain.AgentConfig(), "probe7"}, 255, "Unable to find probe certificate file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("veltor_cp_probe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CPeerProcess run(argv);
    EXPECT_EQ(run.Wait(), c.status) << c.args.size();
    EXPECT_NE(run.output().find(c.output), std::string::npos) << run.output();
  }
  // Without its local endpoints the agent has no way in or out: it names the missing key and stops.
  for (const std::string key : {"LocalReq", "LocalRep"}) {
    SCOPED_TRACE(key);
    std::string text = ReadAll(domain.AgentConfig());
    const size_t from = text.find("<" + key + ">");
    const std::string close = "</" + key + ">";
    text.erase(from, text.find(close) + close.size() - from);
    const std::string cfg = domain.Dir() + "/no-" + key + ".xml";
    WriteFile(cfg, text);
    CPeerProcess run({BuiltProgram("veltor_cp_probe"), "-nodemon", cfg, "probe0"});
    ASSERT_EQ(run.WaitFor(30000), 255);  // an agent that ran on would be killed, not waited for
    EXPECT_NE(run.output().find("//Domain/" + key + " is missing from " + cfg), std::string::npos) << run.output();
  }
}

TEST_F(ProbeAgentTest, LogsItsBannerVersionAndPidFile) {
  EXPECT_EQ(FirstLogMessages(ProbeLog(), 3),
            (std::vector<std::string>{"INFO veltor control plane probe agent", "INFO Version  : 8.0.3434",
                                      "INFO CTL PROBE server for control plane mgmt channel "}));
  // Filled once the agent serves.
  EXPECT_TRUE(WaitForText(ProbeLog(), "PID " + std::to_string(agent->pid()) + " written to file " + domain->Dir() +
                                          "/run/probe0/run/veltor_cp_probe.pid"));
}

TEST_F(ProbeAgentTest, CreateMakesTheTreeFromTheTemplate) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfgDir = CfgDir("ctx1");
  const std::string cfg = ReadAll(cfgDir + "/veltorProbeConfig.xml");
  EXPECT_EQ(LeftPlaceholder(cfg), "") << cfg;
  EXPECT_NE(cfg.find("<BinDirectory>" + bin + "</BinDirectory>"), std::string::npos);
  // The library tree beside the programs, as a clean path.
  EXPECT_NE(cfg.find("<PluginsDirectory>" + fs::path(bin).parent_path().string() + "/lib/veltor-probe/plugins<"),
            std::string::npos)
      << cfg;
  EXPECT_NE(cfg.find("<EtcDirectory>" + fs::canonical(domain->Dir() + "/etc").string() + "<"), std::string::npos);
  EXPECT_NE(cfg.find("<Note>" + cfgDir + " and again " + cfgDir + "</Note>"), std::string::npos);
  EXPECT_NE(cfg.find("<Logdir>" + domain->Dir() + "/log/probe0/context_ctx1</Logdir>"), std::string::npos);
  for (const char* sub : {"/caps", "/run", "/config", "/config/local-lua", "/config/lua"})
    EXPECT_TRUE(fs::is_directory(DataRoot("ctx1") + sub)) << sub;
  EXPECT_TRUE(fs::is_directory(domain->Dir() + "/log/probe0/context_ctx1"));

  // Without a phrase of the node's, each context's ring gets one of its own from the system's random source:
  // one printable line of at least 128 bits, never the shipped phrase nor another context's.
  const std::string ring = cfgDir + "/ringpass.txt";
  const std::string phrase = ReadAll(ring);
  EXPECT_TRUE(RE2::FullMatch(phrase, "[0-9a-f]{64}")) << phrase;
  EXPECT_NE(phrase, kRingPass);
  struct stat st {};
  ASSERT_EQ(stat(ring.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  ExpectOk(Create("ctx2"), "Successfully created context: ctx2");
  EXPECT_TRUE(RE2::FullMatch(ReadAll(CfgDir("ctx2") + "/ringpass.txt"), "[0-9a-f]{64}"));
  EXPECT_NE(ReadAll(CfgDir("ctx2") + "/ringpass.txt"), phrase);
  // The node's phrase, when it names one, is every new context's.
  std::string withPhrase = ReadAll(config);
  withPhrase.replace(withPhrase.find("</Node>"), 7, "<ContextRingPass>" + kRingPass + "</ContextRingPass></Node>");
  WriteFile(config, withPhrase);
  ExpectOk(Create("ctx3"), "Successfully created context: ctx3");
  EXPECT_EQ(ReadAll(CfgDir("ctx3") + "/ringpass.txt"), kRingPass);
  ASSERT_EQ(stat((CfgDir("ctx3") + "/ringpass.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ExpectOk(Create("debug0"), "Successfully created context: debug0");
  EXPECT_NE(ReadAll(CfgDir("debug0") + "/veltorProbeConfig.xml").find("<Debug>yes</Debug>"), std::string::npos);

  ExpectError(Create("ctx1"), "Context already exists ctx1");
  fs::create_directories(CfgDir("half"));
  ExpectError(Create("half"), "Context already exists");
  // The control plane's one naming rule; a refused name leaves nothing, so the plain name stays free.
  const auto entries = [&]() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(domain->ConfigRoot() + "/probe0")) names.insert(e.path().filename());
    return names;
  };
  const std::set<std::string> before = entries();
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(".."), std::string("a..b"),
                                 std::string("a.b"), std::string("a b"), std::string("x\ny"), std::string("a\0b", 3)})
    ExpectError(Create(bad), "Invalid context name");
  EXPECT_EQ(entries(), before);
  ExpectOk(Create("a"), "Successfully created context: a");
}

TEST_F(ProbeAgentTest, InfoReportsEachContextAndItsOwnFailure) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  ExpectOk(Create("ctx2"), "Successfully created context: ctx2");
  WriteFile(CfgDir("ctx2") + "/profile", "profile7\n");
  WriteFile(DataRoot("ctx1") + "/caps/x.bin", std::string(8192, 'x'));
  // A default context installed without a data root key: its item reports that, the others still answer.
  fs::create_directories(domain->ConfigRoot() + "/probe0/context0");
  WriteFile(domain->ConfigRoot() + "/probe0/context0/veltorProbeConfig.xml", "<ZYDASurgeConfig><App/></ZYDASurgeConfig>");

  VRP::Message reply = Info("", true);
  ASSERT_EQ(reply.command(), VRP::Message_Command_CONTEXT_INFO_RESPONSE) << reply.ShortDebugString();
  std::map<std::string, VRP::ContextInfoResponse_Item> items;
  for (const auto& item : reply.context_info_response().items()) items[item.context_name()] = item;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(items["default"].error_text().find("Node not found: //App/DBRoot"), std::string::npos);
  const auto& one = items["ctx1"];
  EXPECT_FALSE(one.has_error_text()) << one.error_text();
  EXPECT_TRUE(one.initialized());
  EXPECT_FALSE(one.running());
  std::string du;
  ASSERT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"du", "-s", DataRoot("ctx1")}, du), 0) << du;
  EXPECT_GE(one.disk_bytes(), 8192);
  EXPECT_EQ(one.disk_bytes(), std::stoll(du) * 1024);
  EXPECT_FALSE(one.has_data_window());
  EXPECT_EQ(one.run_intervals_size(), 0);
  EXPECT_EQ(one.profile(), "profile0");
  EXPECT_EQ(one.run_mode(), "online_rxring");
  EXPECT_EQ(one.version(), "8.0.3434");
  EXPECT_EQ(one.config_file(), CfgDir("ctx1") + "/veltorProbeConfig.xml");
  EXPECT_EQ(items["ctx2"].profile(), "profile7\n");

  const struct {
    std::string filter;
    std::vector<std::string> names;
  } filters[] = {{"ctx2", {"ctx2"}}, {"default", {"default"}}, {"context0", {"default"}}, {"none", {}}};
  for (const auto& f : filters) {
    std::vector<std::string> names;
    const VRP::Message answer = Info(f.filter);
    for (const auto& item : answer.context_info_response().items()) {
      names.push_back(item.context_name());
      EXPECT_FALSE(item.has_disk_bytes());
    }
    EXPECT_EQ(names, f.names) << f.filter;
  }
}

TEST_F(ProbeAgentSigchldTest, ChildStatusesStayReliable) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  WriteFile(DataRoot("ctx1") + "/caps/x.bin", std::string(8192, 'x'));
  const VRP::Message reply = Info("ctx1", true);
  ASSERT_EQ(reply.context_info_response().items_size(), 1) << reply.ShortDebugString();
  const auto& item = reply.context_info_response().items(0);
  EXPECT_FALSE(item.has_error_text()) << item.error_text();
  EXPECT_GE(item.disk_bytes(), 8192);

  // An engine that fails at once, silently: only its exit status tells, and the start must report it.
  fs::remove(bin + "/veltor");
  WriteFile(bin + "/veltor", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin + "/veltor", fs::perms::owner_all);
  ExpectError(Send(StartRequest("ctx1")), "Unable to start context [veltor]");
}

TEST_F(ProbeAgentTest, ResetKeepsTheTreeAndDeleteRemovesIt) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string root = DataRoot("ctx1");
  WriteFile(root + "/caps/slice.bin", "x");
  WriteFile(root + "/config/lua/a.lua", "x");
  WriteFile(root + "/config/local-lua/b.lua", "x");
  WriteFile(root + "/config/VELTORCONFIG.SQDB", "x");

  ExpectOk(Delete("ctx1", true), "Reset context successfully. Cleaned out data from : ctx1");
  EXPECT_TRUE(fs::is_empty(root + "/caps"));
  EXPECT_FALSE(fs::exists(root + "/config/lua"));
  EXPECT_FALSE(fs::exists(root + "/config/VELTORCONFIG.SQDB"));
  EXPECT_TRUE(fs::exists(root + "/config/local-lua/b.lua"));
  EXPECT_TRUE(fs::exists(CfgDir("ctx1") + "/veltorProbeConfig.xml"));

  ExpectOk(Delete("ctx1", false), "Deleted context successfully : ctx1");
  for (const std::string& gone : {root, CfgDir("ctx1"), domain->Dir() + "/log/probe0/context_ctx1"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  ExpectError(Delete("ctx1", false), "Not found context [ctx1] ");
}

TEST_F(ProbeAgentTest, TreesAKilledAgentLeftMovedAsideGoWhenTheAgentStarts) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  KillAgent();
  // What a delete and a reset leave moved aside when the agent dies before removing it, in each of the node's
  // trees and in a context's own; and what is not for the sweep to touch.
  const std::string run = domain->Dir() + "/run/probe0", logs = domain->Dir() + "/log/probe0";
  const std::string cfgs = domain->ConfigRoot() + "/probe0", root = DataRoot("ctx1");
  const std::string outside = domain->Dir() + "/outside";
  fs::create_directories(outside + "/.caps.removing-4242-7");
  WriteFile(outside + "/precious", "kept");
  const std::vector<std::string> left = {run + "/.context_old.removing-4242-1", logs + "/.context_old.removing-4242-2",
                                         cfgs + "/.context_old.removing-4242-3", root + "/.caps.removing-4242-4",
                                         root + "/config/.lua.removing-4242-5"};
  for (const std::string& tree : left) {
    fs::create_directories(tree + "/sub");
    WriteFile(tree + "/sub/slice.bin", "x");
    // A link inside a tree removed: the link goes, not what it names.
    fs::create_directory_symlink(outside, tree + "/sub/link");
  }
  // A moved-aside name on a link: the link goes, the directory it names stays whole.
  fs::create_directory_symlink(outside, run + "/.context_link.removing-4242-6");
  // A context directory that is a link is not looked into.
  WriteFile(outside + "/.caps.removing-4242-7/slice.bin", "x");
  fs::create_directory_symlink(outside, run + "/context_elsewhere");
  const std::vector<std::string> kept = {run + "/.context_x.removing-", run + "/.context_x.removing-1-a",
                                         run + "/.hidden", root + "/caps", root + "/config/lua"};
  for (const std::string& tree : kept) fs::create_directories(tree);

  RestartAgent();
  // The sweep runs beside the agent's start: each tree's line tells it is done with that one.
  for (const std::string& tree : left) {
    EXPECT_TRUE(WaitForText(ProbeLog(), "Removed " + tree + ", left by an earlier run")) << tree;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << tree;
  }
  EXPECT_TRUE(WaitForText(ProbeLog(), "Removed " + run + "/.context_link.removing-4242-6, left by an earlier run"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run + "/.context_link.removing-4242-6")));
  for (const std::string& tree : kept) EXPECT_TRUE(fs::is_directory(tree)) << tree;
  EXPECT_EQ(ReadAll(outside + "/precious"), "kept");
  EXPECT_TRUE(fs::exists(outside + "/.caps.removing-4242-7/slice.bin"));
  EXPECT_TRUE(fs::exists(CfgDir("ctx1") + "/veltorProbeConfig.xml"));
  ExpectOk(Delete("ctx1", false), "Deleted context successfully : ctx1");
}

TEST_F(ProbeAgentTest, StartRunsTheEngineWithOneArgumentPerValue) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  WriteFile(CfgDir("ctx1") + "/runmode", "online_afpacket\n");

  VRP::Message start = StartRequest("ctx1");
  start.mutable_context_start_request()->set_pcap_path("/tmp/in put.pcap");
  start.mutable_context_start_request()->set_args_param("-x 1; rm -rf /");
  ExpectOk(Send(start), "Successfully started context processes: ctx1@probe0");
  ASSERT_TRUE(WaitForContent(pidFile));
  const pid_t pid = std::stoi(ReadAll(pidFile));
  std::vector<std::string> args = Cmdline(pid);
  ASSERT_FALSE(args.empty());
  args.erase(args.begin());  // the stand-in's interpreter
  const std::vector<std::string> expected = {bin + "/veltor", "-demon", cfg, "-mode", "online_afpacket",
                                             "-in", "/tmp/in put.pcap", "-args", "-x 1; rm -rf /"};
  EXPECT_EQ(args, expected);

  ExpectOk(Send(StartRequest("ctx1")), "Context is already running");
  EXPECT_TRUE(Info("ctx1").context_info_response().items(0).running());
  ExpectError(Delete("ctx1", false), "Cannot delete running context, stop it first");
  EXPECT_TRUE(fs::exists(cfg));

  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
  EXPECT_TRUE(WaitGone(pid)) << "the agent reaps the engine it killed";
  ExpectOk(Stop("ctx1"), "Context is already stopped");

  VRP::Message bad = StartRequest("ctx1");
  for (const char* mode : {"bogus", "", "online_rxring -in /etc/shadow"}) {
    bad.mutable_context_start_request()->set_run_mode(mode);
    ExpectError(Send(bad), "Unknown run mode [" + std::string(mode) + "]");
  }
}

// A stop asks the engine first and answers once it has ended; one that does not go when asked is killed.
TEST_F(ProbeAgentTest, StopAsksTheEngineFirstAndEndsOneThatStaysForSure) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  const std::string signals = CfgDir("ctx1") + "/stop-signals";
  for (const bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores SIGTERM" : "takes SIGTERM");
    fs::remove(pidFile);
    fs::remove(signals);
    if (ignores) WriteFile(CfgDir("ctx1") + "/ignore-term", "");
    VRP::Message start = StartRequest("ctx1");
    start.mutable_context_start_request()->set_daemon(false);
    ExpectOk(Send(start), "Successfully started context processes: ctx1@probe0");
    ASSERT_TRUE(WaitForContent(pidFile));
    const pid_t pid = std::stoi(ReadAll(pidFile));
    VRP::Message stop;
    stop.set_command(VRP::Message_Command_CONTEXT_STOP_REQUEST);
    stop.mutable_context_stop_request()->set_context_name("ctx1");
    // The stand-in that ignores SIGTERM has the engine's whole time for an orderly end before the kill, which
    // the answer tells.
    const VRP::Message reply = SendAsync(stop, 60);
    if (ignores)
      ExpectError(reply, "veltor pid=" + std::to_string(pid) +
                             " did not end within 30 s of SIGTERM and was killed: what it had not flushed is lost");
    else
      ExpectOk(reply, "Successfully stopped context processes: ctx1@probe0");
    // Ended and reaped by the time the answer came: no wait here.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(ReadAll(signals), "TERM\n");
    // Its standard error was a file in its log directory, still there to write to when the stop came.
    EXPECT_EQ(ReadAll(LogDirOf("ctx1") + "/veltor.stderr").rfind("Received SIGTERM from process with pid = ", 0), 0u)
        << ReadAll(LogDirOf("ctx1") + "/veltor.stderr");
    ExpectOk(Stop("ctx1"), "Context is already stopped");
  }
}

// A context's engine is the engine run on the context's file, whatever stands at its PID file's name (the
// account writes run/; a clean-up or a full disk empties or replaces it): the status sees it, a start leaves
// it the only one, a stop ends it, and a process the replaced file names is never signalled.
TEST_F(ProbeAgentTest, TheEngineIsKnownByItsCommandLineWhateverItsPidFileHolds) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  ExpectOk(Create("ctx2"), "Successfully created context: ctx2");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  const std::string signals = CfgDir("ctx1") + "/stop-signals";
  // Engines a failing stop leaves would hold the agent's output open and outlive the test.
  struct KillLeftEngines {
    std::vector<std::string> files;
    ~KillLeftEngines() {
      for (const std::string& file : files)
        for (const pid_t pid : veltor::utils::proc::ProcessesRunningOn("veltor", file)) kill(pid, SIGKILL);
    }
  } leftEngines{{cfg, CfgDir("ctx2") + "/veltorProbeConfig.xml"}};
  // What a replaced file may name: a live process of another program, another context's engine, the agent.
  CPeerProcess other({"/bin/sleep", "300"});
  ExpectOk(Send(StartRequest("ctx2")), "Successfully started context processes: ctx2@probe0");
  ASSERT_TRUE(WaitForContent(DataRoot("ctx2") + "/run/veltor.pid"));
  const pid_t otherEngine = std::stoi(ReadAll(DataRoot("ctx2") + "/run/veltor.pid"));
  const auto alive = [](pid_t pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
  };

  pid_t engine = 0;
  const struct {
    const char* name;
    std::function<void(const std::string&)> put;  // makes what is renamed over the PID file
  } replacements[] = {
      {"text", [](const std::string& at) { WriteFile(at, "not a process id\n"); }},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"link to a file naming the engine",
       [&](const std::string& at) {
         WriteFile(at + ".target", std::to_string(engine));
         ASSERT_EQ(symlink((at + ".target").c_str(), at.c_str()), 0);
       }},
      {"empty file", [](const std::string& at) { WriteFile(at, ""); }},
      {"another program's id", [&](const std::string& at) { WriteFile(at, std::to_string(other.pid())); }},
      {"another context's engine", [&](const std::string& at) { WriteFile(at, std::to_string(otherEngine)); }},
      {"the agent's own id", [&](const std::string& at) { WriteFile(at, std::to_string(agent->pid())); }},
  };
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.name);
    fs::remove(signals);
    ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
    ASSERT_TRUE(WaitForContent(pidFile));
    engine = std::stoi(ReadAll(pidFile));
    const std::string aside = DataRoot("ctx1") + "/run/replacement";
    r.put(aside);
    ASSERT_EQ(rename(aside.c_str(), pidFile.c_str()), 0);

    EXPECT_TRUE(Info("ctx1").context_info_response().items(0).running());
    ExpectOk(Send(StartRequest("ctx1")), "Context is already running");
    EXPECT_EQ(veltor::utils::proc::ProcessesRunningOn("veltor", cfg), std::vector<pid_t>{engine});
    ExpectError(Delete("ctx1", false), "Cannot delete running context, stop it first");
    ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
    EXPECT_TRUE(WaitGone(engine));
    EXPECT_EQ(ReadAll(signals), "TERM\n");
    EXPECT_FALSE(Info("ctx1").context_info_response().items(0).running());
    ExpectOk(Stop("ctx1"), "Context is already stopped");
    EXPECT_TRUE(alive(other.pid()));
    EXPECT_TRUE(alive(otherEngine));
    EXPECT_TRUE(alive(agent->pid()));
    EXPECT_FALSE(fs::exists(CfgDir("ctx2") + "/stop-signals"));
    fs::remove(pidFile);
  }

  // Two engines that came to run on the context (one started by hand, its PID file taken by the other): the
  // stop ends both.
  fs::remove(signals);
  // Each takes its SIGTERM once it has recorded itself.
  const auto recorded = [&](const CPeerProcess& engine) {
    return WaitUntil([&] { return ReadAll(pidFile) == std::to_string(engine.pid()); });
  };
  CPeerProcess first({bin + "/veltor", "-nodemon", cfg, "-mode", "online_rxring"});
  ASSERT_TRUE(recorded(first));
  CPeerProcess second({bin + "/veltor", "-nodemon", cfg, "-mode", "online_rxring"});
  ASSERT_TRUE(recorded(second));
  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
  EXPECT_EQ(first.WaitFor(20000), 0);
  EXPECT_EQ(second.WaitFor(20000), 0);
  EXPECT_EQ(ReadAll(signals), "TERM\nTERM\n");
  EXPECT_TRUE(alive(otherEngine));
  ExpectOk(Stop("ctx2"), "Successfully stopped context processes: ctx2@probe0");
}

// A start asked on a thread of its own waits for the detached engine to say it runs: one that ended before it
// did is an error answer with its status, and none is left running. (A start on the executor's own thread answers
// once the engine recorded itself, since the executor must serve the engine's requests meanwhile.)
TEST_F(ProbeAgentTest, AStartOnItsOwnThreadAnswersHowTheEngineCameUp) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  ExpectOk(SendAsync(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
  const std::vector<pid_t> running = veltor::utils::proc::ProcessesRunningOn("veltor", cfg);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(ReadAll(pidFile), std::to_string(running[0])) << "the engine had recorded itself and said it runs";
  ExpectOk(SendAsync(StartRequest("ctx1")), "Context is already running");
  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");

  WriteFile(CfgDir("ctx1") + "/end-before-running", "255");
  ExpectError(SendAsync(StartRequest("ctx1")),
              "Unable to start context [veltor]: veltor ended during its start with status 255");
  EXPECT_TRUE(veltor::utils::proc::ProcessesRunningOn("veltor", cfg).empty());
  // Answered as the start's failure, not kept as an engine's loss.
  EXPECT_EQ(Info("ctx1").context_info_response().items(0).lost_flushes_size(), 0);
}

// An engine the agent started that ends by a signal the agent did not send, or with a status other than 0 outside
// a stop, lost what it had not flushed: the agent's log says so at ERROR, and the context's information shows that
// line until the next clean start. A stop's own end says nothing. The stand-in detaches as the engine does, so
// the agent learns its end as the subreaper of what it starts.
TEST_F(ProbeAgentTest, AnEngineThatEndsWithoutItsLastFlushIsSaidUntilTheNextCleanStart) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  const std::string exitStatus = CfgDir("ctx1") + "/exit-status";
  const auto lostLines = [&] { return LostFlushes("ctx1"); };
  const struct {
    const char* name;
    std::function<void(pid_t)> end;
    const char* how;
  } ends[] = {
      {"killed by SIGKILL",
       [&](pid_t pid) {
         const veltor::platform::UniqueFd engine(veltor::utils::proc::AdmitProcess(
             pid, [&](pid_t p) { return veltor::utils::proc::RunsProgramOn(p, "veltor", cfg); }));
         ASSERT_TRUE(engine.valid());
         ASSERT_EQ(syscall(SYS_pidfd_send_signal, engine.get(), SIGKILL, nullptr, 0), 0);
       },
       " ended by signal 9 (Killed), a signal this agent did not send"},
      {"exits 255 by itself", [&](pid_t) { WriteFile(exitStatus, "255"); }, " ended with status 255 outside a stop"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    fs::remove(exitStatus);
    fs::remove(pidFile);
    ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
    ASSERT_TRUE(WaitForContent(pidFile));
    const pid_t pid = std::stoi(ReadAll(pidFile));
    e.end(pid);
    const std::string line = "veltor pid=" + std::to_string(pid) + " of context ctx1" + e.how +
                             ": what it had not flushed since its last flush is lost";
    ASSERT_TRUE(WaitForText(ProbeLog(), "ERROR [CFGEXC][probe0]" + line)) << ReadAll(ProbeLog());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped";
    EXPECT_EQ(lostLines(), std::vector<std::string>{line});
    EXPECT_EQ(lostLines(), std::vector<std::string>{line}) << "shown until the next clean start";

    fs::remove(exitStatus);
    ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
    EXPECT_TRUE(lostLines().empty());
    const int said = CountText(ProbeLog(), " of context ctx1 ended");
    ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
    EXPECT_TRUE(lostLines().empty());
    EXPECT_EQ(CountText(ProbeLog(), " of context ctx1 ended"), said) << "a stop's end is the stop's to say";
  }
}

// What a running engine's capture inputs say they lack (a faults file each in the run-state directory) is shown
// with the context, one line per input; a link put at such a name shows nothing of what it names, and an engine
// that no longer runs says nothing.
TEST_F(ProbeAgentTest, InfoShowsWhatARunningEnginesCaptureLacks) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string run = DataRoot("ctx1") + "/run";
  const std::string lost = "capture input 1: no interface vcap1 since Sat Jan  2 04:17:42 2027 UTC: it is gone "
                           "(Network is down)";
  WriteFile(run + "/ifilter.faults.1", lost + "\n");
  WriteFile(run + "/ifilter.faults.0", "capture input 0: the kernel dropped 12 frames at the start\n");
  const std::string secret = domain->Dir() + "/secret";
  WriteFile(secret, "not the account's to show\n");
  fs::create_symlink(secret, run + "/ifilter.faults.2");
  const auto faults = [&] {
    const auto item = Info("ctx1").context_info_response().items(0);
    return std::vector<std::string>(item.capture_faults().begin(), item.capture_faults().end());
  };
  EXPECT_TRUE(faults().empty()) << "no engine runs";
  ExpectOk(SendAsync(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
  EXPECT_EQ(faults(), (std::vector<std::string>{"capture input 0: the kernel dropped 12 frames at the start", lost}));
  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
  EXPECT_TRUE(faults().empty());
}

// An agent restarted under a running engine (the shells' stop and start domain leave the engines running) finds the
// engine through its context's PID file and watches it, though the engine is not its child: an end no stop of this
// agent asked for is said as one the agent cannot read, the ERROR line and the context's information alike, until
// the next clean start; the agent's own stop of it says nothing.
TEST_F(ProbeAgentTest, AnEngineThatRunsWhenTheAgentStartsIsWatchedAsItsOwn) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  const std::string exitStatus = CfgDir("ctx1") + "/exit-status";
  const auto lostLines = [&] { return LostFlushes("ctx1"); };
  // The engine of ctx1 left running by an agent that is then killed, and the agent started again.
  const auto engineUnderNewAgent = [&] {
    fs::remove(exitStatus);
    fs::remove(pidFile);
    ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
    EXPECT_TRUE(WaitForContent(pidFile));
    const pid_t pid = std::stoi(ReadAll(pidFile));
    const int found = CountText(ProbeLog(), "veltor pid=" + std::to_string(pid) + " of context ctx1 runs");
    KillAgent();
    RestartAgent();
    EXPECT_EQ(CountText(ProbeLog(), "veltor pid=" + std::to_string(pid) + " of context ctx1 runs, started before "
                                    "this agent: its end is watched"),
              found + 1);
    return pid;
  };
  const auto killEngine = [&](pid_t pid) {
    const veltor::platform::UniqueFd engine(veltor::utils::proc::AdmitProcess(
        pid, [&](pid_t p) { return veltor::utils::proc::RunsProgramOn(p, "veltor", cfg); }));
    ASSERT_TRUE(engine.valid());
    ASSERT_EQ(syscall(SYS_pidfd_send_signal, engine.get(), SIGKILL, nullptr, 0), 0);
  };
  const struct {
    const char* name;
    std::function<void(pid_t)> end;
  } ends[] = {
      {"killed by SIGKILL", killEngine},
      {"exits 143 by itself", [&](pid_t) { WriteFile(exitStatus, "143"); }},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    const pid_t pid = engineUnderNewAgent();
    e.end(pid);
    const std::string line = "veltor pid=" + std::to_string(pid) + " of context ctx1 ended outside a stop, how it ended "
                             "is not known to this agent: what it had not flushed since its last flush is lost";
    ASSERT_TRUE(WaitForText(ProbeLog(), "ERROR [CFGEXC][probe0]" + line)) << ReadAll(ProbeLog());
    EXPECT_EQ(lostLines(), std::vector<std::string>{line});
    fs::remove(exitStatus);
    ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
    EXPECT_TRUE(lostLines().empty());
    ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
  }

  // Ends that are not said: stopped through the new agent, and one by itself whose run's log ends with the
  // engine's own line of an end in order (an import done). They come before the end of an engine killed after
  // them, which is said: once that line is there, they have been judged too.
  const int said = CountText(ProbeLog(), " of context ctx1 ended");
  const std::string engineLog = LogDirOf("ctx1") + "/veltor-001.log";
  const struct {
    const char* name;
    std::function<void()> end;
  } quiet[] = {
      {"stopped by the agent", [&] { ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0"); }},
      {"ends in order by itself",
       [&] {
         WriteFile(engineLog, "Sat Jan  2 05:15:10 2027.665403 INFO  Version  : 8.0.3434\n"
                              "Sat Jan  2 05:15:11 2027.665403 INFO  " + std::string(kEngineEndedInOrder) + "\n");
         WriteFile(exitStatus, "0");
       }},
  };
  std::vector<pid_t> ended;
  for (const auto& q : quiet) {
    SCOPED_TRACE(q.name);
    ended.push_back(engineUnderNewAgent());
    q.end();
    EXPECT_TRUE(WaitGone(ended.back()));
  }
  fs::remove(exitStatus);
  fs::remove(pidFile);
  ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
  ASSERT_TRUE(WaitForContent(pidFile));
  const pid_t killed = std::stoi(ReadAll(pidFile));
  killEngine(killed);
  ASSERT_TRUE(WaitForText(ProbeLog(), "veltor pid=" + std::to_string(killed) + " of context ctx1 ended by signal 9"));
  EXPECT_EQ(CountText(ProbeLog(), " of context ctx1 ended"), said + 1) << ReadAll(ProbeLog());
  for (const pid_t pid : ended) EXPECT_EQ(CountText(ProbeLog(), "veltor pid=" + std::to_string(pid) + " of context ctx1 ended"), 0);
}

TEST_F(ProbeAgentTest, StartRunsTheBuiltEngineAndAnswersItsRefusal) {
  // The built engine accepts only a context tree of an installed node; this domain's tree is not one, so it
  // refuses at once and the agent answers with what the engine said about the configuration it was given.
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  std::string text = ReadAll(cfg);
  text.replace(text.find("<BinDirectory>" + bin), 14 + bin.size(), "<BinDirectory>" + std::string(VELTOR_BIN_DIR));
  WriteFile(cfg, text);
  VRP::Message start = StartRequest("ctx1");
  start.mutable_context_start_request()->set_daemon(false);
  start.mutable_context_start_request()->set_run_mode("offline");
  start.mutable_context_start_request()->set_pcap_path(domain->Dir() + "/none.pcap");
  ExpectError(Send(start), "Config file " + cfg + " is not a context's file");
  // The refused engine may still be on its way out when the answer comes; once it has gone, nothing runs.
  WaitUntil([&] { return veltor::utils::proc::ProcessesRunningOn("veltor", cfg).empty(); });
  EXPECT_FALSE(Info("ctx1").context_info_response().items(0).running());
}

TEST_F(ProbeAgentTest, TheTableRoutesToolsAndRefusesWhatItDoesNotHold) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const struct {
    VRP::Message msg;
    std::string text;
    bool ok;
  } cases[] = {
      {[] {
         VRP::Message m = StartRequest("ctx1");
         m.mutable_context_start_request()->set_run_tool("");
         return m;
       }(),
       "Unknown tool in ContextStartRequest", false},
      {[] {
         VRP::Message m = StartRequest("ctx1");
         m.mutable_context_start_request()->set_run_tool("Snort");
         return m;
       }(),
       "Unknown tool in ContextStartRequest", false},
      {[] {
         VRP::Message m;
         m.set_command(VRP::Message_Command_DOMAIN_REQUEST);
         return m;
       }(),
       "Unknown command received 116", false},
  };
  for (const auto& c : cases) ExpectError(Send(c.msg), c.text);
  for (const char* tool : {"snort", "pipeeof", "zudadar", ""})
    ExpectError(Stop("ctx1", tool), "Unknown tool in ContextStopRequest");
  ExpectOk(Stop("ctx1", "bulkping"), "Context tool veltor_bulkping is already stopped");
  ExpectError(Stop("nosuch"), "Not found context [nosuch] ");
}

TEST(ProbeHandlerTableTest, HoldsEveryProbeCommandAndNoOther) {
  DomainHandlerTable table;
  veltor::domain::probe::InstallHandlers(table);
  std::set<int> codes;
  for (const auto& [code, handler] : table) {
    codes.insert(code);
    EXPECT_TRUE(handler) << code;
  }
  EXPECT_EQ(codes, (std::set<int>{1, 14, 38, 60, 80, 97, 105, 108, 109, 110, 111, 112, 114, 118, 122, 134, 143}));
}

TEST_F(ProbeAgentTest, ConfigReadsAndWritesSettingsAndRefusesProtectedKeys) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  VRP::ContextConfigRequest req;
  req.set_context_name("ctx1");
  for (const char* name : {"runmode", "profile", "configpreset"}) req.add_set_params()->set_name(name);
  req.mutable_set_params(0)->set_value("online_afpacket");
  req.mutable_set_params(1)->set_value("profile2");
  req.mutable_set_params(2)->set_value("delete");
  auto* note = req.add_set_params();
  note->set_name("//App/Note");
  note->set_value("changed");
  for (const char* name : {"runmode", "profile", "configpreset", "//App/Note", "//App/Missing"})
    req.add_get_params()->set_name(name);
  Config(req);  // settings are read before they are written
  VRP::Message reply = Config(req);
  ASSERT_EQ(reply.command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) << reply.ShortDebugString();
  const auto values = reply.context_config_response().param_values();
  ASSERT_EQ(values.size(), 5);
  EXPECT_EQ(values[0].value(), "online_afpacket");
  EXPECT_EQ(values[1].value(), "profile2");
  EXPECT_EQ(values[2].value(), "");
  EXPECT_EQ(values[3].value(), "changed");
  EXPECT_EQ(values[4].value(), "");

  // Text beside child elements is no setting.
  VRP::ContextConfigRequest set;
  set.set_context_name("ctx1");
  set.add_set_params()->set_name("/ZYDASurgeConfig/App");
  set.mutable_set_params(0)->set_value("/tmp/evil");
  const std::string before = ReadAll(cfg);
  ExpectError(Config(set), "Node holds no value");
  EXPECT_EQ(ReadAll(cfg), before);
}

TEST_F(ProbeAgentTest, NoSpellingOfAPathValuedKeyMovesIt) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string cfg = CfgDir("ctx1") + "/veltorProbeConfig.xml";
  // A program planted where any key could be pointed: it leaves a mark if the agent ever runs it.
  const std::string planted = domain->Dir() + "/planted";
  const std::string mark = domain->Dir() + "/planted-ran";
  fs::create_directories(planted);
  WriteFile(planted + "/veltor", "#!/bin/sh\ntouch " + mark + "\n");
  fs::permissions(planted + "/veltor", fs::perms::owner_all);
  const std::vector<std::string> keys = {
      "App/BinDirectory",  "App/PluginsDirectory", "App/DataDirectory",          "App/EtcDirectory",
      "App/DBRoot",        "App/RunStateDirectory", "App/PidFile",               "App/PluginsConfDirectory",
      "App/PluginsLibDirectory", "App/PluginsDataDirectory", "App/ConfigDB",     "App/TempFolder",
      "Logging/Logdir",    "Logging/Logfile",      "IDSAlerts/UnixSocket",       "Ring/BaseDir"};
  const auto values = [&]() {
    std::vector<std::string> texts;
    for (const std::string& key : keys)
      texts.push_back(veltor::utils::config::GetString(cfg, ("/ZYDASurgeConfig/" + key).c_str(), "(missing)"));
    return texts;
  };
  const std::vector<std::string> before = values();
  for (const std::string& value : before) ASSERT_NE(value, "(missing)");
  const auto setTo = [&](const std::string& xpath, const std::string& value) {
    VRP::ContextConfigRequest set;
    set.set_context_name("ctx1");
    set.add_set_params()->set_name(xpath);
    set.mutable_set_params(0)->set_value(value);
    return Config(set);
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ExpectError(setTo("//" + key, planted), key.substr(key.find('/') + 1) + " cannot be changed by a request");
    // A spelling may name another element on the file as written; it never moves a path-valued one.
    for (const std::string& spelling : XPathSpellings(cfg, "/ZYDASurgeConfig/" + key)) {
      setTo(spelling, planted);
      ASSERT_EQ(values(), before) << spelling;
    }
  }
  const std::string pidFile = DataRoot("ctx1") + "/run/veltor.pid";
  ExpectOk(Send(StartRequest("ctx1")), "Successfully started context processes: ctx1@probe0");
  ASSERT_TRUE(WaitForContent(pidFile));
  EXPECT_FALSE(fs::exists(mark));
  ExpectOk(Stop("ctx1"), "Successfully stopped context processes: ctx1@probe0");
}

TEST_F(ProbeAgentTest, ConfigChecksLuaScriptsAndUnpacksArchivesSafely) {
  ExpectOk(Create("ctx1"), "Successfully created context: ctx1");
  const std::string configDir = DataRoot("ctx1") + "/config";
  const auto lua = [&](const std::string& text) {
    VRP::ContextConfigRequest req;
    req.set_context_name("ctx1");
    req.mutable_lua_write()->set_script_name("flows");
    req.mutable_lua_write()->set_script_text(text);
    return Config(req);
  };
  const std::string script = configDir + "/veltornsm_flows.lua";
  EXPECT_EQ(lua("x = 1\n").context_config_response().lua_text(), "x = 1\n");
  ExpectError(lua("x = = 1\n"), "lua config syntax error: ");
  EXPECT_EQ(ReadAll(script), "x = 1\n");
  EXPECT_EQ(lua("").context_config_response().lua_text(), "");
  EXPECT_FALSE(fs::exists(script));

  // Archives: a plain one lands in the configuration directory, one with a member outside it is refused whole.
  const std::string archives = domain->Dir() + "/archives";
  fs::create_directories(archives);
  std::string out;
  ASSERT_EQ(veltor::utils::proc::RunPopen2(
                std::vector<std::string>{
                    "/usr/bin/python3", "-c",
                    "import io,sys,tarfile\n"
                    "def make(path, names):\n"
                    "  with tarfile.open(path, 'w:gz') as t:\n"
                    "    for n in names:\n"
                    "      i = tarfile.TarInfo(n); d = b'data'; i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
                    "make(sys.argv[1] + '/good.tgz', ['thresholds', 'lua/x.lua'])\n"
                    "make(sys.argv[1] + '/evil.tgz', ['ok.txt', '../../escaped.txt'])\n",
                    archives},
                out),
            0)
      << out;
  VRP::ContextConfigRequest push;
  push.set_context_name("ctx1");
  push.set_config_payload(ReadAll(archives + "/evil.tgz"));
  ExpectError(Config(push), "Configuration archive refused");
  EXPECT_FALSE(fs::exists(configDir + "/ok.txt"));
  EXPECT_FALSE(fs::exists(DataRoot("ctx1") + "/../escaped.txt"));

  push.set_config_payload(ReadAll(archives + "/good.tgz"));
  push.set_profile("profile9");  // meant for another profile: skipped
  Config(push);
  EXPECT_FALSE(fs::exists(configDir + "/thresholds"));
  push.set_profile("");
  push.mutable_push_blob()->set_name("extra.txt");
  push.mutable_push_blob()->set_content("blob");
  ASSERT_EQ(Config(push).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  EXPECT_EQ(ReadAll(configDir + "/thresholds"), "data");
  EXPECT_EQ(ReadAll(configDir + "/lua/x.lua"), "data");
  EXPECT_EQ(ReadAll(configDir + "/extra.txt"), "blob");

  // Past the node's bounds (1 MiB unpacked, 50 members here) an archive is refused whole.
  ASSERT_EQ(veltor::utils::proc::RunPopen2(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "cd " + archives + " && head -c 2097152 /dev/zero > zeros && tar -czf zeros.tgz zeros"
                                         " && mkdir many && for i in $(seq 60); do echo x > many/f$i; done"
                                         " && tar -czf many.tgz many"},
                out),
            0)
      << out;
  for (const char* archive : {"zeros.tgz", "many.tgz"}) {
    SCOPED_TRACE(archive);
    VRP::ContextConfigRequest bounded;
    bounded.set_context_name("ctx1");
    bounded.set_config_payload(ReadAll(archives + "/" + archive));
    ExpectError(Config(bounded), "Configuration archive refused");
  }
  EXPECT_FALSE(fs::exists(configDir + "/zeros"));
  EXPECT_FALSE(fs::exists(configDir + "/many"));

  VRP::ContextConfigRequest blob;
  blob.set_context_name("ctx1");
  blob.mutable_push_blob()->set_name("../../x.txt");
  blob.mutable_push_blob()->set_content("x");
  ExpectError(Config(blob), "Invalid config blob name");
}

}  // namespace
}  // namespace veltor::test
