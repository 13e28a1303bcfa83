// HA control as agents and the router answer it, on domains with and without a backup router pair.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::test {
namespace {

using Op = VRP::HAControlRequest;

VRP::Message HaRequest(const std::string& node, Op::HAOperation operation) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_HA_CONTROL_REQUEST);
  msg.mutable_ha_control_request()->set_operation(operation);
  msg.set_destination_node(node);
  return msg;
}

struct Expect {
  std::string via;  // whose requester sends it
  std::string to;
  Op::HAOperation operation;
  VRP::Message_Command command;
  std::string message;  // of the HA control response, or the error text
  int primaryReachable;  // -1: not set
  int backupReachable;
};

void Check(const CDomainFixture& domain, const Expect& e) {
  SCOPED_TRACE(e.via + " -> " + e.to + " op " + std::to_string(e.operation));
  const VRP::Message reply = Exchange(domain.RequestEndpoint(e.via), HaRequest(e.to, e.operation));
  ASSERT_EQ(reply.command(), e.command) << reply.DebugString();
  if (e.command == VRP::Message_Command_ERROR_RESPONSE) {
    EXPECT_EQ(reply.error_response().error_message(), e.message);
    return;
  }
  if (e.command == VRP::Message_Command_OK_RESPONSE) {
    EXPECT_EQ(reply.ok_response().message(), "ha control");
    EXPECT_EQ(reply.ok_response().original_command(), 1);
  } else {
    EXPECT_FALSE(reply.has_ok_response());
  }
  const VRP::HAControlResponse& ha = reply.ha_control_response();
  EXPECT_EQ(ha.message(), e.message);
  EXPECT_EQ(ha.has_primary_reachable() ? ha.primary_reachable() : -1, e.primaryReachable);
  EXPECT_EQ(ha.has_backup_reachable() ? ha.backup_reachable() : -1, e.backupReachable);
}

class HaControlTest : public ::testing::Test {
 protected:
  void Start(bool backupPair) {
    DomainOptions options;
    options.backupPair = backupPair;
    domain = std::make_unique<CDomainFixture>(options);
    for (const char* node : {"probe0", "probe1", "probe2"}) domain->AddNode(node);
    router = domain->StartRouter();
    ASSERT_TRUE(WaitForText(domain->RouterLog(), "Successfully registered this command responder"));
    for (const char* node : {"probe0", "probe1"}) {
      agents[node] = domain->StartAgent(node);
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "INTERNAL REP bind success"));
      ASSERT_TRUE(WaitForText(domain->AgentLog(node), "REGISTRATION SUCCESS"));
    }
  }

  std::unique_ptr<CDomainFixture> domain;
  std::unique_ptr<CPeerProcess> router, backupRouter;
  std::map<std::string, std::unique_ptr<CPeerProcess>> agents;
};

constexpr auto OK = VRP::Message_Command_OK_RESPONSE;
constexpr auto HA = VRP::Message_Command_HA_CONTROL_RESPONSE;
constexpr auto ERR = VRP::Message_Command_ERROR_RESPONSE;

TEST_F(HaControlTest, WithoutABackupPairNothingSwitches) {
  Start(false);
  for (const Expect& e : std::vector<Expect>{
           {"probe0", "probe1", Op::HA_SWITCH_BACKUP, HA, "HA not configured", -1, -1},
           {"probe0", "probe1", Op::HA_SWITCH_PRIMARY, HA, "HA not configured", -1, -1},
           {"probe0", "probe1", Op::HA_TEST_REACHABILITY, HA, "HA not configured", 1, 0},
           {"probe0", "router0", Op::HA_TEST_REACHABILITY, HA, "from  primary  domain router", 1, -1},
           {"probe0", "router0", Op::HA_SWITCH_BACKUP, ERR, "Unable to dispatch e=unsupported HA Control message in router", 0, 0},
       })
    Check(*domain, e);
  // The HA request never reached the executor, and the agent still serves.
  EXPECT_EQ(CountText(domain->AgentLog("probe1"), "HA CONTROL COMMAND : handling in responder"), 3);
  EXPECT_EQ(Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "")).command(),
            VRP::Message_Command_HELLO_RESPONSE);
}

TEST_F(HaControlTest, ReachabilityAndSwitchesOnAPrimaryAndABackupNode) {
  Start(true);
  // The backup router is down: the test of the other pair times out after its second.
  Check(*domain, {"probe0", "probe1", Op::HA_TEST_REACHABILITY, OK, "Timeout", 1, 0});

  backupRouter = domain->StartRouter(true);
  ASSERT_TRUE(WaitForText(domain->RouterLog("router0", true), "Successfully registered this command responder"))
      << backupRouter->output();
  agents["probe2"] = domain->StartAgent("probe2", /*backup=*/true);
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe2"), "INTERNAL REP bind success"));
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe2"), "REGISTRATION SUCCESS"));

  for (const Expect& e : std::vector<Expect>{
           {"probe0", "probe1", Op::HA_TEST_REACHABILITY, OK, "", 1, 1},
           {"probe0", "probe1", Op::HA_SWITCH_PRIMARY, HA, "already connected to PRIMARY domain", -1, -1},
           {"probe2", "probe2", Op::HA_SWITCH_BACKUP, HA, "already connected to BACKUP domain", -1, -1},
           {"probe2", "probe2", Op::HA_TEST_REACHABILITY, OK, "", 1, 1},
           {"probe2", "router0", Op::HA_TEST_REACHABILITY, HA, "from  backup  domain router", -1, 0},
       })
    Check(*domain, e);

  // A switch is answered first; then the node's framework ends for the agent to restart in the other mode.
  Check(*domain, {"probe0", "probe1", Op::HA_SWITCH_BACKUP, OK, "exiting and reconnecting to BACKUP domain", -1, -1});
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe1"), "[TESTAGENT] framework ended probe1"));
  EXPECT_EQ(agents["probe1"]->Wait(), 0);
  EXPECT_TRUE(WaitForText(domain->AgentLog("probe1"), "HA-SWITCH : Requestor thread quit (step 3/3) "));
}

// A node told to switch while a request of its local caller is out (here one held by the other node; the
// switch's own answer when sent through the switching node) ends its requester only once that answer is
// passed on.
TEST_F(HaControlTest, ARequestOutWhenItsNodeSwitchesIsStillAnswered) {
  Start(true);
  backupRouter = domain->StartRouter(true);
  ASSERT_TRUE(WaitForText(domain->RouterLog("router0", true), "Successfully registered this command responder"));
  const std::string held = domain->Dir() + "/held";
  VRP::Message reply;
  std::string failure;
  std::thread caller([&] {
    try {
      reply = Exchange(domain->RequestEndpoint("probe0"), HelloTo("probe1", "hold " + held), 30);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // However the test ends, the held request ends and its caller with it.
  struct Release {
    const std::string& path;
    std::thread& caller;
    ~Release() {
      WriteFile(path, "");
      if (caller.joinable()) caller.join();
    }
  } release{held, caller};
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(held + ".held"); }));

  Check(*domain, {"probe1", "probe0", Op::HA_SWITCH_BACKUP, OK, "exiting and reconnecting to BACKUP domain", -1, -1});
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "[CTLREQ][probe0] Rcv SUBSYSTEM_EXIT"));
  WriteFile(held, "");
  caller.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(reply.hello_response().greeting(), "hello from probe1") << reply.ShortDebugString();
  ASSERT_TRUE(WaitForText(domain->AgentLog("probe0"), "[TESTAGENT] framework ended probe0"));
  EXPECT_EQ(agents["probe0"]->Wait(), 0);
}

}  // namespace
}  // namespace veltor::test
