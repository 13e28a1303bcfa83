// The router and agents on the framework as built programs, with CURVE certificates made here: registration,
// routing through the router behind the right labels, the router's own answers.

#include <gtest/gtest.h>

#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"

namespace veltor::test {
namespace {

VRP::Message DomainRequest(VRP::DomainOperation operation) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  msg.mutable_domain_request()->set_operation(operation);
  msg.mutable_domain_request()->set_node_id("probe0");
  msg.mutable_domain_request()->set_node_type(VRP::PROBE);
  msg.set_destination_node("router0");
  return msg;
}

class DomainTest : public ::testing::TestWithParam<bool> {
 protected:
  void StartDomain(DomainOptions options) {
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    domain->AddNode("probe1");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"))
        << router->output();
    agents.push_back(domain->StartAgent("probe0"));
    agents.push_back(domain->StartAgent("probe1"));
    for (const char* node : {"probe0", "probe1"})
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS")) << node;
    // The requester binds its local endpoint beside the responder's registration.
    ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "INTERNAL REP bind success"));
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router;
  std::vector<std::unique_ptr<CPeerProcess>> agents;
};

TEST_P(DomainTest, AgentsRegisterAndAnswerThroughTheRouter) {
  DomainOptions options;
  options.tcp = GetParam();
  options.services =
      "<DomainService><Name>veltor-geo/geoserver</Name><Type>zmq</Type><Port>tcp://127.0.0.1:5000</Port></DomainService>"
      "<DomainService><Name>nameonly</Name></DomainService>";
  StartDomain(options);
  const std::string local = domain->RequestEndpoint("probe0");

  // A request to another agent, through this agent's requester: the other agent's handler answers.
  VRP::Message reply = Exchange(local, HelloTo("probe1", ""));
  ASSERT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE) << reply.DebugString();
  EXPECT_EQ(reply.hello_response().node_id(), "probe1");
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1");
  // and to itself, through the router and back; a request that names no node goes behind an empty label,
  // which leaves the sender's own identity to route by.
  EXPECT_EQ(Exchange(local, HelloTo("probe0", "")).hello_response().node_id(), "probe0");
  VRP::Message unnamed = HelloTo("probe1", "");
  unnamed.clear_destination_node();
  EXPECT_EQ(Exchange(local, unnamed).hello_response().node_id(), "probe0");

  reply = Exchange(local, HelloTo("router0", ""));
  ASSERT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE);
  EXPECT_EQ(reply.hello_response().greeting(), "router0 active ");
  EXPECT_TRUE(reply.hello_response().is_primary());

  VRP::Message ping;
  ping.set_command(VRP::Message_Command_DOMAIN_PING);
  ping.set_destination_node("router0");
  reply = Exchange(local, ping);
  ASSERT_EQ(reply.command(), VRP::Message_Command_OK_RESPONSE);
  EXPECT_EQ(reply.ok_response().original_command(), VRP::Message_Command_DOMAIN_PING);
  EXPECT_EQ(reply.ok_response().message(), "ping success");

  reply = Exchange(local, DomainRequest(VRP::GETNODES));
  ASSERT_EQ(reply.command(), VRP::Message_Command_DOMAIN_RESPONSE);
  const VRP::DomainResponse& nodes = reply.domain_response();
  ASSERT_EQ(nodes.nodes_size(), 3);
  EXPECT_EQ(nodes.nodes(0).routing_id(), "probe0");
  EXPECT_EQ(nodes.nodes(0).node_type(), VRP::PROBE);
  EXPECT_EQ(nodes.nodes(1).routing_id(), "probe1");
  EXPECT_EQ(nodes.nodes(2).routing_id(), "router0");
  EXPECT_EQ(nodes.nodes(2).node_type(), VRP::ROUTER);
  EXPECT_TRUE(nodes.nodes(2).primary());
  // The router stamps the connection's address into the registration (ipc: the empty address).
  if (GetParam()) {
    EXPECT_NE(nodes.nodes(0).peer_address(), "");
  }

  reply = Exchange(local, DomainRequest(VRP::GETSERVICES));
  ASSERT_EQ(reply.command(), VRP::Message_Command_DOMAIN_RESPONSE);
  const VRP::DomainResponse& services = reply.domain_response();
  ASSERT_EQ(services.services_size(), 2);
  EXPECT_EQ(services.services(0).name(), "veltor-geo/geoserver");
  EXPECT_EQ(services.services(0).port(), "tcp://127.0.0.1:5000");
  EXPECT_EQ(services.services(1).port(), "");
  ASSERT_EQ(services.nodes_size(), 1);
  EXPECT_EQ(services.nodes(0).routing_id(), "probe0");
  EXPECT_EQ(services.nodes(0).node_id(), "probe0");
}

INSTANTIATE_TEST_SUITE_P(Transports, DomainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "ipc"; });

}  // namespace
}  // namespace veltor::test
