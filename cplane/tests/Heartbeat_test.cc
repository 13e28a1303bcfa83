// Heartbeats between agents and the router: missed heartbeats, the declaration of the router network as
// down, the reconnect flag of a router that does not know the node, and the switch a backup pair allows.

#include <gtest/gtest.h>
#include <signal.h>

#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

class HeartbeatTest : public ::testing::Test {
 protected:
  void Start(DomainOptions options) {
    domain = std::make_unique<CDomainFixture>(options);
    domain->AddNode("probe0");
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    agent = domain->StartAgent("probe0");
    log = domain->AgentLog("probe0");
    ASSERT_TRUE(WaitForText(log, "INTERNAL REP bind success"));
    ASSERT_TRUE(WaitForText(log, "REGISTRATION SUCCESS"));
  }

  // Waits until `piece` occurs more often than `count` times.
  bool WaitForMore(const std::string& piece, int count, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (CountText(log, piece) <= count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, agent;
  std::string log;
};

TEST_F(HeartbeatTest, LostRouterIsDeclaredDownAndARestartedOneAsksForReconnection) {
  DomainOptions options;
  options.heartbeatRetries = 1;
  Start(options);
  ASSERT_TRUE(WaitForText(log, "Heartbeat OK p=Registered heartbeat ok"));
  router.reset();
  // Retries 1: the declaration comes with the second missed heartbeat, and again after every two more.
  ASSERT_TRUE(WaitForText(log, "xxx Missed heartbeat number 2/1  declaring router network down "));
  ASSERT_TRUE(WaitForMore("declaring router network down", 1));
  EXPECT_EQ(CountText(log, "Primary domain declared to be down"), 0);  // no backup pair: it waits on

  // The new router does not know the node: its heartbeat answer asks for a new registration.
  router = domain->StartRouter();
  ASSERT_TRUE(WaitForText(log, "Heartbeat OK DOMAIN RESPONSE NEED_RECONNECT msg=Unregistered heartbeat ok"));
  ASSERT_TRUE(WaitForText(log, "Detected external router network UP. reconnect success at " + domain->backend));
  const VRP::Message reply = Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe0", ""), 15);
  EXPECT_EQ(reply.hello_response().node_id(), "probe0") << reply.DebugString();
}

TEST_F(HeartbeatTest, SparseMissesDoNotAddUp) {
  DomainOptions options;
  // A period long enough that a loaded machine's router, just continued, answers the next heartbeat in time:
  // a second miss in a row would rightly declare the network down.
  options.heartbeatSecs = 4;
  options.heartbeatRetries = 1;
  options.stoppableRouters = true;
  Start(options);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int missed = CountText(log, "Heartbeat timed out");
    ASSERT_TRUE(router->Stop());
    ASSERT_TRUE(WaitForMore("Heartbeat timed out", missed, 30));
    // Counted once the miss is logged: the agent logs each heartbeat's outcome in turn, so an answer the
    // router gave before it stood still is in the count, and only one given after SIGCONT can add to it.
    const int answered = CountText(log, "Heartbeat OK p=");
    kill(router->pid(), SIGCONT);
    ASSERT_TRUE(WaitForMore("Heartbeat OK p=", answered, 30));
  }
  EXPECT_EQ(CountText(log, "declaring router network down"), 0);
}

TEST_F(HeartbeatTest, WithABackupPairALostRouterEndsTheFramework) {
  DomainOptions options;
  options.backupPair = true;
  options.heartbeatRetries = 0;
  Start(options);
  router.reset();
  ASSERT_TRUE(WaitForText(log, "xxx Missed heartbeat number 1/0  declaring router network down "));
  ASSERT_TRUE(WaitForText(log, "xxx Primary domain declared to be down, switching into HA mode trying domain. Exiting thread "));
  ASSERT_TRUE(WaitForText(log, "[TESTAGENT] framework ended probe0"));
  EXPECT_EQ(agent->Wait(), 0);
}

TEST(HeartbeatRegistration, WithABackupPairARouterThatNeverAnswersEndsTheFramework) {
  // No router at all: every registration attempt waits one heartbeat period and counts as a miss.
  DomainOptions options;
  options.backupPair = true;
  options.heartbeatRetries = 1;
  CDomainFixture domain(options);
  domain.AddNode("probe0");
  auto agent = domain.StartAgent("probe0");
  const std::string log = domain.AgentLog("probe0");
  ASSERT_TRUE(WaitForText(log, "Registration not answered within 1 seconds (2  of 1)"));
  ASSERT_TRUE(WaitForText(log, "xxx Missed heartbeat number 2/1  declaring router network down "));
  ASSERT_TRUE(WaitForText(log, "[TESTAGENT] framework ended probe0"));
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace veltor::test
