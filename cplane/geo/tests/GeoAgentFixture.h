#pragma once
// The built geo agent registered with the built router in a scratch domain. The geo server is a stand-in
// the fixture writes into the node's bin directory: it records its arguments, detaches as the server does,
// writes its PID file and runs until the fixture ends it. Requests go in at the agent's own requester.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

#include "common/ProcUtils.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {

namespace fs = std::filesystem;

// A missing file gives "", which callers use to mean "not written yet". Reading to the end instead
// of asking for the size also works for /proc files, whose reported size is 0, and keeps the NUL
// bytes of a cmdline.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Joins the names of the current user and group with a dot, without the newline that id prints:
// "build\n" and "staff\n" give "build.staff".
inline std::string RunAsUserGroup() {
  std::string user, group;
  veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-un"}, user);
  veltor::utils::proc::RunPopen2(std::vector<std::string>{"id", "-gn"}, group);
  return user.substr(0, user.find('\n')) + "." + group.substr(0, group.find('\n'));
}

// Waits until `done` holds, at most `seconds`.
template <typename F>
bool WaitUntil(F done, int seconds = 30) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the deadline, so it runs at least once, and a slow condition can exceed the limit by its own
  // duration.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class GeoAgentTest : public ::testing::Test {
 protected:
  // The router's geo service entry; the ipc form unless a test sets another before SetUp.
  std::string servicePort = "ipc";
  // More nodes for the domain, read once by SetUp and so filled before it runs.
  std::vector<std::string> otherNodes;

  void SetUp() override {
    DomainOptions options;
    if (!servicePort.empty())
      options.services = "<DomainService><Name>veltor-geo/geoserver</Name><Type>zmq</Type><Port>" + servicePort +
                         "</Port></DomainService>";
    // True for a port such as 5599; false for "ipc" and for the empty string, which lists no
    // service at all.
    options.tcp = servicePort != "ipc" && !servicePort.empty();
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("geo0");
    // The node geo1 gets a certificate made out to geo9, for the test of the identity check.
    domain->AddNode("geo1", "geo9");
    for (const std::string& node : otherNodes) domain->AddNode(node);
    const std::string dir = domain->Dir();
    bin = dir + "/bin";
    plugins = dir + "/data/plugins";
    fs::create_directories(bin);
    fs::create_directories(plugins);
    serverArgs = dir + "/geoserver.args";
    serverPid = dir + "/geoserver/geoserver.pid";
    stopFile = dir + "/geoserver.stop";
    // The arguments are appended before the fork, so the file holds one line per start and tests
    // can count starts. The parent exits at once, while the child takes its own session and lets
    // go of the inherited output. The PID is written without a newline, so it can go straight into
    // a /proc path. The 300 seconds bound its life if no stop file appears.
    WriteFile(bin + "/veltor_geoserver",
              "#!/usr/bin/python3\n"
              "import os, sys, time\n"
              "with open('" + serverArgs + "', 'a') as f: f.write(' '.join(sys.argv[1:]) + '\\n')\n"
              "if os.fork(): sys.exit(0)\n"
              "os.setsid()\n"
              "null = os.open('/dev/null', os.O_RDWR)\n"
              "for fd in (0, 1, 2): os.dup2(null, fd)\n"
              "os.makedirs(os.path.dirname('" + serverPid + "'), exist_ok=True)\n"
              "with open('" + serverPid + "', 'w') as f: f.write(str(os.getpid()))\n"
              "end = time.time() + 300\n"
              "while time.time() < end and not os.path.exists('" + stopFile + "'): time.sleep(0.1)\n");
    fs::permissions(bin + "/veltor_geoserver", fs::perms::owner_all);
    geoConfig = domain->ConfigRoot() + "/veltorGeoConfig.xml";
    WriteFile(geoConfig,
              "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig>\n"
              "  <GeoServer><ZmqConnection></ZmqConnection><PidFile>" + serverPid + "</PidFile><BaseDir>" + plugins +
                  "</BaseDir><ReloadSecs>60</ReloadSecs><BGPRoutesDir>" + dir + "/bgp</BGPRoutesDir></GeoServer>\n"
              "  <Logging><Logdir>" + dir +
                  "/geolog</Logdir><GeoLogfile>gs-???.log</GeoLogfile><Loglevel>INFO</Loglevel></Logging>\n"
              "  <Lookup><Cache>one</Cache><Cache>two</Cache><Cache>three</Cache></Lookup>\n"
              "</ZYDASurgeConfig>\n");
    std::string text = Slurp(domain->AgentConfig());
    // The 7 is the length of the closing tag, which the inserted text ends with again. Should the
    // tag be absent, replace throws std::out_of_range instead of writing a wrong configuration;
    // the same holds for the 9 characters of the log name below.
    text.replace(text.find("</Node>"), 7,
                 "<User>" + RunAsUserGroup() + "</User><BinDir>" + bin + "</BinDir><DataDir>" + dir +
                     "/data</DataDir><DomainRun>" + dir + "/domainrun</DomainRun></Node>");
    text.replace(text.find("agent.log"), 9, "geo-001.log");
    config = dir + "/geo.xml";
    WriteFile(config, text);
    local = "ipc://" + dir + "/sock/lq_geo0";
    router = domain->StartRouter();
    // The agent registers with this router, so tests begin only once it is ready. A failed
    // assertion here keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
  }

  void TearDown() override {
    WriteFile(stopFile, "stop");
    const std::string pid = Slurp(serverPid);
    // An empty PID means that the server was never started. A zombie counts as ended, since its
    // /proc entry stays until its parent collects it.
    if (!pid.empty()) WaitUntil([&] { return !fs::exists("/proc/" + pid + "/cmdline") || Zombie(pid); }, 20);
  }

  static bool Zombie(const std::string& pid) {
    const std::string stat = Slurp("/proc/" + pid + "/stat");
    // The state letter follows the program name, which is in parentheses and may itself hold
    // spaces or parentheses, so the last one is taken. In "42 (python3) Z 1" it is at index 11 and
    // the state at 13.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
  }

  std::string Log() const { return domain->Dir() + "/log/geo0/geo-001.log"; }

  std::unique_ptr<CPeerProcess> StartGeo(const std::string& node = "geo0") {
    return std::make_unique<CPeerProcess>(std::vector<std::string>{BuiltProgram("veltor_cp_geo"), "-nodemon", config, node});
  }
  void StartAgent() {
    agent = StartGeo();
    ASSERT_TRUE(WaitForText(Log(), "REGISTRATION SUCCESS")) << agent->output();
  }

  // Takes a copy, so setting the destination leaves the caller's message as it was, ready to be
  // changed and sent again.
  VRP::Message Send(VRP::Message msg, int seconds = 30) {
    msg.set_destination_node("geo0");
    return Exchange(local, msg, seconds);
  }

  // Stops the agent as only the node itself may: SUBSYSTEM_EXIT under the node's own key, at the router.
  void StopAgent() {
    VRP::Message exit;
    exit.set_command(VRP::Message_Command_SUBSYSTEM_EXIT);
    VRP::CZmqContext context;
    VRP::CZmqSocket client(context.get(), ZMQ_REQ);
    client.SetOption(ZMQ_LINGER, 0);
    const std::string identity = cplane::ConnectionIdentity("geo0");
    // Identity and CURVE keys apply only to connections made after they are set, so both come
    // before Connect.
    zmq_setsockopt(client.get(), ZMQ_IDENTITY, identity.data(), identity.size());
    ASSERT_EQ(cplane::ApplyClientCurve(client.get(), domain->NodeCert("geo0"), domain->DomainCert()),
              cplane::CurveSetup::kApplied);
    client.Connect(domain->frontend.c_str());
    VRP::SendWithLabel(client.get(), exit, {"geo0"});
    VRP::Message reply;
    VRP::RecvWithTimeout(client.get(), reply, 15);
    EXPECT_EQ(reply.ok_response().message(), "exiting geo0");
    // The answer arrives before the process is gone, so its end is awaited separately and has to
    // be an orderly one, with status 0.
    EXPECT_EQ(agent->WaitFor(30000), 0) << Slurp(Log());
  }

  // Reads the file with xmllint, independently of the agent's own configuration code.
  std::string Xpath(const std::string& file, const std::string& expr) {
    std::string out;
    veltor::utils::proc::RunPopen2(std::vector<std::string>{"xmllint", "--xpath", expr, file}, out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Declared before the processes and so destroyed after them: first the agent, then the router,
  // then the domain they run in.
  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, agent;
  std::string bin, plugins, config, geoConfig, local, serverArgs, serverPid, stopFile;
};

}  // namespace veltor::test
