// A request's deadline through a running domain: the requester answers with the cause when it passes (the node
// silent, router0 silent, the agent busy with another request), and no program on the way carries out or
// routes a request that it gets to after its caller stopped waiting, whether it waited behind another request
// or its agent or router0 stood still (SIGSTOP) meanwhile. The arrival clock behind it, on its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "cplane/ArrivalClock.h"
#include "cplane/tests/support/CplaneDomain.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {
namespace {

using Clock = std::chrono::steady_clock;

VRP::Message WithDeadline(VRP::Message request, int64_t ms) {
  request.set_remaining_ms(ms);
  return request;
}

std::string ErrorText(const VRP::Message& reply) {
  return reply.command() == VRP::Message_Command_ERROR_RESPONSE ? reply.error_response().error_message()
                                                                 : reply.DebugString();
}

class DeadlineTest : public ::testing::Test {
 protected:
  void Start(DomainOptions options = {}) {
    options.stoppableAgents = true;
    options.stoppableRouters = true;
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    domain->AddNode("probe1");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    for (const char* node : {"probe0", "probe1"}) {
      agents[node] = domain->StartAgent(node);
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "INTERNAL REP bind success"));
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS"));
    }
  }

  // A file that exists, so that "hold <it>" answers at once, and whose ".held" tells that the handler ran.
  std::string Done(const std::string& name) {
    const std::string path = domain->Dir() + "/" + name;
    WriteFile(path, "go");
    return path;
  }

  void TearDown() override {
    // Nothing stays stopped, whatever failed.
    for (auto& [node, agent] : agents) agent->Signal(SIGCONT);
    if (router) router->Signal(SIGCONT);
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router;
  std::map<std::string, std::unique_ptr<CPeerProcess>> agents;
};

TEST_F(DeadlineTest, ARequestThatWaitedPastItsDeadlineBehindAnotherIsNotRun) {
  Start();
  const std::string release = domain->Dir() + "/release";
  // probe1's executor holds a request from probe0 ...
  auto held = std::async(std::launch::async, [&] {
    return Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "hold " + release), 30);
  });
  ASSERT_TRUE(WaitForText(release + ".held", "held"));
  // ... while one with half a second to go comes to it through probe1's own requester: its caller is told
  // that probe1 did not answer, and probe1, getting to it later, does not carry it out.
  const std::string late = Done("late");
  const VRP::Message reply =
      Exchange(domain->RequestEndpoint("probe1"), WithDeadline(HelloTo("probe1", "hold " + late), 500), 10);
  EXPECT_EQ(ErrorText(reply), "node silent: probe1 did not answer within 0.5 s (router0 did)");
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), "Timeout waiting for response from domain : closing socket"));
  WriteFile(release, "go");
  EXPECT_EQ(held.get().hello_response().greeting(), "hello from probe1");
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), "Not carried out: HELLO_REQUEST from "));
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), " ms after its caller's deadline"));
  // A request with time to spare goes through as ever.
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe1"), WithDeadline(HelloTo("probe1", ""), 5000), 10)
                .hello_response()
                .greeting(),
            "hello from probe1");
  EXPECT_FALSE(std::filesystem::exists(late + ".held"));
}

TEST_F(DeadlineTest, AnAgentThatResumesAfterItsCallersDeadlineDoesNotCarryTheRequestOut) {
  Start();
  const std::string late = Done("late");
  ASSERT_TRUE(agents["probe1"]->Stop());
  const VRP::Message reply =
      Exchange(domain->RequestEndpoint("probe0"), WithDeadline(HelloTo("probe1", "hold " + late), 1000), 10);
  // Held in the kernel for longer than its caller waited: taken in, it is seen as late, however much time its
  // envelope still shows.
  ASSERT_TRUE(agents["probe1"]->Signal(SIGCONT));
  EXPECT_EQ(ErrorText(reply), "node silent: probe1 did not answer within 1 s (router0 did)");
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), "Not carried out: HELLO_REQUEST from "))
      << ReadFile(domain->AgentLog("probe1"));
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "")).hello_response().greeting(),
            "hello from probe1");
  EXPECT_FALSE(std::filesystem::exists(late + ".held"));
}

TEST_F(DeadlineTest, ARouterThatResumesAfterTheDeadlineDoesNotRouteTheRequest) {
  Start();
  const std::string late = Done("late");
  // Stopped before the request goes, not only signalled: a router thread that had yet to take the stop would
  // route it at once.
  ASSERT_TRUE(router->Stop());
  const VRP::Message reply =
      Exchange(domain->RequestEndpoint("probe0"), WithDeadline(HelloTo("probe1", "hold " + late), 1000), 10);
  ASSERT_TRUE(router->Signal(SIGCONT));
  EXPECT_EQ(ErrorText(reply), "router0 silent: probe1 did not answer within 1 s, nor router0");
  EXPECT_TRUE(WaitForText(domain->RouterLog(), "Not routed: HELLO_REQUEST for probe1 from "));
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "")).hello_response().greeting(),
            "hello from probe1");
  EXPECT_FALSE(std::filesystem::exists(late + ".held"));
  // router0's own silence is said as such.
  ASSERT_TRUE(router->Stop());
  VRP::Message nodes;
  nodes.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  nodes.set_destination_node("router0");
  nodes.mutable_domain_request()->set_operation(VRP::GETNODES);
  const VRP::Message silent = Exchange(domain->RequestEndpoint("probe0"), WithDeadline(nodes, 700), 10);
  ASSERT_TRUE(router->Signal(SIGCONT));
  EXPECT_EQ(ErrorText(silent), "router0 silent: router0 did not answer within 0.7 s");
}

TEST_F(DeadlineTest, ACallerWithADeadlineIsToldAtOnceThatTheAgentIsBusy) {
  Start();
  const std::string release = domain->Dir() + "/release";
  const std::string local = domain->RequestEndpoint("probe0");
  auto held = std::async(std::launch::async, [&] { return Exchange(local, HelloTo("probe1", "hold " + release), 30); });
  ASSERT_TRUE(WaitForText(release + ".held", "held"));
  // A caller without a deadline of its own waits its turn, as callers always did.
  auto patient = std::async(std::launch::async, [&] { return Exchange(local, HelloTo("probe0", ""), 30); });
  const std::string unsent = Done("unsent");
  const VRP::Message busy = Exchange(local, WithDeadline(HelloTo("probe0", "hold " + unsent), 5000), 10);
  EXPECT_TRUE(ErrorText(busy).starts_with("busy: waiting for probe1's answer to HELLO_REQUEST (")) << ErrorText(busy);
  EXPECT_TRUE(ErrorText(busy).ends_with(" so far): HELLO_REQUEST for probe0 not sent")) << ErrorText(busy);
  WriteFile(release, "go");
  EXPECT_EQ(held.get().hello_response().greeting(), "hello from probe1");
  EXPECT_EQ(patient.get().hello_response().greeting(), "hello from probe0");
  EXPECT_FALSE(std::filesystem::exists(unsent + ".held"));
}

// Two ends of an inproc pair: what one sends the other's clock sees.
struct Pair {
  Pair() : context(), a(context.get(), ZMQ_PAIR), b(context.get(), ZMQ_PAIR) {
    const std::string endpoint = "inproc://arrival-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    zmq_bind(a.get(), endpoint.c_str());
    zmq_connect(b.get(), endpoint.c_str());
  }
  void Send() { zmq_send(b.get(), "x", 1, 0); }
  VRP::CZmqContext context;
  VRP::CZmqSocket a, b;
};

TEST(ArrivalClock, AMessageIsCountedFromTheLastLookThatFoundNoneOrFromWhenItWokeTheWait) {
  Pair pair;
  veltor::cplane::CArrivalClock clock;
  zmq_pollitem_t item = {pair.a.get(), 0, ZMQ_POLLIN, 0};
  char byte;
  // Found waiting: counted from the last look that found nothing, before it was sent.
  ASSERT_EQ(clock.Wait(&item, 1, 0), 0);
  const Clock::time_point looked = clock.Earliest();
  const Clock::time_point sent = Clock::now();
  pair.Send();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(clock.Wait(&item, 1, -1), 1);
  EXPECT_EQ(clock.Earliest(), looked);
  EXPECT_LE(clock.Earliest(), sent);
  ASSERT_EQ(zmq_recv(pair.a.get(), &byte, 1, 0), 1);
  // Waking the wait: counted from then, not from when the wait began.
  const Clock::time_point began = Clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.Send();
  });
  ASSERT_EQ(clock.Wait(&item, 1, 10000), 1);
  later.join();
  EXPECT_GT(clock.Earliest(), looked);
  EXPECT_GE(clock.Earliest(), began);
  ASSERT_EQ(zmq_recv(pair.a.get(), &byte, 1, 0), 1);
  // Nothing came: the time ran out.
  EXPECT_EQ(clock.Wait(&item, 1, 50), 0);
}

}  // namespace
}  // namespace veltor::test
