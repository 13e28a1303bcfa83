// The configuration and hub agents after a high-availability switch: each starts itself again in the other
// mode and registers with the other router pair, from a configuration whose path holds a blank.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

// Gives the effective account as "user.group" for the agents' User setting; an id without a
// database entry becomes "root".
std::string OwnUser() {
  const passwd* pw = getpwuid(geteuid());
  const group* gr = getgrgid(getegid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

// config is the path of the configuration file, local the endpoint that requests go to. An empty
// log means Start has yet to find it.
struct Agent {
  std::string node, program, config, log, local, pidFile;
};

class HaRestartTest : public ::testing::Test {
 protected:
  HaRestartTest() : domain([] {
    DomainOptions options;
    options.backupPair = true;
    return options;
  }()) {}

  void SetUp() override {
    domain.AddNode("config0");
    domain.AddNode("haconfig0", "config0");
    domain.AddNode("hub0");
    const std::string dir = domain.Dir() + "/conf dir";
    fs::create_directories(dir);
    std::string text = MiscUtils::File2String(domain.AgentConfig().c_str());
    // Each length is that of the tag replaced: 6 for "<Node>", 18 for "</ZYDASurgeConfig>". A tag
    // that is not found makes replace throw std::out_of_range and ends SetUp.
    text.replace(text.find("<Node>"), 6, "<Node><User>" + OwnUser() + "</User>");
    text.replace(text.rfind("</ZYDASurgeConfig>"), 18,
                 "  <ConfigDB><RootDir>" + domain.Dir() + "/store</RootDir><DataDir>" +
                     veltor::domain::config::CreationScriptDir() + "</DataDir></ConfigDB>\n</ZYDASurgeConfig>\n");
    const std::string local = domain.RequestEndpoint("x");
    config = {"config0", "veltor_cp_config", dir + "/config agent.xml", "", local.substr(0, local.size() - 2) + ".config0",
              domain.Dir() + "/run/config0/run/veltor_cp_config.pid"};
    WriteFile(config.config, text);
    const std::string d = domain.Dir();
    hub = {"hub0", "veltor_cp_hub", dir + "/cp hub.xml", d + "/log/hub0/cphub-001.log", "ipc://" + d + "/sock/hq.hub0",
           d + "/run/hub0/run/veltor_cp_hub.pid"};
    WriteFile(hub.config,
              "<ZYDASurgeConfig>\n<Node><User>" + OwnUser() + "</User><HeartbeatSecs>1</HeartbeatSecs>"
              "<HeartbeatRetries>2</HeartbeatRetries><DomainRoot>" + d + "/run</DomainRoot><ConfigRoot>" +
              domain.ConfigRoot() + "</ConfigRoot><BinDir>" + std::string(VELTOR_BIN_DIR) + "</BinDir><DataDir>" + d +
              "/data</DataDir></Node>\n<Logging><Logdir>" + d + "/log</Logdir><Logfile>cphub-???.log</Logfile><Loglevel>DBG</Loglevel>"
              "</Logging>\n<Domain><LocalReq>ipc://" + d + "/sock/hq</LocalReq><LocalRep>ipc://" + d +
              "/sock/hr</LocalRep></Domain>\n</ZYDASurgeConfig>\n");
    // Both router pairs must be up before an agent starts, as each switch makes it register with
    // the other one. A failed assertion here skips the test body, but TearDown still runs.
    router = domain.StartRouter();
    ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
    backupRouter = domain.StartRouter(true);
    ASSERT_TRUE(WaitForText(domain.RouterLog("router0", true), "Successfully registered this command responder"));
  }

  void TearDown() override {
    // Restarted agents are no children of the test.
    for (const Agent* a : {&config, &hub}) {
      // Each test starts one agent, yet both pid files are tried; 0 means there is no process to
      // wait for.
      const pid_t pid = veltor::test::SignalFromPidFile(a->pidFile, SIGTERM, a->config);
      if (pid == 0) continue;
      // waitpid works only on children, so the end is seen by the /proc entry going away, for at
      // most 20 seconds per agent.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The agent as first started; held by the fixture, since its output stays open in the agent it restarts
  // until TearDown stops that one.
  void Start(Agent& a) {
    first = std::make_unique<CPeerProcess>(
        std::vector<std::string>{BuiltProgram(a.program), "-nodemon", a.config, a.node});
    const std::string logDir = domain.Dir() + "/log/" + a.node;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The configuration agent's log name is not known beforehand, so a ".log" file that turns up
    // in the node's log directory is taken. The hub's log is already set and skips the loop.
    while (a.log.empty() && std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(logDir))
        for (const auto& e : fs::directory_iterator(logDir))
          if (e.path().extension() == ".log") a.log = e.path();
      if (a.log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Registered(a, 1)) << first->output();
  }

  // Whether the agent's log comes to hold `count` registrations.
  static bool Registered(const Agent& a, int count) {
    // The count is a running total over restarts, expected in one log: 1 after the first start, 2
    // on the backup pair, 3 back on the primary. An empty path gives false after 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (a.log.empty() || CountText(a.log, "REGISTRATION SUCCESS") < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static VRP::Message To(const Agent& a, VRP::Message msg) {
    msg.set_destination_node(a.node);
    return Exchange(a.local, msg, 30);
  }
  static VRP::Message Switch(const Agent& a, VRP::HAControlRequest_HAOperation operation) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_HA_CONTROL_REQUEST);
    msg.mutable_ha_control_request()->set_operation(operation);
    return To(a, msg);
  }
  static bool Primary(const Agent& a) {
    VRP::Message hello;
    hello.set_command(VRP::Message_Command_HELLO_REQUEST);
    const VRP::Message reply = To(a, hello);
    // A wrong reply is recorded as a failure but does not stop the test here; is_primary then
    // reads as false, the protobuf default, unless the reply carries it.
    EXPECT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE) << reply.ShortDebugString();
    return reply.hello_response().is_primary();
  }

  // Both ways, each answered before the agent goes, then served by the agent in its new mode; each going
  // logs `exitLine`, then the command line of the agent it starts.
  void SwitchBackAndForth(const Agent& a, const std::string& exitLine) {
    SCOPED_TRACE(a.node);
    EXPECT_TRUE(Primary(a));
    const VRP::Message toBackup = Switch(a, VRP::HAControlRequest_HAOperation_HA_SWITCH_BACKUP);
    ASSERT_EQ(toBackup.command(), VRP::Message_Command_OK_RESPONSE) << toBackup.ShortDebugString();
    EXPECT_EQ(toBackup.ha_control_response().message(), "exiting and reconnecting to BACKUP domain");
    // The next hello must wait for the second registration, or it could reach the agent that is on
    // its way out.
    ASSERT_TRUE(Registered(a, 2)) << MiscUtils::File2String(a.log.c_str());
    EXPECT_FALSE(Primary(a));
    const VRP::Message toPrimary = Switch(a, VRP::HAControlRequest_HAOperation_HA_SWITCH_PRIMARY);
    EXPECT_EQ(toPrimary.ha_control_response().message(), "exiting and reconnecting to PRIMARY domain");
    ASSERT_TRUE(Registered(a, 3)) << MiscUtils::File2String(a.log.c_str());
    EXPECT_TRUE(Primary(a));
    const std::string log = MiscUtils::File2String(a.log.c_str());
    const std::string spawn = "HA-SWITCH : Spawning new HA domain process with cmd line " + BuiltProgram(a.program) +
                              " -nodemon " + a.config + " " + a.node + " ";
    size_t at = 0;
    // Since at moves past each match, the four lines must stand in this order, and the second
    // exitLine must come after the first spawn. Going to backup adds "backup-ha "; going back adds
    // nothing, which the escape character straight after the node's blank shows.
    for (const std::string& line : {exitLine, spawn + "backup-ha ", exitLine, spawn + "\x1b"}) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      at += line.size();
    }
  }

  CDomainFixture domain;
  std::unique_ptr<CPeerProcess> router, backupRouter, first;
  Agent config, hub;
};

TEST_F(HaRestartTest, TheConfigurationAgentRestartsInTheOtherMode) {
  Start(config);
  // A fatal assertion inside Start returns only from Start, so the test has to stop itself before
  // it sends requests to an agent that is not up.
  ASSERT_FALSE(HasFatalFailure());
  SwitchBackAndForth(config, "HA-SWITCH : Exiting primary domain process and respawning connection to HA domain ");
}

TEST_F(HaRestartTest, TheHubAgentRestartsInTheOtherModeAndRunsOnce) {
  Start(hub);
  ASSERT_FALSE(HasFatalFailure());
  // Uses the same configuration and node while the first agent runs, so it must find the pid file
  // taken. It comes before the switches, which replace the running process.
  CPeerProcess second({BuiltProgram(hub.program), "-nodemon", hub.config, hub.node});
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.output().find("already running pidfile=" + hub.pidFile), std::string::npos) << second.output();
  SwitchBackAndForth(hub, "HA-SWITCH : Exiting primary domain process ");
}

}  // namespace
}  // namespace veltor::test
