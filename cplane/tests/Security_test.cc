// Who gets through the router: only clients whose key is in client_certs, each only under the node id its
// certificate was made for; on tcp the wire shows the CURVE mechanism and no message text.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <fstream>
#include <sstream>

#include "cplane/CurveCerts.h"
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
  std::unique_ptr<CPeerProcess> router, probe0;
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
  ASSERT_TRUE(WaitForText(domain->AgentLog("config0"),
                          "REGISTRATION FAILED : refused: identity 'config0' does not match certificate node-id 'probe3'"));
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

}  // namespace
}  // namespace veltor::test
