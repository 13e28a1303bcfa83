// The router's node registry with the configuration, hub and probe agents as built: a node whose connection
// goes leaves GETNODES and is listed again once it registers, one that stops answering leaves it with its
// connection, and a restarted node registers at once while another admitted key squats its name on the back
// end.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/FileUtils.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

std::string OwnUser() {
  const passwd* pw = getpwuid(geteuid());
  const group* gr = getgrgid(getegid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

struct Agent {
  std::string node, program, config;
  std::unique_ptr<CPeerProcess> process;
};

// Every log file the agent wrote under its log directory, as one text (a restart may open another file).
std::string AgentLogs(const std::string& logDir) {
  std::string text;
  if (fs::exists(logDir))
    for (const auto& entry : fs::directory_iterator(logDir))
      if (entry.is_regular_file()) text += MiscUtils::File2String(entry.path().c_str());
  return text;
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

class DomainRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* node : {"config0", "hub0", "probe0", "shell0"}) domain.AddNode(node);
    const std::string d = domain.Dir();
    std::string text = MiscUtils::File2String(domain.AgentConfig().c_str());
    text.replace(text.find("<Node>"), 6, "<Node><User>" + OwnUser() + "</User>");
    text.replace(text.rfind("</ZYDASurgeConfig>"), 18,
                 "  <ConfigDB><RootDir>" + d + "/store</RootDir><DataDir>" +
                     veltor::domain::config::CreationScriptDir() + "</DataDir></ConfigDB>\n</ZYDASurgeConfig>\n");
    WriteFile(d + "/agent.xml", text);
    WriteFile(d + "/hub.xml",
              "<ZYDASurgeConfig>\n<Node><User>" + OwnUser() + "</User><HeartbeatSecs>1</HeartbeatSecs>"
              "<HeartbeatRetries>2</HeartbeatRetries><DomainRoot>" + d + "/run</DomainRoot><ConfigRoot>" +
              domain.ConfigRoot() + "</ConfigRoot><BinDir>" + std::string(VELTOR_BIN_DIR) + "</BinDir><DataDir>" + d +
              "/data</DataDir></Node>\n<Logging><Logdir>" + d + "/log</Logdir><Logfile>cphub-???.log</Logfile>"
              "<Loglevel>DBG</Loglevel></Logging>\n<Domain><LocalReq>ipc://" + d + "/sock/hq</LocalReq><LocalRep>ipc://" +
              d + "/sock/hr</LocalRep></Domain>\n</ZYDASurgeConfig>\n");
    agents.push_back(Agent{"config0", "veltor_cp_config", d + "/agent.xml", nullptr});
    agents.push_back(Agent{"hub0", "veltor_cp_hub", d + "/hub.xml", nullptr});
    agents.push_back(Agent{"probe0", "veltor_cp_probe", d + "/agent.xml", nullptr});
    router = domain.StartRouter();
    ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
    for (Agent& a : agents) ASSERT_NO_FATAL_FAILURE(Start(a));
  }

  void TearDown() override {
    for (Agent& a : agents)
      if (a.process) kill(a.process->pid(), SIGCONT);
  }

  int Registrations(const std::string& node) {
    return CountText(domain.RouterLog(), "DOMAIN:REGISTER  adding sid=" + node + " ");
  }

  // Starts the agent and waits for the router to have its registration.
  void Start(Agent& a) {
    const int before = Registrations(a.node);
    // A group of its own, since one test stops it.
    a.process = std::make_unique<CPeerProcess>(
        std::vector<std::string>{BuiltProgram(a.program), "-nodemon", a.config, a.node}, "", true);
    ASSERT_TRUE(WaitUntil([&] { return Registrations(a.node) > before; })) << a.node << ": " << a.process->output();
  }

  static bool WaitUntil(const std::function<bool()>& done, int seconds = 40) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // A front-end client of this test under shell0's key, as a command shell is.
  VRP::CZmqSocket Shell(int type, const std::string& endpoint) {
    VRP::CZmqSocket socket(context.get(), type);
    socket.SetOption(ZMQ_LINGER, 0);
    const std::string identity = cplane::ConnectionIdentity("shell0");
    zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
    EXPECT_EQ(cplane::ApplyClientCurve(socket.get(), domain.NodeCert("shell0"), domain.DomainCert()),
              cplane::CurveSetup::kApplied);
    socket.Connect(endpoint.c_str());
    return socket;
  }

  VRP::Message Ask(const std::string& node, const VRP::Message& request) {
    VRP::CZmqSocket shell = Shell(ZMQ_REQ, domain.frontend);
    VRP::SendWithLabel(shell.get(), request, {node});
    VRP::Message reply;
    VRP::RecvWithTimeout(shell.get(), reply, 15);
    return reply;
  }

  // The routing ids GETNODES lists.
  std::set<std::string> Listed() {
    VRP::Message request;
    request.set_command(VRP::Message_Command_DOMAIN_REQUEST);
    request.mutable_domain_request()->set_operation(VRP::GETNODES);
    const VRP::Message reply = Ask("router0", request);
    EXPECT_EQ(reply.command(), VRP::Message_Command_DOMAIN_RESPONSE) << reply.DebugString();
    std::set<std::string> nodes;
    for (const auto& node : reply.domain_response().nodes()) nodes.insert(node.routing_id());
    return nodes;
  }

  std::set<std::string> Without(const std::string& node) {
    std::set<std::string> all = {"config0", "hub0", "probe0", "router0"};
    all.erase(node);
    return all;
  }

  CDomainFixture domain;
  std::unique_ptr<CPeerProcess> router;
  std::vector<Agent> agents;
  VRP::CZmqContext context;
};

TEST_F(DomainRegistryTest, AKilledNodeLeavesTheListAndIsListedAgainWhenItRegisters) {
  EXPECT_EQ(Listed(), Without(""));
  for (Agent& a : agents) {
    SCOPED_TRACE(a.node);
    a.process->Signal(SIGKILL);
    a.process->Wait();
    ASSERT_TRUE(WaitForText(domain.RouterLog(), "Backend connection of '" + a.node + "' closed"));
    EXPECT_EQ(Listed(), Without(a.node));
    ASSERT_NO_FATAL_FAILURE(Start(a));
    EXPECT_EQ(Listed(), Without(""));
  }
  EXPECT_EQ(CountText(domain.RouterLog(), "left, its connection closed"), 3);
}

TEST_F(DomainRegistryTest, ANodeThatStopsAnsweringLeavesTheListUntilItRegistersAgain) {
  Agent& hub = agents[1];
  ASSERT_TRUE(hub.process->Stop());
  // The connection's own heartbeat finds it silent and closes it.
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Backend connection of 'hub0' closed", 60));
  EXPECT_EQ(Listed(), Without("hub0"));
  const int before = Registrations("hub0");
  hub.process->Signal(SIGCONT);
  // The router no longer knows it: its next heartbeat is told to register again.
  ASSERT_TRUE(WaitUntil([&] { return Registrations("hub0") > before; }));
  EXPECT_EQ(Listed(), Without(""));
}

TEST_F(DomainRegistryTest, ARestartedNodeRegistersAtOnceWhileAnotherKeySquatsItsName) {
  Agent& hub = agents[1];
  hub.process->Signal(SIGKILL);
  hub.process->Wait();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Backend connection of 'hub0' closed"));
  // shell0's key connects under the dead node's name on the back end again and again, each connection kept
  // open until the router closes it, and asks to register as hub0.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, otherAnswers{0};
  std::thread squatter([&] {
    std::deque<VRP::CZmqSocket> held;
    VRP::Message registration;
    registration.set_command(VRP::Message_Command_DOMAIN_REQUEST);
    registration.mutable_domain_request()->set_operation(VRP::REGISTER);
    registration.mutable_domain_request()->set_node_id("hub0");
    registration.mutable_domain_request()->set_node_type(VRP::HUB);
    while (!stop) {
      VRP::CZmqSocket socket(context.get(), ZMQ_DEALER);
      socket.SetOption(ZMQ_LINGER, 0);
      zmq_setsockopt(socket.get(), ZMQ_IDENTITY, "hub0", 4);
      cplane::ApplyClientCurve(socket.get(), domain.NodeCert("shell0"), domain.DomainCert());
      socket.Connect(domain.backend.c_str());
      VRP::SendWithLabel(socket.get(), registration, {"router0"});
      zmq_pollitem_t item = {socket.get(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 300) > 0) {
        VRP::Message reply;
        std::vector<std::string> labels;
        VRP::RecvWithLabel(socket.get(), reply, labels);
        const bool refusal = reply.command() == VRP::Message_Command_ERROR_RESPONSE &&
                             reply.error_response().error_message() ==
                                 "refused: identity 'hub0' does not match certificate node-id 'shell0'";
        ++(refusal ? refused : otherAnswers);
      }
      held.push_back(std::move(socket));
      if (held.size() > 8) held.pop_front();
    }
  });
  const bool squatting = WaitUntil([&] { return refused >= 3; });
  const int before = Registrations("hub0");
  if (squatting) Start(hub);
  const int refusedWhileRestarting = refused;
  stop = true;
  squatter.join();
  ASSERT_TRUE(squatting);
  EXPECT_GT(Registrations("hub0"), before);
  // Its first registration was answered: none waited out the one second the agent gives it.
  const std::string hubLogs = AgentLogs(domain.Dir() + "/log/hub0");
  EXPECT_EQ(Count(hubLogs, "Registration not answered"), 0) << hubLogs;
  // Every squatter message the router read was refused, and logged.
  EXPECT_EQ(otherAnswers, 0);
  EXPECT_GE(CountText(domain.RouterLog(), "identity 'hub0' does not match certificate node-id 'shell0'"),
            refusedWhileRestarting);
  // Requests for hub0 reach the node itself.
  VRP::Message hello;
  hello.set_command(VRP::Message_Command_HELLO_REQUEST);
  hello.set_destination_node("hub0");
  EXPECT_EQ(Ask("hub0", hello).hello_response().greeting(), "hello from hub0, ready to serve");
  EXPECT_EQ(Listed(), Without(""));
}

}  // namespace
}  // namespace veltor::test
