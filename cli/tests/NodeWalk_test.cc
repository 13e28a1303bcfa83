// The framework's remote helpers over a real domain (router and test agents): which nodes a walk calls back
// for, the walk that gets no answer, and the asynchronous poll.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "cli/Interrupt.h"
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
    agent_endpoint = m_endpoint;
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

// A stand-in for the node's agent on `endpoint`: takes each request and answers it with `answer`, or with
// nothing when `answer` is empty, until the test ends.
class CStandInAgent {
 public:
  CStandInAgent(const std::string& endpoint, std::string answer) : m_socket(m_context.get(), ZMQ_REP) {
    m_socket.SetOption(ZMQ_LINGER, 0);
    m_socket.Bind(endpoint.c_str());
    m_thread = std::thread([this, answer] {
      for (;;) {
        VRP::Message request;
        try {
          VRP::RecvWithTimeout(m_socket.get(), request, 1);
        } catch (const std::exception&) {
          if (m_stop) return;
          continue;
        }
        ++received;
        if (answer.empty()) continue;
        VRP::Message error;
        error.set_command(VRP::Message_Command_ERROR_RESPONSE);
        error.mutable_error_response()->set_error_message(answer);
        VRP::Send(m_socket.get(), error);
      }
    });
  }
  ~CStandInAgent() {
    m_stop = true;
    m_thread.join();
  }
  std::atomic<int> received{0};

 private:
  VRP::CZmqContext m_context;
  VRP::CZmqSocket m_socket;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(NodeWalkTest, AWalkWithoutTheNodeListSaysOnceWhoDidNotAnswerAndCallsNothing) {
  const std::string hint = "Try starting domain on the hub node 'veltorctl_hub start domain'\n";
  struct Case {
    const char* socket;
    const char* answer;  // "" for none; the stand-in is left out for the socket nobody listens at
    std::string error;
  };
  const std::string dir = "ipc://" + domain->Dir() + "/";
  const Case cases[] = {
      {"nobody.sock", nullptr,
       "   ! Err : Timeout : no agent of this node listens at [" + dir +
           "nobody.sock]. Start the domain on this node: 'start domain'\n"},
      {"silent.sock", "",
       "   ! Err : Timeout: this node's agent at [" + dir +
           "silent.sock] did not answer within 3 s: it runs but serves nothing (stopped or hung?)\n"},
      {"routerless.sock", "router0 silent: router0 did not answer within 3 s",
       "   ! Err : Timeout contacting node [router0]: router0 did not answer within 3 s. " + hint},
      {"busy.sock", "busy: waiting for hub0's answer to CONTEXT_DELETE_REQUEST (2.1 s so far): DOMAIN_REQUEST for router0 not sent",
       "   ! Err : Busy: this node's agent is waiting for hub0's answer to CONTEXT_DELETE_REQUEST (2.1 s so far): "
       "DOMAIN_REQUEST for router0 not sent: try again once it is done\n"},
      {"refusing.sock", "node 'router0' is not connected",
       "   ! Err : router0 did not answer : node 'router0' is not connected. " + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    std::unique_ptr<CStandInAgent> agent;
    if (c.answer) agent = std::make_unique<CStandInAgent>(dir + c.socket, c.answer);
    CTestState state(dir + c.socket);
    CNoCommand command(&state);
    std::string errors;
    EXPECT_TRUE(Walk(command, false, errors).empty());
    EXPECT_EQ(errors, "\x1b[31m" + c.error + "\x1b[m");
    // Nothing but the socket was to be mended, and the walk mended that itself.
    EXPECT_EQ(state.reconnects, 0);
    // Asked once, and nothing sent where nobody listens.
    if (agent) {
      EXPECT_EQ(agent->received, 1);
    }
  }
}

TEST_F(NodeWalkTest, CtrlCEndsTheWaitForAReplyAtOnce) {
  veltor::cli::InstallSignalHandlers();
  const std::string endpoint = "ipc://" + domain->Dir() + "/silent.sock";
  CStandInAgent agent(endpoint, "");
  CTestState state(endpoint);
  // The operator's Ctrl-C once the request is out and its reply awaited.
  std::thread operatorKey([&] {
    while (agent.received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(getpid(), SIGINT);
  });
  try {
    veltor::cli::Exchange(&state, HelloTo("probe1", "", false), 3600);
    ADD_FAILURE() << "the exchange got a reply";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Interrupted");
  }
  operatorKey.join();
  EXPECT_TRUE(veltor::cli::Interrupted());
  // Later waits end at once too, until the flag is cleared.
  EXPECT_FALSE(veltor::cli::PauseUnlessInterrupted(3600 * 1000));
  veltor::cli::ClearInterrupt();
  EXPECT_TRUE(veltor::cli::PauseUnlessInterrupted(1));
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
