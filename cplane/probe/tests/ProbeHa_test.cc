// The probe agent in a domain with a backup router pair: a switch restarts the agent in the other mode,
// registered with the other pair's router.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/ProcUtils.h"
#include "cplane/probe/tests/ProbeAgentFixture.h"

namespace veltor::test {
namespace {

namespace fs = std::filesystem;

class ProbeHaTest : public ProbeAgentTest {
 protected:
  void SetUp() override {
    options.backupPair = true;
    ProbeAgentTest::SetUp();
  }
  void TearDown() override {
    // The restarted agents are no children of the test.
    if (const pid_t pid = veltor::test::SignalFromPidFile(PidFile(), SIGTERM, domain->Dir())) {
      EXPECT_TRUE(WaitGone(pid));
    }
  }
  std::string PidFile() const { return domain->Dir() + "/run/probe0/run/veltor_cp_probe.pid"; }
  std::unique_ptr<CPeerProcess> StartBackupRouter() {
    std::unique_ptr<CPeerProcess> backup = domain->StartRouter(true);
    EXPECT_TRUE(WaitForText(domain->RouterLog("router0", true), "Successfully registered this command responder"));
    return backup;
  }
  VRP::Message Switch(VRP::HAControlRequest_HAOperation operation) {
    VRP::Message msg;
    msg.set_command(VRP::Message_Command_HA_CONTROL_REQUEST);
    msg.mutable_ha_control_request()->set_operation(operation);
    return Send(msg);
  }
  bool Primary() {
    VRP::Message hello;
    hello.set_command(VRP::Message_Command_HELLO_REQUEST);
    const VRP::Message reply = Send(hello);
    EXPECT_EQ(reply.command(), VRP::Message_Command_HELLO_RESPONSE) << reply.ShortDebugString();
    return reply.hello_response().is_primary();
  }
  // Whether the agent's log comes to hold `count` registrations.
  bool Registered(int count) {
    return WaitUntil([&] { return CountText(ProbeLog(), "REGISTRATION SUCCESS") >= count; }, 30);
  }
};

TEST_F(ProbeHaTest, SwitchesRestartTheAgentInTheOtherMode) {
  std::unique_ptr<CPeerProcess> backupRouter = StartBackupRouter();
  EXPECT_TRUE(Primary());

  const VRP::Message toBackup = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_BACKUP);
  ASSERT_EQ(toBackup.command(), VRP::Message_Command_OK_RESPONSE) << toBackup.ShortDebugString();
  EXPECT_EQ(toBackup.ha_control_response().message(), "exiting and reconnecting to BACKUP domain");
  ASSERT_TRUE(Registered(2)) << ReadAll(ProbeLog());
  ASSERT_TRUE(WaitForText(domain->RouterLog("router0", true), "probe0"));
  EXPECT_FALSE(Primary());

  const VRP::Message toPrimary = Switch(VRP::HAControlRequest_HAOperation_HA_SWITCH_PRIMARY);
  EXPECT_EQ(toPrimary.ha_control_response().message(), "exiting and reconnecting to PRIMARY domain");
  ASSERT_TRUE(Registered(3)) << ReadAll(ProbeLog());
  EXPECT_TRUE(Primary());
}

}  // namespace
}  // namespace veltor::test
