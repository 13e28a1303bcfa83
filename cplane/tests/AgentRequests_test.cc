// Requests through a running domain to an agent's handlers: synchronous and asynchronous, failing, overrunning,
// with post-reply actions; what a requester does when the domain does not answer or its endpoint is taken; an
// agent whose executor cannot bind; the requests an agent has when it is told to end; and an agent whose key
// router0 refuses.

#include <gtest/gtest.h>
#include <zmq.h>

#include <signal.h>

#include <filesystem>
#include <future>

#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

VRP::Message Poll(const std::string& node, int64_t token) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_ASYNC_REQUEST);
  msg.mutable_async_request()->set_token(token);
  msg.set_destination_node(node);
  return msg;
}

class AgentRequestsTest : public ::testing::Test {
 protected:
  void Start(DomainOptions options = {}) {
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    domain->AddNode("probe1");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    for (const char* node : {"probe0", "probe1"}) {
      agents.push_back(domain->StartAgent(node));
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "INTERNAL REP bind success"));
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS"));
    }
    local = domain->RequestEndpoint("probe0");
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router;
  std::vector<std::unique_ptr<CPeerProcess>> agents;
  std::string local;
};

TEST_F(AgentRequestsTest, HandlersAnswerSynchronouslyOrThroughTokens) {
  Start();
  const std::string actions = domain->Dir() + "/actions.txt";
  struct Case {
    std::string what;
    bool async;
    VRP::Message_Command command;
    std::string text;  // greeting or error text
  };
  const std::vector<Case> cases = {
      {"", false, VRP::Message_Command_HELLO_RESPONSE, "hello from probe1"},
      {"sleep 300", true, VRP::Message_Command_HELLO_RESPONSE, "hello from probe1"},
      {"throw no such context", false, VRP::Message_Command_ERROR_RESPONSE, "no such context"},
      {"throw no such context", true, VRP::Message_Command_ERROR_RESPONSE, "no such context"},
      {"odd", false, VRP::Message_Command_ERROR_RESPONSE, "handler failed with a non-standard exception"},
      {"actions " + actions, true, VRP::Message_Command_HELLO_RESPONSE, "hello from probe1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + (c.async ? " async" : ""));
    VRP::Message reply = Exchange(local, HelloTo("probe1", c.what, c.async));
    if (c.async) {
      ASSERT_EQ(reply.command(), VRP::Message_Command_ASYNC_RESPONSE) << reply.DebugString();
      EXPECT_EQ(reply.async_response().status(), "async queued");
      const int64_t token = reply.async_response().token();
      for (int i = 0; i < 10 && reply.command() == VRP::Message_Command_ASYNC_RESPONSE; ++i) {
        reply = Exchange(local, Poll("probe1", token));
        if (reply.command() == VRP::Message_Command_ASYNC_RESPONSE) {
          EXPECT_EQ(reply.async_response().token(), token);
        }
      }
    }
    ASSERT_EQ(reply.command(), c.command) << reply.DebugString();
    if (c.command == VRP::Message_Command_ERROR_RESPONSE)
      EXPECT_EQ(reply.error_response().error_message(), c.text);
    else
      EXPECT_EQ(reply.hello_response().greeting(), c.text);
  }
  // The asynchronous handler's two actions ran, in order, once its reply was collected.
  EXPECT_TRUE(WaitForText(actions, "first\nsecond\n"));
  EXPECT_EQ(ReadFile(actions), "first\nsecond\n");
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), "[TESTAGENT] initialised probe1"));
}

TEST_F(AgentRequestsTest, AnOverrunningHandlerIsAnsweredWithAnErrorAndTheNodeServesOn) {
  DomainOptions options;
  options.handlerTimeoutSecs = 1;
  Start(options);
  VRP::Message reply = Exchange(local, HelloTo("probe1", "sleep 5000"));
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().error_message(), "node did not answer the request within 1 seconds");
  // The executor answers the next request once the slow handler is done; its late reply is never taken for
  // this one.
  reply = Exchange(local, HelloTo("probe1", "sleep 10"));
  EXPECT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    reply = Exchange(local, HelloTo("probe1", ""));
  } while (reply.command() != VRP::Message_Command_HELLO_RESPONSE && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1");
}

TEST_F(AgentRequestsTest, ARequestHandedOverWhileTheExecutorIsBusyIsCountedFromItsHandOver) {
  DomainOptions options;
  options.handlerTimeoutSecs = 4;
  Start(options);
  // The responder gives up on the executor after 4 s and hands it the next request while it still serves the
  // first, for 8 s in all.
  VRP::Message reply = Exchange(local, HelloTo("probe1", "sleep 8000"));
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  EXPECT_EQ(reply.error_response().error_message(), "node did not answer the request within 4 seconds");
  // Handed over at about 4 s with 6 s left: when the executor gets to it at about 8 s, 2 s are left. Counted
  // from the executor's last look before the first request, it would have seemed 2 s late.
  const std::string actions = domain->Dir() + "/actions.txt";
  VRP::Message next = HelloTo("probe1", "actions " + actions);
  next.set_remaining_ms(6000);
  // Its answer may beat the responder's 4 s or not; that it was carried out is what counts.
  reply = Exchange(local, next);
  EXPECT_TRUE(reply.has_command());
  EXPECT_TRUE(WaitForText(actions, "first\nsecond\n"));
  EXPECT_EQ(CountText(domain->AgentLog("probe1"), "Not carried out"), 0);
}

TEST_F(AgentRequestsTest, ARequestNobodyAnswersTimesOutAndTheNextOneGoesThrough) {
  Start();
  // probe1's handler takes longer than the requester waits for the domain.
  VRP::Message reply = Exchange(local, HelloTo("probe1", "sleep 12000"), 20);
  ASSERT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE);
  // A caller without a deadline of its own gets the requester's.
  EXPECT_EQ(reply.error_response().error_message(), "node silent: probe1 did not answer within 10 s (router0 did)");
  EXPECT_EQ(reply.error_response().original_command(), VRP::Message_Command_HELLO_REQUEST);
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe0"), "Timeout waiting for response from domain : closing socket and reconnecting "));
  // probe1's late reply never stands in for the answer to a later request: it was for the connection the
  // requester gave up, and the router drops it there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    reply = Exchange(local, HelloTo("probe1", ""));
    ASSERT_EQ(reply.hello_response().greeting(), "hello from probe1")
        << VRP::CommandName(reply.command()) << ": " << reply.error_response().error_message();
  } while (CountText(domain->RouterLog(), "Dropped HELLO_RESPONSE for probe0#") == 0 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(CountText(domain->RouterLog(), "Dropped HELLO_RESPONSE for probe0#"), 1);
}

TEST_F(AgentRequestsTest, ARequestWhoseCallerWentAwayIsGivenUpAndTheNextOneServedAtOnce) {
  Start();
  const std::string release = domain->Dir() + "/release";
  {
    VRP::CZmqContext context;
    VRP::CZmqSocket caller(context.get(), ZMQ_REQ);
    caller.SetOption(ZMQ_LINGER, 0);
    ASSERT_EQ(zmq_connect(caller.get(), local.c_str()), 0);
    VRP::Send(caller.get(), HelloTo("probe1", "hold " + release));
    // probe1 holds the request: the requester waits for its answer when the caller goes (a shell's Ctrl-C).
    ASSERT_TRUE(WaitForText(release + ".held", "held"));
  }
  // Asked at once on a new connection, as a shell does after Ctrl-C: the new connection may take the closed
  // one's descriptor before the requester looks. Served while probe1 still holds the request given up.
  VRP::Message reply = Exchange(local, HelloTo("probe0", ""));
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe0") << reply.DebugString();
  EXPECT_EQ(CountText(domain->AgentLog("probe0"),
                      "Request HELLO_REQUEST for probe1 given up by its caller (connection closed)"), 1);
  // The late answer goes to the connection given up, and the router drops it there.
  WriteFile(release, "go");
  EXPECT_TRUE(WaitForText(domain->RouterLog(), "Dropped HELLO_RESPONSE for probe0#"));
  reply = Exchange(local, HelloTo("probe1", ""));
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1") << reply.DebugString();
  EXPECT_EQ(CountText(domain->AgentLog("probe0"), "Timeout waiting for response"), 0);
}

TEST(RequesterRestart, ARequesterWhoseEndpointIsTakenStartsOverOnceItIsFree) {
  CDomainFixture domain;
  domain.AddNode("probe0");
  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  // A directory where the endpoint's socket file belongs: no bind succeeds there until it is gone.
  const std::string path = domain.RequestEndpoint("probe0").substr(6);
  std::filesystem::create_directories(path);
  auto agent = domain.StartAgent("probe0");
  const std::string log = domain.AgentLog("probe0");
  ASSERT_TRUE(WaitForText(log, "INTERNAL REP zmq_bind fail"));
  ASSERT_TRUE(WaitForText(log, "Requester sockets closed after a failure, restarting"));
  std::filesystem::remove(path);
  ASSERT_TRUE(WaitForText(log, "INTERNAL REP bind success"));
  ASSERT_TRUE(WaitForText(log, "REGISTRATION SUCCESS"));
  const VRP::Message reply = Exchange(domain.RequestEndpoint("probe0"), HelloTo("probe0", ""));
  EXPECT_EQ(reply.hello_response().node_id(), "probe0");
}

TEST(ExecutorBind, AnAgentWhoseExecutorCannotBindSaysSoAndEndsWithoutRegistering) {
  CDomainFixture domain;
  domain.AddNode("probe0");
  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  // A directory where the executor's socket file belongs: its bind fails.
  std::filesystem::create_directories(domain.ExecutorEndpoint("probe0").substr(6));
  auto agent = domain.StartAgent("probe0");
  EXPECT_EQ(agent->WaitFor(30000), 1) << "still serving, or ended otherwise";
  const std::string log = domain.AgentLog("probe0");
  EXPECT_TRUE(WaitForText(log, "The executor could not bind " + domain.ExecutorEndpoint("probe0") +
                                   " (Address already in use): probe0 cannot serve, the agent ends"));
  EXPECT_NE(agent->output().find("the executor could not bind " + domain.ExecutorEndpoint("probe0") +
                                 ": Address already in use"),
            std::string::npos)
      << agent->output();
  EXPECT_EQ(CountText(log, "REGISTRATION SUCCESS"), 0);
  EXPECT_EQ(CountText(domain.RouterLog(), "probe0"), 0) << "the router heard of it";
}

// probe0 ends on SIGTERM while its executor holds a request from probe1 and one from probe2 waits behind it:
// each caller is answered as given up at once, though the held handler goes on until it is let go.
TEST(AgentStop, TheRequestsAnAgentHasWhenItIsToldToEndAreAnsweredAsGivenUp) {
  CDomainFixture domain;
  for (const char* node : {"probe0", "probe1", "probe2"}) domain.AddNode(node);
  auto router = domain.StartRouter();
  ASSERT_TRUE(WaitForText(domain.RouterLog(), "Successfully registered this command responder"));
  auto ending = std::make_unique<CPeerProcess>(
      std::vector<std::string>{BuiltProgram("cp_test_agent"), domain.AgentConfig(), "probe0", "stop-in-order"});
  auto asking = domain.StartAgent("probe1");
  auto waiting = domain.StartAgent("probe2");
  for (const char* node : {"probe0", "probe1", "probe2"})
    ASSERT_TRUE(WaitForText(domain.AgentLog(node), "REGISTRATION SUCCESS")) << node;
  const std::string release = domain.Dir() + "/release";
  auto held = std::async(std::launch::async, [&] {
    return Exchange(domain.RequestEndpoint("probe1"), HelloTo("probe0", "hold " + release), 30);
  });
  ASSERT_TRUE(WaitForText(release + ".held", "held"));
  auto behind = std::async(std::launch::async,
                           [&] { return Exchange(domain.RequestEndpoint("probe2"), HelloTo("probe0", ""), 30); });
  ASSERT_TRUE(WaitForText(domain.AgentLog("probe0"), " while the executor works: served in turn"));
  ASSERT_TRUE(ending->Signal(SIGTERM));
  const auto text = [](const VRP::Message& reply) {
    return reply.command() == VRP::Message_Command_ERROR_RESPONSE ? reply.error_response().error_message()
                                                                   : reply.DebugString();
  };
  EXPECT_EQ(text(held.get()), "given up: probe0 is ending (SIGTERM) and did not answer HELLO_REQUEST; whether it "
                              "was carried out is not known");
  EXPECT_EQ(text(behind.get()), "given up: probe0 is ending (SIGTERM): HELLO_REQUEST was not carried out");
  WriteFile(release, "go");
  EXPECT_EQ(ending->WaitFor(30000), 0);
  EXPECT_TRUE(WaitForText(domain.AgentLog("probe0"), "SIGTERM while the executor had HELLO_REQUEST from "));
}

// An agent whose key router0 does not accept, from its start or since router0 came back without it: its
// connections to router0 can carry nothing. A request sent through it is answered at once, naming the
// refusal, and the agent told to end ends within its bound.
TEST(RefusedNode, ARequestThroughAnAgentRouter0RefusesIsAnsweredSoAndTheAgentEndsOnSigterm) {
  struct Row {
    const char* name;
    bool admittedFirst;  // registered first; the key then taken out and router0 started again
  };
  // A lambda, so that a row that fails leaves the next one to run.
  const auto check = [](const Row& row) {
    SCOPED_TRACE(row.name);
    CDomainFixture domain;
    domain.AddNode("probe9", "", row.admittedFirst);
    const std::string routerLog = domain.RouterLog();
    const auto routerReady = [&](int count) {
      return WaitUntil([&] { return CountText(routerLog, "Successfully registered this command responder") >= count; });
    };
    auto router = domain.StartRouter();
    ASSERT_TRUE(routerReady(1));
    auto agent = std::make_unique<CPeerProcess>(
        std::vector<std::string>{BuiltProgram("cp_test_agent"), domain.AgentConfig(), "probe9", "stop-in-order"});
    const std::string log = domain.AgentLog("probe9");
    ASSERT_TRUE(WaitForText(log, "INTERNAL REP bind success"));
    if (row.admittedFirst) {
      ASSERT_TRUE(WaitForText(log, "REGISTRATION SUCCESS"));
      std::filesystem::remove(domain.ConfigRoot() + "/client_certs/probe9.cert");
      router.reset();
      router = domain.StartRouter();
      ASSERT_TRUE(routerReady(2));
    }
    // The responder's registration goes unanswered on its refused connections, and it keeps trying.
    const int unanswered = CountText(log, "Registration not answered");
    ASSERT_TRUE(WaitUntil([&] { return CountText(log, "Registration not answered") > unanswered; }));

    VRP::Message reply;
    try {
      // Less than the requester's own wait for an answer: a refusal is known at once.
      reply = Exchange(domain.RequestEndpoint("probe9"), HelloTo("probe9", ""), 5);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
    }
    EXPECT_EQ(reply.command(), VRP::Message_Command_ERROR_RESPONSE) << reply.DebugString();
    const std::string text = reply.error_response().error_message();
    EXPECT_NE(text.find("router0 does not accept probe9's key"), std::string::npos) << text;
    if (!row.admittedFirst) {
      EXPECT_EQ(text.rfind("router0 did not take HELLO_REQUEST for probe9: ", 0), 0u) << text;
    }

    ASSERT_TRUE(agent->Signal(SIGTERM));
    EXPECT_EQ(agent->WaitFor(5000), 0) << "still running 5 s after SIGTERM, or ended otherwise";
  };
  for (const Row& row : {Row{"refused from its start", false}, Row{"refused once router0 came back", true}}) check(row);
}

}  // namespace
}  // namespace veltor::test
