// veltor_cp_router as a program: its command line, refused starts, the retry answer before "router0" checks
// in, and what ends it.

#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/FileUtils.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

int RunRouter(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv = {BuiltProgram("veltor_cp_router")};
  argv.insert(argv.end(), args.begin(), args.end());
  CPeerProcess process(argv);
  const int status = process.Wait();
  output = process.output();
  return status;
}

TEST(RouterCommandLine, RefusedStartsExitWith255AndSayWhy) {
  CDomainFixture domain;
  const std::string cfg = domain.RouterConfig(false);
  const std::string relative = std::filesystem::relative(cfg).string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "8.0.3434\n"},
      {{"--help"}, 0, "Usage : veltor_cp_router  [ --version ]"},
      {{}, 255, "Usage : veltor_cp_router"},
      {{"-nodemon", cfg}, 255, "Usage : veltor_cp_router"},
      {{"-nodemon", cfg, "router0", "backup"}, 255, "Usage : veltor_cp_router"},
      {{"-nodemon", cfg, "router0", "backup-ha", "more"}, 255, "Usage : veltor_cp_router"},
      {{"-nodemon", domain.Dir() + "/none.xml", "router0"}, 255, "Invalid config file " + domain.Dir() + "/none.xml"},
      {{"-x", cfg, "router0"}, 255, "Usage : veltor_cp_router"},
      {{"-demon", relative, "router0"}, 255, "Specify full pathnames with -demon : " + relative},
      {{"-nodemon", cfg, "router7"}, 255,
       "Unable to find client certificate file " + domain.ConfigRoot() + "/router7.cert"},
  };
  for (const Case& c : cases) {
    std::string output;
    const int status = RunRouter(c.args, output);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(status, c.status);
    EXPECT_NE(output.find(c.text), std::string::npos) << output;
  }

  // Without the domain certificate's secret key no router starts.
  std::filesystem::remove(domain.DomainCert() + "_secret");
  std::string output;
  EXPECT_EQ(RunRouter({"-nodemon", cfg, "router0"}, output), 255);
  EXPECT_NE(output.find("requires domain certificate and secret files. " + domain.DomainCert()), std::string::npos);
}

TEST(RouterLifecycle, ASecondRouterOnTheSameDomainIsRefused) {
  CDomainFixture domain;
  auto first = domain.StartRouter();
  const std::string pidFile = domain.Dir() + "/run/router0/run/veltor_cp_router.pid";
  const std::string pid = std::to_string(first->pid());
  // Filled once the dispatcher is bound.
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "PID " + pid + " written to file " + pidFile));
  EXPECT_EQ(FirstLogMessages(domain.RouterLog(), 4),
            (std::vector<std::string>{
                "INFO Version  : 8.0.3434",
                "INFO Control Plane Router threads starting ",
                "INFO Cmdline: " + BuiltProgram("veltor_cp_router") + " -nodemon " + domain.RouterConfig(false) +
                    " router0 ",
                "INFO Router Mode : PRIMARY ",
            }));
  std::string output;
  EXPECT_EQ(RunRouter({"-nodemon", domain.RouterConfig(false), "router0"}, output), 255);
  EXPECT_NE(output.find("veltor_cp_router: already running pidfile=" + pidFile + " \n"), std::string::npos) << output;
  EXPECT_NE(output.find("veltor_cp_router: with pid=" + pid + "\n"), std::string::npos) << output;
}

TEST(RouterLifecycle, AgentsGetTheRetryAnswerUntilRouter0ChecksIn) {
  // A router under another id: its executor's own registration never checks "router0" in.
  CDomainFixture domain;
  domain.AddRouter("routerX");
  domain.AddNode("probe0");
  auto router = domain.StartRouter(false, "routerX");
  ASSERT_TRUE(WaitForText(domain.RouterLog("routerX"), "router0 not yet checked in, sent RETRY message back routerX"));
  auto agent = domain.StartAgent("probe0");
  ASSERT_TRUE(WaitForText(domain.AgentLog("probe0"), "REGISTRATION FAILED : retry: router0 not ready yet will retry in 2secs "));
  EXPECT_EQ(CountText(domain.AgentLog("probe0"), "REGISTRATION SUCCESS"), 0);
}

TEST(RouterLifecycle, PeersConnectingBeforeTheRouterBindsAreAnswered) {
  // Back-end peers already retrying their connection when the router starts, as the router's own executor
  // does: a handshake that the authentication policy is not ready for is refused, and libzmq never retries
  // a refused connection.
  CDomainFixture domain;
  constexpr int kPeers = 8;
  VRP::CZmqContext context;
  std::vector<VRP::CZmqSocket> peers;
  for (int i = 0; i < kPeers; ++i) {
    const std::string node = "probe" + std::to_string(i);
    domain.AddNode(node);
    VRP::CZmqSocket& peer = peers.emplace_back(context.get(), ZMQ_DEALER);
    peer.SetOption(ZMQ_LINGER, 0);
    zmq_setsockopt(peer.get(), ZMQ_IDENTITY, node.data(), node.size());
    ASSERT_EQ(cplane::ApplyClientCurve(peer.get(), domain.NodeCert(node), domain.DomainCert()),
              cplane::CurveSetup::kApplied);
    peer.Connect(domain.backend.c_str());
    VRP::Message registration;
    registration.set_command(VRP::Message_Command_DOMAIN_REQUEST);
    registration.mutable_domain_request()->set_operation(VRP::REGISTER);
    registration.mutable_domain_request()->set_node_id(node);
    VRP::SendWithLabel(peer.get(), registration, {"router0"});
  }
  auto router = domain.StartRouter();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    VRP::Message reply;
    std::vector<std::string> labels;
    // A registration answer, or the retry answer while router0 has not checked in yet.
    ASSERT_NO_THROW(VRP::RecvWithTimeoutLabel(peers[i].get(), reply, labels, 20)) << ReadFile(domain.RouterLog());
    EXPECT_TRUE(reply.command() == VRP::Message_Command_DOMAIN_RESPONSE ||
                reply.command() == VRP::Message_Command_ERROR_RESPONSE);
  }
  EXPECT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"))
      << ReadFile(domain.RouterLog());
}

TEST(RouterLifecycle, ANodesConnectionsAreEachServedUnderTheirOwnIdentity) {
  // A requester that gives up on a reply opens a new connection at once, while the router may not have seen
  // the old one go: each connection of the node's certificate has an identity of its own, and both are served.
  CDomainFixture domain;
  domain.AddNode("probe0");
  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  VRP::CZmqContext context;
  const auto ping = [&](VRP::CZmqSocket& client) {
    VRP::Message request;
    request.set_command(VRP::Message_Command_DOMAIN_PING);
    VRP::SendWithLabel(client.get(), request, {"router0"});
    VRP::Message reply;
    try {
      VRP::RecvWithTimeout(client.get(), reply, 15);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return reply.ok_response().message();
  };
  std::vector<VRP::CZmqSocket> connections;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    VRP::CZmqSocket& client = connections.emplace_back(context.get(), ZMQ_REQ);
    client.SetOption(ZMQ_LINGER, 0);
    const std::string identity = cplane::ConnectionIdentity("probe0");
    zmq_setsockopt(client.get(), ZMQ_IDENTITY, identity.data(), identity.size());
    ASSERT_EQ(cplane::ApplyClientCurve(client.get(), domain.NodeCert("probe0"), domain.DomainCert()),
              cplane::CurveSetup::kApplied);
    client.Connect(domain.frontend.c_str());
    EXPECT_EQ(ping(client), "ping success");
  }
  EXPECT_EQ(ping(connections[0]), "ping success");
}

TEST(RouterLifecycle, RoutineHeartbeatsAreLoggedBelowInfoAndARegistrationAtInfo) {
  // Every node beats every few seconds: at INFO they would fill the router's log. A registration, and the
  // answer that sends an unregistered node to register again, are the node's own events and stay at INFO.
  CDomainFixture domain;
  domain.AddNode("probe0");
  domain.AddNode("probe1");
  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  VRP::CZmqContext context;
  const auto peer = [&](const std::string& node) {
    VRP::CZmqSocket socket(context.get(), ZMQ_DEALER);
    socket.SetOption(ZMQ_LINGER, 0);
    zmq_setsockopt(socket.get(), ZMQ_IDENTITY, node.data(), node.size());
    EXPECT_EQ(cplane::ApplyClientCurve(socket.get(), domain.NodeCert(node), domain.DomainCert()),
              cplane::CurveSetup::kApplied);
    socket.Connect(domain.backend.c_str());
    return socket;
  };
  const auto ask = [&](VRP::CZmqSocket& socket, const std::string& node, VRP::DomainOperation operation) {
    VRP::Message request;
    request.set_command(VRP::Message_Command_DOMAIN_REQUEST);
    request.mutable_domain_request()->set_operation(operation);
    request.mutable_domain_request()->set_node_id(node);
    VRP::SendWithLabel(socket.get(), request, {"router0"});
    VRP::Message reply;
    std::vector<std::string> labels;
    VRP::RecvWithTimeoutLabel(socket.get(), reply, labels, 20);
    return reply.domain_response();
  };
  VRP::CZmqSocket registered = peer("probe0");
  ASSERT_EQ(ask(registered, "probe0", VRP::REGISTER).operation(), VRP::REGISTER);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(registered, "probe0", VRP::HEARTBEAT).need_reconnect());
  VRP::CZmqSocket stranger = peer("probe1");
  EXPECT_TRUE(ask(stranger, "probe1", VRP::HEARTBEAT).need_reconnect());

  const std::vector<std::string> lines = LogMessages(ReadFile(domain.RouterLog()));
  const auto count = [&](const std::string& level, const std::string& piece) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(level + " ", 0) == 0 && l.find(piece) != std::string::npos;
    });
  };
  EXPECT_EQ(count("INFO", "DOMAIN:REGISTER  adding sid=probe0"), 1);
  EXPECT_EQ(count("INFO", "routing DOMAIN REQUEST REGISTER"), 2) << ReadFile(domain.RouterLog());  // router0's own too
  // Each heartbeat: the dispatcher's lines on the way in and out, the executor's on receipt.
  EXPECT_EQ(count("DEBUG", "routing DOMAIN REQUEST HEARTBEAT"), 4);  // probe1's among them
  EXPECT_EQ(count("DEBUG", "routing DOMAIN RESPONSE HEARTBEAT"), 3);
  EXPECT_EQ(count("DEBUG", "Message DOMAIN_REQUEST from  probe0"), 3);
  EXPECT_EQ(count("INFO", "Message DOMAIN_REQUEST from  probe0"), 1);  // its registration
  // The unregistered node's heartbeat on the way in is routine; what comes back starts its return.
  EXPECT_EQ(count("INFO", "Message DOMAIN_REQUEST from  probe1"), 1);
  EXPECT_EQ(count("INFO", "routing DOMAIN RESPONSE HEARTBEAT"), 1);
  for (const std::string& l : lines) {
    if (l.find("HEARTBEAT") != std::string::npos && l.find("RESPONSE") == std::string::npos) {
      EXPECT_EQ(l.rfind("DEBUG ", 0), 0u) << l;
    }
  }
}

TEST(RouterLifecycle, TheRouterExitsWithAFailureWhenItsDispatcherEnds) {
  DomainOptions options;
  options.tcp = true;
  CDomainFixture domain(options);
  // The back end's port is taken: the dispatcher cannot bind and ends.
  VRP::CZmqContext context;
  VRP::CZmqSocket squatter(context.get(), ZMQ_ROUTER);
  squatter.SetOption(ZMQ_LINGER, 0);
  squatter.Bind(domain.backend.c_str());
  auto router = domain.StartRouter();
  EXPECT_EQ(router->Wait(), 1);
  EXPECT_TRUE(WaitForText(domain.RouterLog(), "failed backend zmq_bind at " + domain.backend));
  EXPECT_TRUE(WaitForText(domain.RouterLog(), "dispatcher ended, router exiting"));

  // Detached, the same failure is its starter's to see.
  CPeerProcess launcher({BuiltProgram("veltor_cp_router"), "-demon", domain.RouterConfig(false), "router0"});
  EXPECT_EQ(launcher.Wait(), 1);
  EXPECT_NE(launcher.output().find("veltor_cp_router: the dispatcher could not bind " + domain.frontend + " and " +
                                   domain.backend),
            std::string::npos)
      << launcher.output();
}

// The PID file is made before the router detaches, in place of whatever link stood at its name; one that
// cannot be made ends the start with the reason.
TEST(RouterLifecycle, ThePidFileReplacesALinkAndOneThatCannotBeMadeEndsTheStart) {
  CDomainFixture domain;
  const std::string pidFile = domain.Dir() + "/run/router0/run/veltor_cp_router.pid";
  std::filesystem::create_directories(domain.Dir() + "/run/router0/run");
  std::filesystem::create_directory(pidFile);
  std::string output;
  EXPECT_EQ(RunRouter({"-demon", domain.RouterConfig(false), "router0"}, output), 255);
  EXPECT_NE(output.find("veltor_cp_router: Unable to open PID file  " + pidFile + " e=Is a directory"),
            std::string::npos)
      << output;

  std::filesystem::remove(pidFile);
  WriteFile(domain.Dir() + "/victim", "kept");
  std::filesystem::create_symlink(domain.Dir() + "/victim", pidFile);
  CPeerProcess launcher({BuiltProgram("veltor_cp_router"), "-demon", domain.RouterConfig(false), "router0"});
  ASSERT_EQ(launcher.Wait(), 0) << launcher.output();
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(pidFile)));
  EXPECT_EQ(ReadFile(domain.Dir() + "/victim"), "kept");
  // Its starter ends once it serves: by then the file names it.
  const pid_t daemon = SignalFromPidFile(pidFile, SIGTERM, domain.RouterConfig(false));
  EXPECT_GT(daemon, 0) << ReadFile(pidFile);
  const auto ended = [&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(daemon) + "/stat");
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended()) << "the daemon did not end on SIGTERM";
}

TEST(RouterLifecycle, ADaemonRouterSurvivesSignalsThatInterruptItsPoll) {
  CDomainFixture domain;
  domain.AddNode("probe0");
  auto launcher = CPeerProcess({BuiltProgram("veltor_cp_router"), "-demon", domain.RouterConfig(false), "router0"});
  EXPECT_EQ(launcher.Wait(), 0);  // the first process returns once the daemon is detached
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  const std::string pidFile = domain.Dir() + "/run/router0/run/veltor_cp_router.pid";
  const pid_t pid = static_cast<pid_t>(MiscUtils::File2Int(pidFile));
  ASSERT_GT(pid, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(pid, SIGHUP), 0);

  VRP::CZmqContext context;
  VRP::CZmqSocket client(context.get(), ZMQ_REQ);
  client.SetOption(ZMQ_LINGER, 0);
  zmq_setsockopt(client.get(), ZMQ_IDENTITY, "probe0", 6);
  ASSERT_EQ(cplane::ApplyClientCurve(client.get(), domain.NodeCert("probe0"), domain.DomainCert()),
            cplane::CurveSetup::kApplied);
  client.Connect(domain.frontend.c_str());
  VRP::Message ping;
  ping.set_command(VRP::Message_Command_DOMAIN_PING);
  VRP::SendWithLabel(client.get(), ping, {"router0"});
  VRP::Message reply;
  VRP::RecvWithTimeout(client.get(), reply, 10);
  EXPECT_EQ(reply.ok_response().message(), "ping success");
  EXPECT_EQ(CountText(domain.RouterLog(), "QUITTING!"), 0);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kill(pid, 0), 0) << "the daemon did not end on SIGTERM";
}

}  // namespace
}  // namespace veltor::test
