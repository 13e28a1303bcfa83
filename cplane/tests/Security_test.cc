// Who gets through the router: only clients whose key is in client_certs, each only under the node id its
// certificate was made for; on tcp the wire shows the CURVE mechanism and no message text.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

class SecurityTest : public ::testing::Test {
 protected:
  void StartDomain(DomainOptions options = {}) {
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    domain->AddNode("probe3");
    domain->AddNode("probe9", "", /*authorized=*/false);
    domain->AddNode("config0", "probe3");  // probe3's node-id under another name
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    probe0 = domain->StartAgent("probe0");
    ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "REGISTRATION SUCCESS"));
    ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "INTERNAL REP bind success"));
  }

  // A second agent, probe1, to route to, and the certificate of "shell0", an admitted client of its own.
  void StartProbe1() {
    domain->AddNode("probe1");
    domain->AddNode("shell0");
    probe1 = domain->StartAgent("probe1");
    ASSERT_TRUE(WaitForText(domain->AgentLog("probe1"), "REGISTRATION SUCCESS"));
    ASSERT_TRUE(WaitForText(domain->AgentLog("probe1"), "INTERNAL REP bind success"));
  }

  // A socket of this test, connected as `identity` with the certificate of `certNode`.
  VRP::CZmqSocket Client(int type, const std::string& endpoint, const std::string& identity, const std::string& certNode) {
    VRP::CZmqSocket socket(context.get(), type);
    socket.SetOption(ZMQ_LINGER, 0);
    zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
    EXPECT_EQ(cplane::ApplyClientCurve(socket.get(), domain->NodeCert(certNode), domain->DomainCert()),
              cplane::CurveSetup::kApplied);
    socket.Connect(endpoint.c_str());
    return socket;
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, probe0, probe1;
  VRP::CZmqContext context;
};

TEST_F(SecurityTest, ClientsOutsideClientCertsAndImpostorsNeverGetThrough) {
  StartDomain();
  // An agent whose key the router does not hold: its registration is never answered.
  auto stranger = domain->StartAgent("probe9");
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe9"), "Registration not answered"));
  EXPECT_EQ(CountText(domain->RouterLog(), "probe9"), 0);

  // An admitted key under another node's name: refused, and the agent is told why.
  auto impostor = domain->StartAgent("config0");
  // (Its connection's identity is the node's name and a suffix of its own.)
  ASSERT_TRUE(WaitForText(domain->AgentLog("config0"), "' does not match certificate node-id 'probe3'"));
  EXPECT_GE(CountText(domain->AgentLog("config0"), "REGISTRATION FAILED : refused: identity 'config0#"), 1);
  EXPECT_TRUE(WaitForText(domain->RouterLog(), "Refused backend DOMAIN_REQUEST"));
  // So requests for "config0" reach nobody: the caller hears so at once.
  const VRP::Message reply = Exchange(domain->RequestEndpoint("probe0"), HelloTo("config0", ""));
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().error_message(), "node 'config0' is not connected");
}

TEST_F(SecurityTest, RegisterAndFrontendRequestsUnderAnotherNameAreRefused) {
  StartDomain();
  struct Case {
    int type;
    std::string endpoint;
    std::string identity;
    VRP::Message request;
    std::string text;
  };
  VRP::Message registration;
  registration.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  registration.mutable_domain_request()->set_operation(VRP::REGISTER);
  registration.mutable_domain_request()->set_node_id("config0");
  const std::vector<Case> cases = {
      // probe3's own identity on the back end, registering as config0.
      {ZMQ_DEALER, domain->backend, "probe3", registration,
       "refused: REGISTER of node id 'config0' does not match certificate node-id 'probe3'"},
      // probe3's key asking the front end as "config0", or as "router0".
      {ZMQ_REQ, domain->frontend, "config0", HelloTo("probe0", ""),
       "refused: identity 'config0' does not match certificate node-id 'probe3'"},
      {ZMQ_REQ, domain->frontend, "router0", HelloTo("probe0", ""),
       "refused: identity 'router0' does not match certificate node-id 'probe3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    VRP::CZmqSocket socket = Client(c.type, c.endpoint, c.identity, "probe3");
    if (c.type == ZMQ_DEALER)
      VRP::SendWithLabel(socket.get(), c.request, {"router0"});
    else
      VRP::SendWithLabel(socket.get(), c.request, {c.request.destination_node()});
    VRP::Message reply;
    VRP::RecvWithTimeout(socket.get(), reply, 10);
    ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
    EXPECT_EQ(reply.error_response().error_message(), c.text);
  }
  // The same key under its own name is served.
  VRP::CZmqSocket own = Client(ZMQ_REQ, domain->frontend, "probe3", "probe3");
  VRP::SendWithLabel(own.get(), HelloTo("probe0", ""), {"probe0"});
  VRP::Message reply;
  VRP::RecvWithTimeout(own.get(), reply, 10);
  EXPECT_EQ(reply.hello_response().node_id(), "probe0");
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SecurityTest, CaptureOnLoopbackShowsCurveAndNoMessageText) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  DomainOptions options;
  options.tcp = true;
  domain = std::make_unique<CDomainFixture>(options);
  const std::string pcap = domain->Dir() + "/cp.pcap";
  const std::string port1 = domain->frontend.substr(domain->frontend.rfind(':') + 1);
  const std::string port2 = domain->backend.substr(domain->backend.rfind(':') + 1);
  CPeerProcess tcpdump({"/usr/bin/tcpdump", "-i", "lo", "-U", "--immediate-mode", "-n", "-w", pcap, "tcp and host 127.0.0.1 and (port " +
                                                                                    port1 + " or port " + port2 + ")"});
  // tcpdump writes the file header once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Slurp(pcap).size() < 24 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(Slurp(pcap).size(), 24u) << "tcpdump did not start";

  domain->AddNode("probe0");
  domain->AddNode("probe1");
  router = domain->StartRouter();
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
  probe0 = domain->StartAgent("probe0");
  auto probe1 = domain->StartAgent("probe1");
  for (const char* node : {"probe0", "probe1"}) ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS"));
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "INTERNAL REP bind success"));
  const std::string marker = "plaintext-marker-4711";
  // The handler answers with its node id; the request itself carries the marker across the wire twice.
  const VRP::Message reply = Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "sleep 1 " + marker));
  ASSERT_EQ(reply.hello_response().greeting(), "hello from probe1");
  kill(tcpdump.pid(), SIGINT);
  tcpdump.Wait();

  // tshark reads the capture back: the router's conversations, their payload as hexadecimal.
  const std::string hex = CommandOutput("tshark -r " + pcap + " -T fields -e tcp.payload 2>/dev/null");
  std::string payload;
  for (size_t i = 0; i + 1 < hex.size(); ++i) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1]))) continue;
    payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ++i;
  }
  ASSERT_GT(payload.size(), 1000u) << tcpdump.output() << " pcap bytes " << Slurp(pcap).size() << " hex " << hex.substr(0, 200);
  EXPECT_NE(payload.find("CURVE"), std::string::npos);
  EXPECT_EQ(payload.find("PLAIN"), std::string::npos);
  EXPECT_EQ(payload.find(marker), std::string::npos);
  EXPECT_EQ(payload.find("hello from probe1"), std::string::npos);
  EXPECT_EQ(payload.find("Responder checking in"), std::string::npos);
}

// Whether something arrives on the socket now (nothing waits: the caller has already seen the events that
// would have sent it).
bool Pending(VRP::CZmqSocket& socket) {
  zmq_pollitem_t item = {socket.get(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, 0) > 0;
}

TEST_F(SecurityTest, AnotherKeyCannotTakeOverALiveFrontendIdentity) {
  StartDomain();
  StartProbe1();
  // probe0's connection, a request in flight while shell0's key connects under that very identity (as if it
  // had learnt it), under the node's bare name, and under no identity at all.
  VRP::CZmqSocket live = Client(ZMQ_REQ, domain->frontend, "probe0#live", "probe0");
  VRP::SendWithLabel(live.get(), HelloTo("probe1", "sleep 1500"), {"probe1"});
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Frontend VRP HELLO_REQUEST from probe0#live|probe1"));
  std::vector<VRP::CZmqSocket> squatters;
  for (const std::string identity : {"probe0#live", "probe0", ""}) {
    squatters.push_back(Client(ZMQ_REQ, domain->frontend, identity, "shell0"));
    VRP::SendWithLabel(squatters.back().get(), HelloTo("probe1", ""), {"probe1"});
  }
  VRP::Message reply;
  VRP::RecvWithTimeout(live.get(), reply, 10);
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1");
  // The squatters under the bare name and under no identity were refused; what the router cannot name it
  // prints as hexadecimal.
  VRP::RecvWithTimeout(squatters[1].get(), reply, 10);
  EXPECT_EQ(reply.error_response().error_message(),
            "refused: identity 'probe0' does not match certificate node-id 'shell0'");
  VRP::RecvWithTimeout(squatters[2].get(), reply, 10);
  const std::string text = reply.error_response().error_message();
  EXPECT_EQ(text.rfind("refused: identity '0x00", 0), 0u) << text;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << text;
  // The one under the live identity was ignored by the socket: it got nothing, not even the live reply.
  EXPECT_FALSE(Pending(squatters[0]));
  // The live connection goes on being served.
  VRP::SendWithLabel(live.get(), HelloTo("probe1", ""), {"probe1"});
  VRP::RecvWithTimeout(live.get(), reply, 10);
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1");
}

TEST_F(SecurityTest, ADeadNodeIsNotConnectedAndItsIdentityIsNotHeldByAnotherKey) {
  StartDomain();
  StartProbe1();
  const std::string local = domain->RequestEndpoint("probe0");
  ASSERT_EQ(Exchange(local, HelloTo("probe1", "")).hello_response().greeting(), "hello from probe1");
  probe1->Signal(SIGKILL);
  probe1->Wait();
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Backend connection of 'probe1' closed"));
  // The router's own answer, not the requester's time-out after its wait for the domain (another text).
  const auto notConnected = [&]() {
    const VRP::Message reply = Exchange(local, HelloTo("probe1", ""));
    return reply.error_response().error_message() == "node 'probe1' is not connected";
  };
  EXPECT_TRUE(notConnected());
  // shell0's key takes the dead node's identity on the back end: nothing is routed to it, and it is closed
  // (it never speaks as probe1), so the node comes back.
  VRP::CZmqSocket squatter = Client(ZMQ_DEALER, domain->backend, "probe1", "shell0");
  EXPECT_TRUE(notConnected());
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Closing a backend connection that did not speak under its node's certificate"));
  probe1 = domain->StartAgent("probe1");
  const std::string log = domain->AgentLog("probe1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (CountText(log, "REGISTRATION SUCCESS") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(CountText(log, "REGISTRATION SUCCESS"), 2) << ReadFile(log);
  EXPECT_EQ(Exchange(local, HelloTo("probe1", "")).hello_response().greeting(), "hello from probe1");
  EXPECT_FALSE(Pending(squatter));
}

TEST_F(SecurityTest, OnlyTheNodeItselfStopsItsAgentAndThenItEnds) {
  StartDomain();
  StartProbe1();
  VRP::Message exit;
  exit.set_command(VRP::Message_Command_SUBSYSTEM_EXIT);
  const auto send = [&](const std::string& identity, const std::string& certNode) {
    VRP::CZmqSocket client = Client(ZMQ_REQ, domain->frontend, identity, certNode);
    VRP::SendWithLabel(client.get(), exit, {"probe0"});
    VRP::Message reply;
    VRP::RecvWithTimeout(client.get(), reply, 10);
    return reply;
  };
  // From another node's key: refused, and probe0 goes on serving.
  EXPECT_EQ(send("probe3", "probe3").error_response().error_message(),
            "SUBSYSTEM_EXIT refused: only the node itself or the router may stop it");
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe1"), HelloTo("probe0", "")).hello_response().greeting(),
            "hello from probe0");
  // From probe0's own key: answered, then the agent ends in order and is no longer routed to.
  EXPECT_EQ(send(cplane::ConnectionIdentity("probe0"), "probe0").ok_response().message(), "exiting probe0");
  EXPECT_EQ(probe0->WaitFor(30000), 0) << ReadFile(domain->AgentLog("probe0"));
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe0"), "HA-SWITCH : Requestor thread quit (step 3/3)"));
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Backend connection of 'probe0' closed"));
  const VRP::Message reply = Exchange(domain->RequestEndpoint("probe1"), HelloTo("probe0", ""));
  EXPECT_EQ(reply.error_response().error_message(), "node 'probe0' is not connected");
}

TEST_F(SecurityTest, MessagesReadAfterTheirConnectionClosedRouteNothingToIt) {
  StartDomain();
  // probe3 sends more than the router reads at once and goes: the router sees the close while most of it
  // is still to be read, as with an agent whose last answer leaves just before it ends.
  {
    VRP::CZmqContext own;
    VRP::CZmqSocket node(own.get(), ZMQ_DEALER);
    node.SetOption(ZMQ_LINGER, 30000);
    zmq_setsockopt(node.get(), ZMQ_IDENTITY, "probe3", 6);
    ASSERT_EQ(cplane::ApplyClientCurve(node.get(), domain->NodeCert("probe3"), domain->DomainCert()),
              cplane::CurveSetup::kApplied);
    node.Connect(domain->backend.c_str());
    VRP::Message answer;
    answer.set_command(VRP::Message_Command_OK_RESPONSE);
    for (int i = 0; i < 3000; ++i) VRP::SendWithLabel(node.get(), answer, {i + 1 < 3000 ? "gone" : "last"});
  }  // the context ends once everything was handed to the connection
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "Backend connection of 'probe3' closed"));
  ASSERT_TRUE(WaitForText(domain->RouterLog(), "for last|probe3: that connection is gone"));
  const VRP::Message reply = Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe3", ""));
  EXPECT_EQ(reply.error_response().error_message(), "node 'probe3' is not connected");
}

TEST_F(SecurityTest, AMessageAboveTheBoundEndsOnlyItsOwnConnection) {
  DomainOptions options;
  options.maxMessageMiB = 1;
  StartDomain(options);
  const std::string big(2 << 20, 'x');
  // At the router: the connection that sent it is closed unread; others are served.
  VRP::CZmqSocket client = Client(ZMQ_REQ, domain->frontend, "probe3", "probe3");
  VRP::SendWithLabel(client.get(), HelloTo("probe0", ""), {"probe0"});
  VRP::Message reply;
  VRP::RecvWithTimeout(client.get(), reply, 10);
  ASSERT_EQ(reply.hello_response().greeting(), "hello from probe0");
  VRP::SendWithLabel(client.get(), HelloTo("probe0", big), {"probe0"});
  EXPECT_TRUE(WaitForText(domain->RouterLog(), "Frontend connection of 'probe3' closed"));
  // At an agent's local endpoint: the same, and the agent goes on serving.
  EXPECT_THROW(Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe0", big), 3), std::runtime_error);
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe0", "")).hello_response().greeting(),
            "hello from probe0");
  EXPECT_EQ(CountText(domain->RouterLog(), "QUITTING!"), 0);
}

}  // namespace
}  // namespace veltor::test
