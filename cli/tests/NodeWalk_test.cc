// The framework's remote helpers over a real domain (router and test agents): which nodes a walk calls back
// for, the walk that gets no answer, and the asynchronous poll.

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>

#include "cli/ShellFramework.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"

namespace veltor::test {
namespace {

using veltor::cli::CHandlerBase;
using veltor::cli::Cmd_State;

// A session whose reconnect is counted and connects to `endpoint` again.
class CTestState : public Cmd_State {
 public:
  explicit CTestState(std::string endpoint) : m_endpoint(std::move(endpoint)) { Reconnect(); }
  void Reconnect() override {
    ++reconnects;
    NewContext();
    req_socket = VRP::CZmqSocket(zmq_ctx->get(), ZMQ_REQ);
    req_socket.SetOption(ZMQ_LINGER, 0);
    req_socket.Connect(m_endpoint.c_str());
  }
  int reconnects = -1;

 private:
  std::string m_endpoint;
};

class CNoCommand : public CHandlerBase {
 public:
  explicit CNoCommand(Cmd_State* s) : CHandlerBase(s, ".*") {}
  bool execute(const char*) override { return true; }
};

class NodeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain = std::make_unique<CDomainFixture>();
    domain->AddNode("probe0");
    domain->AddNode("probe1");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    for (const char* node : {"probe0", "probe1"}) {
      agents.push_back(domain->StartAgent(node));
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS"));
    }
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router;
  std::vector<std::unique_ptr<CPeerProcess>> agents;
};

std::vector<std::string> Walk(CHandlerBase& command, bool withContext, std::string& errors) {
  std::vector<std::string> ids;
  const auto collect = [&](const VRP::DomainResponse_Node& n) { ids.push_back(n.routing_id()); };
  testing::internal::CaptureStderr();
  if (withContext) command.EachDomainNodeWithContext(collect);
  else command.EachDomainNode(collect);
  errors = testing::internal::GetCapturedStderr();
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(NodeWalkTest, TheSelectedNodeOrElseTheCommandsTargetLimitsTheWalk) {
  CTestState state(domain->RequestEndpoint("probe0"));
  CNoCommand command(&state);
  VRP::Message getNodes;
  getNodes.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  getNodes.set_destination_node("router0");
  getNodes.mutable_domain_request()->set_operation(VRP::GETNODES);
  std::vector<std::string> all, holders;
  const VRP::Message listed = Exchange(domain->RequestEndpoint("probe0"), getNodes);
  for (const auto& n : listed.domain_response().nodes()) {
    all.push_back(n.routing_id());
    if (n.node_type() != VRP::ROUTER && n.node_type() != VRP::GEO) holders.push_back(n.routing_id());
  }
  std::sort(all.begin(), all.end());
  std::sort(holders.begin(), holders.end());
  ASSERT_TRUE(std::find(all.begin(), all.end(), "router0") != all.end());
  const std::string missing = "\x1b[31m   ! Err : Domain function not invoked, check node name (like hubXYZ, probeXYZ,?) : [";
  struct Case {
    std::string node, target;
    bool withContext;
    std::vector<std::string> ids;
    std::string error;  // "" when none
  };
  const std::vector<Case> cases = {
      {"", "", false, all, ""},
      {"", "", true, holders, ""},
      {"probe1", "", false, {"probe1"}, ""},
      {"", "probe0", false, {"probe0"}, ""},
      {"probe1", "probe0", false, {"probe1"}, ""},
      {"probe7", "", false, {}, missing + "probe7] \n\x1b[m"},
      {"probe7", "probe0", false, {}, missing + "probe0probe7] \n\x1b[m"},
      // The router is selected, so nothing is reported, though the callback never sees it.
      {"router0", "", true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + "/" + c.target);
    state.node = c.node;
    state.node_target = c.target;
    std::string errors;
    EXPECT_EQ(Walk(command, c.withContext, errors), c.ids);
    EXPECT_EQ(errors, c.error);
  }
  EXPECT_EQ(state.reconnects, 0);
}

TEST_F(NodeWalkTest, AWalkWithoutAnAnswerReconnectsAndCallsNothing) {
  CTestState state("ipc://" + domain->Dir() + "/nobody.sock");
  CNoCommand command(&state);
  std::string errors;
  EXPECT_TRUE(Walk(command, false, errors).empty());
  EXPECT_NE(errors.find("   ! Err : Timeout contacting node [router0]. Try starting domain on the hub node"), std::string::npos)
      << errors;
  EXPECT_EQ(state.reconnects, 1);
}

TEST_F(NodeWalkTest, TheAsynchronousPollReturnsTheFinalAnswer) {
  CTestState state(domain->RequestEndpoint("probe0"));
  CNoCommand command(&state);
  try {
    command.GetAsyncResponse(HelloTo("probe1", "", false));
    FAIL() << "a request without run_async was polled";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetAsyncResponse() - request must have run_async=true");
  }
  testing::internal::CaptureStdout();
  // Nothing was sent above, so the REQ socket takes this request.
  const VRP::Message reply = command.GetAsyncResponse(HelloTo("probe1", "sleep 2500", true));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE);
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1");
  size_t got = 0, retried = 0;
  for (size_t at = 0; (at = out.find("   <  got async response with token ", at)) != std::string::npos; ++at) ++got;
  for (size_t at = 0; (at = out.find("   >  retrying async request with token ", at)) != std::string::npos; ++at) ++retried;
  EXPECT_GE(got, 1u) << out;
  EXPECT_EQ(got, retried) << out;
}

TEST_F(NodeWalkTest, AnAnswerThatNeverComesEndsThePollWithAnErrorAndAReconnect) {
  CTestState state(domain->RequestEndpoint("probe0"));
  CNoCommand command(&state);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const VRP::Message reply = command.GetAsyncResponse(HelloTo("probe1", "sleep 30000", true), 2);
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().error_message(), "no final answer after 2 polls, giving up");
  EXPECT_NE(errors.find("   X probe1" + std::string(14, ' ') + "no final answer after 2 polls, giving up"), std::string::npos)
      << errors;
  size_t retried = 0;
  for (size_t at = 0; (at = out.find("   >  retrying async request with token ", at)) != std::string::npos; ++at) ++retried;
  EXPECT_EQ(retried, 2u) << out;
  EXPECT_EQ(state.reconnects, 1);
  // The session works again after the reconnect.
  EXPECT_EQ(command.GetAsyncResponse(HelloTo("probe0", "", true)).command(), VRP::Message_Command_HELLO_RESPONSE);
}

}  // namespace
}  // namespace veltor::test
