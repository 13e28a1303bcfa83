// The built hub agent registered with the built router: its contexts' tree, the real hub daemons it starts
// and stops, the configuration it serves and accepts, and its command line.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "common/VeltTime.h"
#include "common/tests/support/TestSupport.h"
#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/ReqClient.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

std::string OwnUser() {
  const passwd* pw = getpwuid(geteuid());
  const group* gr = getgrgid(getegid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

// The context template: every path under the context's own tree, daemons from the node's BinDir.
const char kTemplate[] = R"(<?xml version="1.0"?>
<ZYDASurgeConfig>
<App><User>VXUSERDOTGROUP</User><DebugMode>false</DebugMode><BinDirectory>VXBINDIR</BinDirectory>
<DBRoot>VXCONTEXTROOT</DBRoot><TrafficDBRoot>VXCONTEXTROOT/traffic</TrafficDBRoot>
<ConfigDB>VXCONTEXTROOT/config/VELTORCONFIG.SQDB</ConfigDB></App>
<Logging><Logdir>VXLOGDIR</Logdir><FlusherLogfile>flushd-???.log</FlusherLogfile><FlusherLoglevel>DBG</FlusherLoglevel>
<VrpLogfile>vrpd-???.log</VrpLogfile><VrpLoglevel>DBG</VrpLoglevel></Logging>
<Server><ZmqConnection>ipc://VXCONTEXTROOT/run/vrp.sock</ZmqConnection><PidFile>VXCONTEXTROOT/run/vrpd.pid</PidFile>
<NumServers>1</NumServers></Server>
<DBParameters><FlowStream><ZFLOWBLOCK_COMPRESSOR_CODE>lz4-fast10</ZFLOWBLOCK_COMPRESSOR_CODE></FlowStream></DBParameters>
<StatsEngine><PidFile>VXCONTEXTROOT/run/flushd.pid</PidFile>
<ExtPublisherConnection>ipc://VXCONTEXTROOT/run/extpub</ExtPublisherConnection>
<IntPublisherConnection>ipc://VXCONTEXTROOT/run/intpub</IntPublisherConnection>
<ScanMalformedDBOnStart>false</ScanMalformedDBOnStart>
<SlicePolicy><SliceWindow>hourly</SliceWindow><Operational><SliceCount>24</SliceCount></Operational></SlicePolicy>
<Flushers>
<Flusher><DBInstance>0</DBInstance><Connection>ipc://VXCONTEXTROOT/run/flush0</Connection>
<Connection dedicated="probe7">ipc://VXCONTEXTROOT/run/flush0-probe7</Connection></Flusher>
<Flusher><DBInstance>1</DBInstance><Connection dedicated="probe8">ipc://VXCONTEXTROOT/run/flush1-probe8</Connection></Flusher>
</Flushers></StatsEngine>
<Probes><Probe><ProbeID>probe0</ProbeID><Layer>1</Layer></Probe><Probe><ProbeID>probe3</ProbeID><Layer>3</Layer></Probe>
<Probe><ProbeID>probe7</ProbeID><Layer>5</Layer></Probe><Probe><ProbeID>probe8</ProbeID><Layer>6</Layer></Probe></Probes>
</ZYDASurgeConfig>
)";

// A stand-in for the IPDR daemon: "-D -c <config>" detaches as the daemons do (the starter ends once the child
// has written <DBRoot>/run/ipdrd.pid) and waits; SIGTERM leaves a mark beside the PID file and ends it. With
// "ipdrd.hold" beside the PID file its start waits for the test: it makes "ipdrd.waiting", and once the test
// has made "ipdrd.go" it serves, or ends silently with status 3 when that file says "fail".
const char kIpdrdStandIn[] = R"(#!/usr/bin/python3
import os, re, signal, sys, time
cfg = open(sys.argv[3]).read()
run = re.search(r'<DBRoot>(.*?)</DBRoot>', cfg).group(1) + '/run'
if os.path.exists(run + '/ipdrd.hold'):
    open(run + '/ipdrd.waiting', 'w').close()
    while not os.path.exists(run + '/ipdrd.go'): time.sleep(0.01)
    if open(run + '/ipdrd.go').read() == 'fail': sys.exit(3)
ready, serving = os.pipe()
if os.fork():
    os.close(serving)
    sys.exit(0 if os.read(ready, 1) else 1)
os.close(ready)
os.setsid()
def term(*_):
    open(run + '/ipdrd.terminated', 'w').close()
    sys.exit(0)
signal.signal(signal.SIGTERM, term)
open(run + '/ipdrd.pid', 'w').write(str(os.getpid()))
os.write(serving, b'R')
os.close(serving)
while True: time.sleep(1)
)";

VRP::Message HubRequest(VRP::Message_Command command) {
  VRP::Message msg;
  msg.set_command(command);
  msg.set_destination_node("hub0");
  return msg;
}

std::string Cmdline(const std::string& pidFile) {
  std::string cmdline = ReadFile("/proc/" + ReadFile(pidFile) + "/cmdline");
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  return cmdline;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Gone, or a zombie its adopter has not reaped yet.
bool Ended(const std::string& pid) {
  const std::string stat = CommandOutput("cat /proc/" + pid + "/stat 2>/dev/null");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

class HubAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain = std::make_unique<CDomainFixture>();
    domain->AddNode("hub0");
    domain->AddNode("config0");
    const std::string dir = domain->Dir();
    CommandOutput("mkdir -p " + dir + "/data " + dir + "/bin " + dir + "/etc");
    WriteFile(dir + "/data/veltorHubConfig.xml", kTemplate);
    WriteFile(dir + "/bin/veltor_ipdrd", kIpdrdStandIn);
    chmod((dir + "/bin/veltor_ipdrd").c_str(), 0755);
    config = dir + "/cp-hub.xml";
    WriteFile(config,
              "<ZYDASurgeConfig>\n<Node><User>" + OwnUser() + "</User><HeartbeatSecs>1</HeartbeatSecs>"
              "<HeartbeatRetries>2</HeartbeatRetries><DomainRoot>" + dir + "/run</DomainRoot><ConfigRoot>" +
              domain->ConfigRoot() + "</ConfigRoot><BinDir>" + std::string(VELTOR_BIN_DIR) + "</BinDir><DataDir>" +
              dir + "/data</DataDir></Node>\n<Logging><Logdir>" + dir + "/log</Logdir><Logfile>cphub-???.log</Logfile>"
              "<Loglevel>DBG</Loglevel></Logging>\n<Domain><LocalReq>ipc://" + dir + "/sock/hq</LocalReq><LocalRep>ipc://" +
              dir + "/sock/hr</LocalRep></Domain>\n</ZYDASurgeConfig>\n");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    // The configuration node a start asks for its archive: a test agent, which has no handler for it.
    config0 = domain->StartAgent("config0");
    hub = std::make_unique<CPeerProcess>(std::vector<std::string>{BuiltProgram("veltor_cp_hub"), "-nodemon", config, "hub0"});
    ASSERT_TRUE(WaitForText(HubLog(), "REGISTRATION SUCCESS")) << hub->output();
    ASSERT_TRUE(WaitForText(HubLog(), "INTERNAL REP bind success"));
    ASSERT_TRUE(WaitForText(domain->AgentLog("config0"), "REGISTRATION SUCCESS"));
  }

  void TearDown() override {
    // Daemons a failed test left behind.
    for (const char* ctx : {"context_net1", "context_net2"})
      for (const char* pid : {"flushd.pid", "vrpd.pid", "ipdrd.pid"}) {
        const std::string file = domain->Dir() + "/run/hub0/" + std::string(ctx) + "/run/" + pid;
        veltor::test::SignalFromPidFile(file, SIGKILL, domain->Dir());
      }
  }

  // Runs the shell line, which leaves its archive as <dir>/arch/A, and makes it config0's answer.
  void MakeArchive(const std::string& line) {
    CommandOutput("mkdir -p " + domain->Dir() + "/arch");
    CommandOutput(line);
    CommandOutput("cp " + domain->Dir() + "/arch/A " + domain->Dir() + "/log/config0/archive.tgz");
  }
  // config0's answer to a start's download: an archive of from-config0/profile.xml.
  void MakeProfileArchive() {
    MakeArchive("cd " + domain->Dir() + "/arch && mkdir -p from-config0 && echo '<x/>' > from-config0/profile.xml && tar czf A from-config0");
  }
  // The context's daemons run from the test's bin directory (the stand-in IPDR daemon) instead of the build's.
  void UseTestBin(const std::string& name) {
    std::string text = ReadFile(ContextConfig(name));
    text.replace(text.find(VELTOR_BIN_DIR), std::string(VELTOR_BIN_DIR).size(), domain->Dir() + "/bin");
    WriteFile(ContextConfig(name), text);
  }
  std::string HubLog() const { return domain->Dir() + "/log/hub0/cphub-001.log"; }
  std::string Local() const { return "ipc://" + domain->Dir() + "/sock/hq.hub0"; }
  std::string ContextRoot(const std::string& name) const { return domain->Dir() + "/run/hub0/context_" + name; }
  std::string ContextConfig(const std::string& name) const {
    return domain->ConfigRoot() + "/hub0/context_" + name + "/veltorHubConfig.xml";
  }

  VRP::Message Send(const VRP::Message& request) { return Exchange(Local(), request, 40); }
  // The OK text, or the error text prefixed with "ERROR ".
  static std::string Text(const VRP::Message& reply) {
    if (reply.command() == VRP::Message_Command_OK_RESPONSE) return reply.ok_response().message();
    if (reply.command() == VRP::Message_Command_ERROR_RESPONSE) return "ERROR " + reply.error_response().error_message();
    return reply.DebugString();
  }
  std::string Answer(const VRP::Message& request) { return Text(Send(request)); }
  std::string Create(const std::string& name) {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_CREATE_REQUEST);
    msg.mutable_context_create_request()->set_context_name(name);
    return Answer(msg);
  }
  std::string Start(const std::string& name, const char* tool = nullptr) {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_START_REQUEST);
    msg.mutable_context_start_request()->set_context_name(name);
    if (tool) msg.mutable_context_start_request()->set_run_tool(tool);
    const std::string downloaded = "context=" + name + " bytes=";
    const int before = CountText(domain->AgentLog("config0"), downloaded);
    const std::string answer = Answer(msg);
    // After its reply the hub fetches the context's archive from config0 through its own requester: the start
    // is over once config0 has answered.
    if (answer.rfind("Successfully started", 0) == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (CountText(domain->AgentLog("config0"), downloaded) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GT(CountText(domain->AgentLog("config0"), downloaded), before) << "no download after the start of " << name;
    }
    return answer;
  }
  std::string Stop(const std::string& name, const char* tool = nullptr) {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_STOP_REQUEST);
    msg.mutable_context_stop_request()->set_context_name(name);
    if (tool) msg.mutable_context_stop_request()->set_run_tool(tool);
    // As the shells ask it: a daemon that does not end by itself is waited for longer than one exchange waits.
    return Text(ExchangeAsync(Local(), msg));
  }
  std::string Delete(const std::string& name, bool reset = false) {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_DELETE_REQUEST);
    msg.mutable_context_delete_request()->set_context_name(name);
    msg.mutable_context_delete_request()->set_reset_only(reset);
    return Answer(msg);
  }
  VRP::Message Config(const std::string& name, const std::function<void(VRP::ContextConfigRequest&)>& fill,
                      const std::string& requester = "") {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_CONFIG_REQUEST);
    msg.mutable_context_config_request()->set_context_name(name);
    if (!requester.empty()) msg.set_source_node(requester);
    fill(*msg.mutable_context_config_request());
    return Send(msg);
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, config0, hub;
  std::string config;
};

TEST_F(HubAgentTest, HelloAnswersWithoutAnyContext) {
  // The daemon's clock: time() reads a coarser one, which can still show the last second after it.
  const long before = CVeltTime::now_tv_sec();
  const VRP::Message reply = Send(HubRequest(VRP::Message_Command_HELLO_REQUEST));
  const long after = CVeltTime::now_tv_sec();
  ASSERT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE) << reply.DebugString();
  // The hub's own clock in seconds, which a shell's clock check compares with its own.
  ASSERT_TRUE(reply.hello_response().has_local_time_secs());
  EXPECT_GE(reply.hello_response().local_time_secs(), before);
  EXPECT_LE(reply.hello_response().local_time_secs(), after);
  EXPECT_EQ(reply.hello_response().greeting(), "hello from hub0, ready to serve");
  EXPECT_EQ(reply.hello_response().node_id(), CommandOutput("hostname").substr(0, CommandOutput("hostname").find('\n')));
  ASSERT_TRUE(reply.hello_response().has_is_primary());
  EXPECT_TRUE(reply.hello_response().is_primary());
  // Commands the hub does not serve are answered, not dropped.
  EXPECT_NE(Answer(HubRequest(VRP::Message_Command_RUNTOOL_REQUEST)).find("ERROR Unknown command received"),
            std::string::npos);
  // Start-up logged the environment's names, never its values.
  EXPECT_TRUE(WaitForText(HubLog(), "[CP-HUB]env: PATH"));
  EXPECT_EQ(FirstLogMessages(HubLog(), 2), (std::vector<std::string>{
                                               "INFO Version  : 8.0.3434",
                                               "INFO VRP server threads for streaming DB interface frontend"}));
  // The PID file is filled once the agent serves.
  EXPECT_TRUE(WaitForText(HubLog(), "PID " + std::to_string(hub->pid()) + " written to file " + domain->Dir() +
                                        "/run/hub0/run/veltor_cp_hub.pid"));
  EXPECT_EQ(CountText(HubLog(), "env: PATH="), 0);
}

TEST_F(HubAgentTest, ContextLifecycleRunsTheRealDaemons) {
  ASSERT_EQ(Create("net1"), "Successfully created context: net1");
  EXPECT_EQ(Create("net1"), "ERROR Context already exists net1");
  EXPECT_EQ(Create("x/../y").rfind("ERROR ", 0), 0u);
  const std::string root = ContextRoot("net1");
  for (const char* sub : {"/meters", "/run", "/config"}) EXPECT_TRUE(Exists(root + sub)) << sub;
  const std::string text = ReadFile(ContextConfig("net1"));
  EXPECT_EQ(LeftPlaceholder(text), "") << text;
  EXPECT_NE(text.find("<DBRoot>" + root + "</DBRoot>"), std::string::npos);

  MakeProfileArchive();
  ASSERT_EQ(Start("net1"), "Successfully started context processes: net1@hub0") << hub->output();
  ASSERT_TRUE(WaitUntil([&] { return Exists(root + "/run/flushd.pid") && Exists(root + "/run/vrpd.pid"); }))
      << CommandOutput("cat " + domain->Dir() + "/log/hub0/context_net1/* " + HubLog() + " 2>&1 | tail -40");
  EXPECT_NE(Cmdline(root + "/run/flushd.pid").find("veltor_flushd -demon " + ContextConfig("net1")), std::string::npos);
  EXPECT_NE(Cmdline(root + "/run/vrpd.pid").find("veltor_vrpd -demon " + ContextConfig("net1")), std::string::npos);
  // The query daemon answers on its endpoint.
  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("test");
  const VRP::Message vrpd = Exchange("ipc://" + root + "/run/vrp.sock", hello, 20);
  EXPECT_EQ(vrpd.command(), VRP::Message_Command_HELLO_RESPONSE) << vrpd.DebugString();
  // The follow-up fetched config0's archive and unpacked it into the context's config directory.
  EXPECT_TRUE(WaitUntil([&] { return Exists(root + "/config/from-config0/profile.xml"); }));

  EXPECT_EQ(Start("net1"), "Context is already running");
  EXPECT_EQ(Start("net1", "snort"), "ERROR hub unknown runtool snort");
  EXPECT_EQ(Delete("net1"), "ERROR Cannot delete running context. Stop it first");
  EXPECT_EQ(Delete("net1", true), "ERROR Cannot reset (clean up data) of a running context. Stop it first");

  const std::string flushdPid = ReadFile(root + "/run/flushd.pid");
  ASSERT_EQ(Stop("net1"), "Successfully stopped context processes: net1@hub0");
  EXPECT_TRUE(Ended(flushdPid));
  EXPECT_FALSE(Exists(root + "/run/flushd.pid"));
  EXPECT_FALSE(Exists(root + "/run/vrpd.pid"));
  // The flush daemon was asked to end, and ended its flushes itself.
  EXPECT_EQ(CountText(HubLog(), "stopping veltor_flushd using pidfile ="), 1);
  EXPECT_EQ(Stop("net1"), "Context is already stopped");

  WriteFile(root + "/traffic-file", "x");
  EXPECT_EQ(Delete("net1", true), "Reset context successfully. Cleaned out data from : net1");
  EXPECT_FALSE(Exists(root + "/traffic-file"));
  EXPECT_TRUE(Exists(root + "/meters"));
  EXPECT_TRUE(Exists(ContextConfig("net1")));
  EXPECT_EQ(Delete("net1"), "Deleted context successfully : net1");
  EXPECT_FALSE(Exists(root)) << CommandOutput("find " + root);
  EXPECT_FALSE(Exists(ContextConfig("net1")));
  EXPECT_FALSE(Exists(domain->Dir() + "/log/hub0/context_net1"));
  EXPECT_EQ(Delete("net1"), "ERROR Not found context [net1]  ");
}

// A daemon of the context is known by its command line: whatever replaced its PID file, a start finds the
// flush daemon running and starts no second one beside it (which would take its endpoints over), a delete is
// refused, and the stop finds it, ends it, and signals nothing the file names.
TEST_F(HubAgentTest, AStartAndAStopFindTheFlushDaemonWhateverItsPidFileHolds) {
  ASSERT_EQ(Create("net1"), "Successfully created context: net1");
  const std::string cfg = ContextConfig("net1");
  const std::string pidFile = ContextRoot("net1") + "/run/flushd.pid";
  struct KillLeftDaemons {
    std::string file;
    ~KillLeftDaemons() {
      for (const pid_t pid : veltor::utils::proc::ProcessesRunningOn("veltor_flushd", file)) kill(pid, SIGKILL);
    }
  } leftDaemons{cfg};
  CPeerProcess other({"/bin/sleep", "300"});
  MakeProfileArchive();
  const struct {
    const char* name;
    std::string text;  // what is renamed over the PID file; "fifo" a FIFO, "" nothing (the file removed)
  } replacements[] = {{"text", "not a process id\n"},
                      {"FIFO", "fifo"},
                      {"link to a file naming the daemon", "link"},
                      {"removed", ""},
                      {"another program's id", std::to_string(other.pid())},
                      {"the agent's own id", std::to_string(hub->pid())}};
  for (const auto& r : replacements) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(Start("net1", "flushd"), "Successfully started context processes: net1@hub0");
    ASSERT_TRUE(WaitUntil([&] { return Exists(pidFile) && !ReadFile(pidFile).empty(); }));
    const std::string daemon = ReadFile(pidFile);
    const std::string aside = ContextRoot("net1") + "/run/replacement";
    if (r.text == "fifo") {
      ASSERT_EQ(mkfifo(aside.c_str(), 0644), 0);
    }
    if (r.text == "link") {
      WriteFile(aside + ".target", daemon);
      ASSERT_EQ(symlink((aside + ".target").c_str(), aside.c_str()), 0);
    }
    if (r.text != "fifo" && r.text != "link" && !r.text.empty()) WriteFile(aside, r.text);
    ASSERT_EQ(r.text.empty() ? unlink(pidFile.c_str()) : rename(aside.c_str(), pidFile.c_str()), 0);
    EXPECT_EQ(Start("net1", "flushd"), "Successfully started context processes: net1@hub0");
    EXPECT_EQ(veltor::utils::proc::ProcessesRunningOn("veltor_flushd", cfg), std::vector<pid_t>{std::stoi(daemon)});
    EXPECT_EQ(Delete("net1"), "ERROR Cannot delete running context. Stop it first");
    EXPECT_EQ(Stop("net1"), "Successfully stopped context processes: net1@hub0");
    EXPECT_TRUE(WaitUntil([&] { return Ended(daemon); }));
    EXPECT_EQ(Stop("net1"), "Context is already stopped");
    EXPECT_EQ(other.WaitFor(0), -1) << "still running";
    EXPECT_EQ(hub->WaitFor(0), -1) << "still running";
    unlink(pidFile.c_str());
  }
}

TEST_F(HubAgentTest, TreesAKilledAgentLeftMovedAsideGoWhenItStarts) {
  ASSERT_TRUE(hub->Signal(SIGKILL));
  hub->Wait();
  // A delete's three trees and a reset's, as an agent killed before removing them leaves them.
  const std::string dir = domain->Dir();
  const std::vector<std::string> left = {dir + "/run/hub0/.context_net1.removing-4242-1",
                                         dir + "/log/hub0/.context_net1.removing-4242-2",
                                         domain->ConfigRoot() + "/hub0/.context_net1.removing-4242-3",
                                         dir + "/run/hub0/.context_net2.removing-4242-4"};
  for (const std::string& tree : left) {
    CommandOutput("mkdir -p " + tree + "/meters");
    WriteFile(tree + "/meters/slice", "x");
  }
  const std::string kept = dir + "/run/hub0/.context_net1.removing-x";
  CommandOutput("mkdir -p " + kept);
  const int registrations = CountText(HubLog(), "REGISTRATION SUCCESS");
  hub = std::make_unique<CPeerProcess>(std::vector<std::string>{BuiltProgram("veltor_cp_hub"), "-nodemon", config, "hub0"});
  ASSERT_TRUE(WaitUntil([&] { return CountText(HubLog(), "REGISTRATION SUCCESS") > registrations; })) << hub->output();
  for (const std::string& tree : left) {
    EXPECT_TRUE(WaitForText(HubLog(), "Removed " + tree + ", left by an earlier run")) << tree;
    EXPECT_FALSE(Exists(tree)) << tree;
  }
  EXPECT_TRUE(Exists(kept));
}

TEST_F(HubAgentTest, IpdrDaemonIsStartedAskedToEndAndBlocksDelete) {
  ASSERT_EQ(Create("net2"), "Successfully created context: net2");
  const std::string cfg = ContextConfig("net2");
  UseTestBin("net2");
  const std::string run = ContextRoot("net2") + "/run";

  MakeArchive("cd " + domain->Dir() + "/arch && python3 -c " +
              R"py("import tarfile, io; t = tarfile.open('A', 'w:gz'); i = tarfile.TarInfo('../escaped.txt'); )py"
              R"py(i.size = 2; t.addfile(i, io.BytesIO(b'x\n')); t.close()")py");
  ASSERT_EQ(Start("net2", "ipdrd"), "Successfully started context processes: net2@hub0");
  ASSERT_TRUE(WaitUntil([&] { return Exists(run + "/ipdrd.pid"); }));
  EXPECT_NE(Cmdline(run + "/ipdrd.pid").find("veltor_ipdrd -D -c " + cfg), std::string::npos);
  EXPECT_EQ(Delete("net2"), "ERROR Cannot delete running context. Stop it first");

  // Whole-context stop leaves the IPDR daemon of a context without an IP call log alone.
  EXPECT_EQ(Stop("net2"), "Successfully stopped context processes: net2@hub0");
  EXPECT_TRUE(Exists(run + "/ipdrd.pid"));
  // A hostile archive from the configuration node is refused as a whole and reported.
  EXPECT_TRUE(WaitForText(HubLog(), "Exception downloading hubConfig from config0 m="));
  EXPECT_FALSE(Exists(ContextRoot("net2") + "/escaped.txt"));
  EXPECT_EQ(Stop("net2", "ipdrd"), "Successfully stopped context processes: net2@hub0");
  EXPECT_TRUE(Exists(run + "/ipdrd.terminated"));
  EXPECT_FALSE(Exists(run + "/ipdrd.pid"));
  EXPECT_EQ(Delete("net2"), "Deleted context successfully : net2");
}

TEST_F(HubAgentTest, TheRealIpdrDaemonIsStartedOnceAndStopped) {
  ASSERT_EQ(Create("net3"), "Successfully created context: net3");
  const std::string cfg = ContextConfig("net3");
  const std::string ipdr = ContextRoot("net3") + "/ipdr";
  CommandOutput("mkdir -p " + ipdr + "/out && sqlite3 " + ipdr + "/IPDRCONTROL.SQDB < " VELTOR_SOURCE_DIR
                "/cplane/config/sql/cripdr.sql3");
  std::string text = ReadFile(cfg);
  text.insert(text.rfind("</ZYDASurgeConfig>"), "<IPDR><ControlDB>" + ipdr + "/IPDRCONTROL.SQDB</ControlDB><OutputDirectory>" +
                                                    ipdr + "/out</OutputDirectory></IPDR>\n");
  WriteFile(cfg, text);
  const std::string pidFile = ContextRoot("net3") + "/run/ipdrd.pid";

  MakeProfileArchive();
  ASSERT_EQ(Start("net3", "ipdrd"), "Successfully started context processes: net3@hub0");
  // The daemon detached: its PID file names the child, which runs on.
  ASSERT_TRUE(WaitUntil([&] { return Exists(pidFile) && !ReadFile(pidFile).empty(); }));
  const std::string pid = ReadFile(pidFile);
  EXPECT_EQ(Cmdline(pidFile), std::string(VELTOR_BIN_DIR) + "/veltor_ipdrd -D -c " + cfg + " ");
  ASSERT_EQ(Start("net3", "ipdrd"), "Successfully started context processes: net3@hub0");
  EXPECT_TRUE(WaitForText(HubLog(), "Ipdrd requested but already running pid=" + pid));
  EXPECT_EQ(ReadFile(pidFile), pid);
  EXPECT_EQ(Stop("net3", "ipdrd"), "Successfully stopped context processes: net3@hub0");
  EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }));
}

TEST_F(HubAgentTest, AStartAnswersForTheDaemonsThatStillRunWhenItAnswers) {
  // As a detached agent does, this one ignores SIGCHLD.
  ASSERT_TRUE(hub->Signal(SIGKILL));
  hub->Wait();
  const int registrations = CountText(HubLog(), "REGISTRATION SUCCESS");
  hub = std::make_unique<CPeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", "-c",
      "import os, signal, sys\nsignal.signal(signal.SIGCHLD, signal.SIG_IGN)\nos.execv(sys.argv[1], sys.argv[1:])\n",
      BuiltProgram("veltor_cp_hub"), "-nodemon", config, "hub0"});
  ASSERT_TRUE(WaitUntil([&] { return CountText(HubLog(), "REGISTRATION SUCCESS") > registrations; })) << hub->output();

  // A context with an IP call log: the real flush and query daemons, then the held stand-in for the third.
  ASSERT_EQ(Create("net2"), "Successfully created context: net2");
  const std::string cfg = ContextConfig("net2"), bin = domain->Dir() + "/bin", run = ContextRoot("net2") + "/run";
  for (const char* program : {"veltor_flushd", "veltor_vrpd"})
    ASSERT_EQ(symlink((std::string(VELTOR_BIN_DIR) + "/" + program).c_str(), (bin + "/" + program).c_str()), 0);
  std::string text = ReadFile(cfg);
  text.replace(text.find(VELTOR_BIN_DIR), std::string(VELTOR_BIN_DIR).size(), bin);
  text.replace(text.find("lz4-fast10"), 10, "lz4-fast10 ip-call-log");
  WriteFile(cfg, text);
  WriteFile(run + "/ipdrd.hold", "");

  // The start answers only once the held daemon's start is over; the test ends that start as the case says.
  const auto start = [&](const char* tool, const std::function<void()>& meanwhile, const std::string& go) {
    VRP::Message msg = HubRequest(VRP::Message_Command_CONTEXT_START_REQUEST);
    msg.mutable_context_start_request()->set_context_name("net2");
    if (tool) msg.mutable_context_start_request()->set_run_tool(tool);
    std::remove((run + "/ipdrd.waiting").c_str());
    std::remove((run + "/ipdrd.go").c_str());
    std::string answer;
    std::thread asking([&] { answer = Answer(msg); });
    const bool held = WaitUntil([&] { return Exists(run + "/ipdrd.waiting"); });
    if (held) meanwhile();
    WriteFile(run + "/ipdrd.go", go);
    asking.join();
    EXPECT_TRUE(held) << answer;
    return answer;
  };

  // The flush daemon served and ended while the start went on: the start fails, naming it.
  std::string flushdPid;
  const std::string ended = start(nullptr, [&] {
    flushdPid = ReadFile(run + "/flushd.pid");
    ASSERT_GT(SignalFromPidFile(run + "/flushd.pid", SIGTERM, domain->Dir()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(flushdPid); }));
  }, "serve");
  EXPECT_EQ(ended, "ERROR Unable to start context [flushd]: veltor_flushd (pid " + flushdPid +
                       ") ended during its start");
  EXPECT_TRUE(WaitForText(HubLog(), "veltor_flushd (pid " + flushdPid + ") ended during its start, pidfile="));
  EXPECT_EQ(Stop("net2"), "Successfully stopped context processes: net2@hub0");

  // A daemon whose start ends silently, late: only its status tells, and the start says it.
  EXPECT_EQ(start("ipdrd", [] {}, "fail"),
            "ERROR Unable to start context [ipdrd]: veltor_ipdrd ended during its start with status 3");
  EXPECT_FALSE(Exists(run + "/ipdrd.pid"));
}

// A stop asks each daemon to end and waits 10 s: one that ends by itself is stopped in order; one that does not
// (held still here, as one stuck in its close would be) is killed, and the answer is an error that names it,
// the kill and what it may not have stored, as the agent's log does at ERROR. The others are stopped all the same.
TEST_F(HubAgentTest, AStopThatHadToKillADaemonSaysSoWhatItMayHaveLost) {
  ASSERT_EQ(Create("net1"), "Successfully created context: net1");
  const std::string run = ContextRoot("net1") + "/run";
  MakeProfileArchive();
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "flushd held still" : "flushd running");
    ASSERT_EQ(Start("net1"), "Successfully started context processes: net1@hub0");
    ASSERT_TRUE(WaitUntil([&] { return Exists(run + "/flushd.pid") && Exists(run + "/vrpd.pid"); }));
    const std::string flushd = ReadFile(run + "/flushd.pid"), vrpd = ReadFile(run + "/vrpd.pid");
    if (held) {
      ASSERT_GT(SignalFromPidFile(run + "/flushd.pid", SIGSTOP, domain->Dir()), 0);
      ASSERT_TRUE(WaitUntil([&] { return StandsStill(std::stoi(flushd)); }));
    }
    const std::string killed = "veltor_flushd pid=" + flushd + " did not end within 10 s of SIGTERM and was killed: "
                               "the engine flushes it had begun may not be stored and its slice tables may be half "
                               "written (its next start says which flushes, from their begun-flush records)";
    EXPECT_EQ(Stop("net1"), held ? "ERROR " + killed : "Successfully stopped context processes: net1@hub0");
    EXPECT_EQ(CountText(HubLog(), "ERROR [CFGEXC][hub0]veltor_flushd pid="), held ? 1 : 0);
    EXPECT_EQ(CountText(HubLog(), "ERROR [CFGEXC][hub0]" + killed), held ? 1 : 0);
    EXPECT_TRUE(Ended(flushd));
    EXPECT_TRUE(Ended(vrpd));
    EXPECT_FALSE(Exists(run + "/flushd.pid"));
    EXPECT_FALSE(Exists(run + "/vrpd.pid"));
    EXPECT_EQ(Stop("net1"), "Context is already stopped");
  }
}

// The start's follow-up asks config0 for the context's archive through the hub's own requester while a request
// for hub0 itself waits there for the hub's executor, which is busy in that follow-up: the download goes out
// beside it, so neither waits for the other.
TEST_F(HubAgentTest, AStartsDownloadGoesOutBesideARequestThatWaitsForThisHub) {
  ASSERT_EQ(Create("net2"), "Successfully created context: net2");
  UseTestBin("net2");
  const std::string run = ContextRoot("net2") + "/run";
  MakeProfileArchive();
  WriteFile(run + "/ipdrd.hold", "");

  VRP::Message start = HubRequest(VRP::Message_Command_CONTEXT_START_REQUEST);
  start.mutable_context_start_request()->set_context_name("net2");
  start.mutable_context_start_request()->set_run_tool("ipdrd");
  std::string started;
  std::thread asking([&] { started = Answer(start); });
  // The held start is let go whatever fails.
  struct Release {
    std::string go;
    std::thread& asking;
    void Now() {
      if (!asking.joinable()) return;
      WriteFile(go, "serve");
      asking.join();
    }
    ~Release() { Now(); }
  } release{run + "/ipdrd.go", asking};
  ASSERT_TRUE(WaitUntil([&] { return Exists(run + "/ipdrd.waiting"); }));
  // While the start is out, on one connection in this order: an info request for hub0, which waits its turn
  // behind the start, and a request that is answered busy once it waited a little: by then the first waits too.
  VRP::CZmqContext zmq;
  VRP::CZmqSocket caller(zmq.get(), ZMQ_DEALER);
  caller.SetOption(ZMQ_LINGER, 0);
  caller.Connect(Local().c_str());
  VRP::Message info = HubRequest(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  info.mutable_context_info_request()->set_context_name("net2");
  VRP::Message marker = HubRequest(VRP::Message_Command_HELLO_REQUEST);
  marker.set_remaining_ms(100);
  for (const VRP::Message* request : {&info, &marker}) {
    ASSERT_EQ(zmq_send(caller.get(), nullptr, 0, ZMQ_SNDMORE), 0);
    VRP::Send(caller.get(), *request);
  }
  VRP::Message busy;
  VRP::RecvWithTimeout(caller.get(), busy, 20);
  ASSERT_EQ(busy.command(), VRP::Message_Command_ERROR_RESPONSE) << busy.DebugString();
  ASSERT_TRUE(busy.error_response().error_message().starts_with("busy: waiting for hub0's answer to "
                                                                "CONTEXT_START_REQUEST"))
      << busy.DebugString();

  release.Now();
  EXPECT_EQ(started, "Successfully started context processes: net2@hub0");
  VRP::Message answer;
  VRP::RecvWithTimeout(caller.get(), answer, 40);
  ASSERT_EQ(answer.command(), VRP::Message_Command_CONTEXT_INFO_RESPONSE) << answer.DebugString();
  ASSERT_EQ(answer.context_info_response().items_size(), 1);
  EXPECT_EQ(answer.context_info_response().items(0).context_name(), "net2");
  EXPECT_TRUE(WaitUntil([&] { return Exists(ContextRoot("net2") + "/config/from-config0/profile.xml"); }));
  EXPECT_EQ(CountText(HubLog(), "Exception downloading hubConfig"), 0);
  EXPECT_EQ(CountText(HubLog(), "Busy: CONTEXT_CONFIG_REQUEST"), 0);
  EXPECT_EQ(Stop("net2", "ipdrd"), "Successfully stopped context processes: net2@hub0");
}

TEST_F(HubAgentTest, ContextConfigServesEndpointsAndGuardsWrites) {
  ASSERT_EQ(Create("net1"), "Successfully created context: net1");
  const std::string run = "ipc://" + ContextRoot("net1") + "/run/";
  struct Case {
    std::string requester;
    std::vector<std::string> flush;
  };
  for (const Case& c : std::vector<Case>{{"", {run + "flush0"}},
                                         {"probe7", {run + "flush0-probe7"}},
                                         {"probe8", {run + "flush0", run + "flush1-probe8"}}}) {
    const VRP::Message reply = Config("net1", [](VRP::ContextConfigRequest&) {}, c.requester);
    ASSERT_EQ(reply.command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE) << reply.DebugString();
    const auto& r = reply.context_config_response();
    EXPECT_EQ(std::vector<std::string>(r.endpoints_flush().begin(), r.endpoints_flush().end()), c.flush)
        << c.requester;
    EXPECT_EQ(r.endpoints_query(0), run + "vrp.sock");
    ASSERT_EQ(r.endpoints_pub_size(), 2);
    EXPECT_EQ(r.endpoints_pub(1), run + "intpub");
    ASSERT_EQ(r.layers_size(), 4);
    EXPECT_EQ(r.layers(1).probe_id(), "probe3");
  }

  const VRP::Message queried = Config("net1", [](VRP::ContextConfigRequest& r) {
    r.add_get_params()->set_name("/ZYDASurgeConfig/Probes/*/ProbeID");
    r.add_get_params()->set_name("/ZYDASurgeConfig/Nothing");
  });
  ASSERT_EQ(queried.context_config_response().param_values_size(), 2);
  EXPECT_EQ(queried.context_config_response().param_values(0).value(), "probe0,probe3,probe7,probe8");
  EXPECT_EQ(queried.context_config_response().param_values(1).value(), "");

  const auto set = [&](const std::string& key, const std::string& value) {
    const VRP::Message reply = Config("net1", [&](VRP::ContextConfigRequest& r) {
      VRP::NameValue* p = r.add_set_params();
      p->set_name(key);
      p->set_value(value);
    });
    return reply.command() == VRP::Message_Command_ERROR_RESPONSE ? reply.error_response().error_message() : "";
  };
  const std::string before = ReadFile(ContextConfig("net1"));
  for (const char* key : {"/ZYDASurgeConfig/App/BinDirectory", "//DBRoot", "/ZYDASurgeConfig/StatsEngine/PidFile",
                          "//Server/PidFile", "/ZYDASurgeConfig/Logging/Logdir"})
    EXPECT_NE(set(key, "/tmp/elsewhere").find(" cannot be changed by a request (" + std::string(key) + ")"),
              std::string::npos);
  EXPECT_EQ(ReadFile(ContextConfig("net1")), before);
  // No spelling moves a path-valued key, though one may name another element on the file as written.
  const std::vector<std::string> keys = {
      "App/BinDirectory",           "App/DBRoot",        "App/TrafficDBRoot",        "App/ConfigDB",
      "Logging/Logdir",             "Logging/FlusherLogfile", "Logging/VrpLogfile",  "Server/ZmqConnection",
      "Server/PidFile",             "StatsEngine/PidFile",    "StatsEngine/ExtPublisherConnection",
      "StatsEngine/IntPublisherConnection", "StatsEngine/Flushers/Flusher/Connection"};
  const auto values = [&]() {
    std::vector<std::string> texts;
    for (const std::string& key : keys)
      texts.push_back(veltor::utils::config::GetString(ContextConfig("net1"), ("/ZYDASurgeConfig/" + key).c_str(), "(missing)"));
    return texts;
  };
  const std::vector<std::string> paths = values();
  for (const std::string& path : paths) ASSERT_NE(path, "(missing)");
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    for (const std::string& spelling : XPathSpellings(ContextConfig("net1"), "/ZYDASurgeConfig/" + key)) {
      set(spelling, domain->Dir() + "/planted");
      ASSERT_EQ(values(), paths) << spelling;
    }
  }
  EXPECT_EQ(set("/ZYDASurgeConfig/Server/NumServers", "4"), "");
  EXPECT_NE(ReadFile(ContextConfig("net1")).find("<NumServers>4</NumServers>"), std::string::npos);

  // addlayer: a probe needs its certificate among the authorized clients.
  EXPECT_EQ(set("addlayer", "probe9"), "Probe probe9 not authorized on this node. Do 'install probe' first");
  EXPECT_EQ(set("addlayer", "../hub0"), "Probe ../hub0 not authorized on this node. Do 'install probe' first");
  domain->AddNode("probe9");
  EXPECT_EQ(set("addlayer", "probe9"), "");
  EXPECT_EQ(set("addlayer", "probe9"), "Layer already exists probe9 on the specified hub node");
  const VRP::Message layers = Config("net1", [](VRP::ContextConfigRequest&) {});
  ASSERT_EQ(layers.context_config_response().layers_size(), 5);
  EXPECT_EQ(layers.context_config_response().layers(4).layer(), 7);

  // A pushed database must be a configuration database (the creation script's tables and columns, further
  // ones allowed); it replaces the old one whole.
  const std::string db = ContextRoot("net1") + "/config/VELTORCONFIG.SQDB";
  const std::string made = domain->Dir() + "/made.sqdb";
  const std::string script = std::string(VELTOR_SOURCE_DIR) + "/cplane/config/sql/crdb.sql3";
  CommandOutput("sqlite3 -bail " + made + " '.read " + script + "' 'CREATE TABLE t(a); INSERT INTO t VALUES (42);'");
  const auto push = [&](const std::string& bytes) {
    return Config("net1", [&](VRP::ContextConfigRequest& r) { r.set_config_payload(bytes); });
  };
  ASSERT_EQ(push(ReadFile(made)).command(), VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  EXPECT_EQ(CommandOutput("sqlite3 " + db + " 'PRAGMA quick_check; SELECT a FROM t;'"), "ok\n42\n");
  const std::string kept = ReadFile(db);
  const auto unfit = [&](const std::string& sql) {
    const std::string file = domain->Dir() + "/unfit.sqdb";
    CommandOutput("rm -f " + file + "; cp " + made + " " + file + "; sqlite3 -bail " + file + " '" + sql + "'");
    return ReadFile(file);
  };
  const std::string empty = domain->Dir() + "/empty.sqdb";
  CommandOutput("sqlite3 " + empty + " 'CREATE TABLE x(a); DROP TABLE x;'");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"not a database, just text", "is not a valid SQLite database"},
      {"", "is not a valid SQLite database"},
      {ReadFile(empty), "is not a configuration database (no table VELTOR_DB_VERSION)"},
      {unfit("DROP TABLE VELTOR_PLUGINS;"), "is not a configuration database (no table VELTOR_PLUGINS)"},
      {unfit("DROP TABLE VELTOR_PROTOCOLS; CREATE TABLE VELTOR_PROTOCOLS (id INTEGER PRIMARY KEY, Label);"),
       "is not a configuration database (table VELTOR_PROTOCOLS has no column GUID)"},
  };
  for (const auto& [bytes, text] : refusals) {
    SCOPED_TRACE(text);
    const VRP::Message refused = push(bytes);
    EXPECT_EQ(refused.error_response().error_message(), "ContextConfigRequest: config_db " + text);
    EXPECT_EQ(ReadFile(db), kept);
  }
  EXPECT_FALSE(Exists(db + ".incoming"));

  VRP::Message blob = Config("net1", [](VRP::ContextConfigRequest& r) { r.mutable_fetch_blob()->set_name(".."); });
  EXPECT_EQ(blob.error_response().error_message(), "ContextConfigRequest: persist blob not found");
}

TEST_F(HubAgentTest, InfoLogAndCertificates) {
  ASSERT_EQ(Create("net1"), "Successfully created context: net1");
  ASSERT_EQ(Create("net2"), "Successfully created context: net2");
  // A damaged context is reported in its own item; the others are still listed.
  WriteFile(ContextConfig("net2"), "<ZYDASurgeConfig><App/></ZYDASurgeConfig>");
  const std::string traffic = ContextRoot("net1") + "/traffic";
  CommandOutput("mkdir -p " + traffic + " && sqlite3 " + traffic +
                "/METASLICE.SQDB 'CREATE TABLE SLICES(id, name, status, operinstance, FIRST_FLUSH_TS, LAST_FLUSH_TS,"
                " FIRST_DATA_TS, LAST_DATA_TS); INSERT INTO SLICES VALUES (1, \"s1\", \"oper\", 0, 100, 200, 70, 200),"
                " (2, \"s2\", \"oper\", 0, 150, 900, NULL, 950);'");
  // The flushes the flush daemon left said as not stored, one line per probe and instance, escaped; nothing
  // else at those names is read (a FIFO, a file too long to be one).
  const std::string states = ContextRoot("net1") + "/run/backend_states";
  CommandOutput("mkdir -p " + states + "/0 " + states + "/1 && mkfifo " + states + "/0/flush-fifo.lost");
  const std::string lost0 = "probe probe0, engine 0: the engine flush stamped 900 (...), was not stored whole";
  WriteFile(states + "/0/flush-probe0.lost", lost0 + "\n");
  WriteFile(states + "/1/flush-probe2.lost", "probe probe2\x1b[2J, engine 1: not stored\n");
  WriteFile(states + "/1/flush-probe3.lost", std::string(5000, 'x'));
  VRP::Message info = HubRequest(VRP::Message_Command_CONTEXT_INFO_REQUEST);
  info.mutable_context_info_request()->set_context_name("all");
  const VRP::Message reply = Send(info);
  ASSERT_EQ(reply.command(), VRP::Message_Command_CONTEXT_INFO_RESPONSE) << reply.DebugString();
  std::map<std::string, VRP::ContextInfoResponse::Item> items;
  for (const auto& item : reply.context_info_response().items()) items[item.context_name()] = item;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items["net1"].initialized());
  EXPECT_FALSE(items["net1"].running());
  // The span of the slices' records: a flow of s1 before its first flush, a topper of s2 stamped after its last.
  EXPECT_EQ(items["net1"].data_window().from().tv_sec(), 70);
  EXPECT_EQ(items["net1"].data_window().to().tv_sec(), 950);
  ASSERT_EQ(items["net1"].lost_flushes_size(), 2) << items["net1"].DebugString();
  EXPECT_EQ(items["net1"].lost_flushes(0), lost0);
  EXPECT_EQ(items["net1"].lost_flushes(1), "probe probe2\\x1b[2J, engine 1: not stored");
  EXPECT_EQ(items["net2"].lost_flushes_size(), 0);
  EXPECT_EQ(items["net2"].error_text().rfind("Node not found: ", 0), 0u) << items["net2"].DebugString();
  info.mutable_context_info_request()->set_context_name("net2");
  EXPECT_EQ(Send(info).context_info_response().items_size(), 1);

  // Log tail of the agent's own log: the filter, the line limit, and only the new lines on the next poll.
  VRP::Message log = HubRequest(VRP::Message_Command_LOG_REQUEST);
  log.mutable_log_request()->set_context_name("domain");
  log.mutable_log_request()->set_log_type("cp");
  log.mutable_log_request()->set_filter("Successfully created context");
  log.mutable_log_request()->set_max_lines(10);
  ASSERT_TRUE(WaitForText(HubLog(), "Rcv CONTEXT_INFO_REQUEST"));
  VRP::Message tail = Send(log);
  ASSERT_EQ(tail.command(), VRP::Message_Command_LOG_RESPONSE) << tail.DebugString();
  EXPECT_EQ(tail.log_response().log_file(), HubLog());
  log.mutable_log_request()->set_filter("Rcv CONTEXT_");
  log.mutable_log_request()->set_max_lines(2);
  tail = Send(log);
  ASSERT_EQ(tail.log_response().lines_size(), 2);
  EXPECT_NE(tail.log_response().lines(1).find("Rcv CONTEXT_INFO_REQUEST"), std::string::npos);
  log.mutable_log_request()->set_log_file(tail.log_response().log_file());
  log.mutable_log_request()->set_file_position(tail.log_response().file_position());
  log.mutable_log_request()->set_filter("Rcv LOG_REQUEST");
  tail = Send(log);
  ASSERT_EQ(tail.log_response().lines_size(), 1);  // this request's own line only
  log.mutable_log_request()->set_log_type("nosuchlog");
  EXPECT_EQ(Answer(log), "ERROR could not find a log file");

  // Certificates: the authorized probes and hubs, and the questions about their keys.
  domain->AddNode("probe5");
  const std::string certText = ReadFile(domain->ConfigRoot() + "/client_certs/probe5.cert");
  const size_t keyAt = certText.find('"', certText.find("public-key")) + 1;
  const std::string probeKey = certText.substr(keyAt, 40);
  VRP::Message nodes = HubRequest(VRP::Message_Command_NODE_CONFIG_REQUEST);
  nodes.mutable_node_config_request()->set_list_nodes(true);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"checkprobeauth", probeKey}, {"checkhubauth", probeKey},
           {"checkprobeauth", ""}, {"CheckProbeAuth", probeKey}}) {
    VRP::NameValue* q = nodes.mutable_node_config_request()->add_get_params();
    q->set_name(name);
    q->set_value(value);
  }
  const VRP::Message certs = Send(nodes);
  ASSERT_EQ(certs.command(), VRP::Message_Command_NODE_CONFIG_RESPONSE) << certs.DebugString();
  const auto& r = certs.node_config_response();
  ASSERT_EQ(r.hubs_size(), 1);
  EXPECT_EQ(r.hubs(0).node_id(), "hub0");
  bool listed = false;
  for (const auto& p : r.probes()) listed = listed || (p.node_id() == "probe5" && p.public_key() == probeKey);
  EXPECT_TRUE(listed) << r.DebugString();
  ASSERT_EQ(r.param_values_size(), 3);
  EXPECT_EQ(r.param_values(0).value(), "AUTHORIZED OK");
  EXPECT_EQ(r.param_values(1).value(), "NOT AUTHORIZED");
  EXPECT_EQ(r.param_values(2).name(), "checkprobeauth:");
  EXPECT_EQ(r.param_values(2).value(), "NOT AUTHORIZED");
}

TEST(HubAgentCommandLine, RefusalsAndQueries) {
  CDomainFixture domain;
  domain.AddNode("hub0", "hub1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const std::string cfg = domain.AgentConfig();
  for (const Case& c : std::vector<Case>{
           {{"--version"}, 0, "8.0.3434"},
           {{"--version", "a", "b"}, 0, "8.0.3434"},
           {{"-nodemon", cfg}, 255, "Usage : cp_hub"},
           {{"-nodemon", cfg, "hub0", "backup"}, 255, "Usage : cp_hub"},
           {{"-nodemon", "/nonexistent.xml", "hub0"}, 255, "Invalid config file /nonexistent.xml"},
           {{"-nodemon", cfg, "hub0"}, 255, "Hub ID in certificate (hub1) does not match instance (hub0)"},
       }) {
    std::vector<std::string> argv{BuiltProgram("veltor_cp_hub")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CPeerProcess p(argv);
    EXPECT_EQ(p.WaitFor(20000), c.status) << c.args.back();
    EXPECT_NE(p.output().find(c.output), std::string::npos) << p.output();
  }
}

}  // namespace
}  // namespace veltor::test
