// Counter-item threshold alerts in a traffic database as the back end builds them: one per VELTOR_CI_TCAS
// row of the group, evaluated at the group's flush; their records come back through the feedback queue to
// the threshold-crossing alert group, which sends them at its next flush.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/alerts/AlertGroupKind.h"
#include "engine/alerts/TCAFactories.h"
#include "engine/metering/CGMonitors.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

using veltor::test::CounterGroupRow;
using veltor::test::CounterVarsRows;

const char* const kHostsText = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const GUID kHosts = MiscUtils::ParseGUIDString(kHostsText);

// A traffic database with the Hosts group, the threshold-crossing alert group and alert 5 on the bytes of
// the hosts 0A.00.00.00 to 0A.00.01.00: high water 500 for `hiWaterSus` readings, single threshold.
std::unique_ptr<veltor::test::TrafDBRig> HostsWithAlert(const std::string& name, int hiWaterSus) {
  const std::string rows =
      CounterGroupRow(kHostsText, "Hosts2") + CounterVarsRows(kHostsText, "22") +
      "INSERT INTO VELTOR_ALERT_GROUPS (id, AlertGUID, AlertClassGUID, Name, Description, CommitSecs, CommitHiWater, "
      "SendToSyslog, RowStatus) VALUES (1, '" + std::string(CXAlertGroup::kThresholdGroup) +
      "', '', 'TCA', '', 10, 1, 'DISABLED', 'Active');\n"
      "INSERT INTO VELTOR_CI_TCAS (id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater, HiWaterSus, "
      "LoWater, LoWaterSus, ConfigString, DisposalString, Priority) VALUES (5, '" + name + "', '', '" +
      std::string(kHostsText) + "', '0A.00.00.00~0A.00.01.00', 0, 500, " + std::to_string(hiWaterSus) +
      ", 0, 1, '', 'page', 2);\n";
  return std::make_unique<veltor::test::TrafDBRig>(rows, "0", CounterItemTCAFactory(), "", [](CXTrafDB& db) {
    db.AddGroupKind(EGroupKind::Alert, MakeAlertGroupKind());
  });
}

TEST(CounterItemAlerts, AHostAboveTheHighWaterInAClosedMinuteReachesTheHubAsAnAlarm) {
  auto owned = HostsWithAlert("Big talker", 1);
  veltor::test::TrafDBRig& rig = *owned;
  ASSERT_TRUE(rig.initialised);
  ASSERT_EQ(rig.trafdb->FindCounterGroup(kHosts)->ItemAlerts().size(), 1u);
  for (auto [key, bytes, t] : {std::tuple{"0A.00.00.01", 700L, 1000L}, {"0A.00.00.01", 300L, 1010L},
                               {"0A.00.00.02", 400L, 1010L}, {"0B.00.00.01", 9000L, 1010L}})
    rig.trafdb->UpdateCounter(kHosts, key, 0, bytes, {t, 0});

  std::vector<std::string> alarms;
  for (long flush : {1080L, 1140L, 1200L}) {
    rig.trafdb->GlobalFlush({flush, 0});
    rig.DrainFeedback();
    std::string group;
    for (const FLUSHER::Message& m : rig.sink.Collect()) {
      if (m.command() == FLUSHER::Message::BEGIN_ALERT_FLUSH) group = m.begin_alert_flush().guid();
      if (m.command() == FLUSHER::Message::ALERT_FLUSH) {
        EXPECT_EQ(group, CXAlertGroup::kThresholdGroup);
        EXPECT_EQ(m.alert_flush().classification(), "ALARM");
        EXPECT_EQ(m.alert_flush().sig_id(), "5");
        alarms.push_back(m.alert_flush().dispatch_message_1());
      }
    }
  }
  EXPECT_EQ(alarms, std::vector<std::string>{"Item [{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86},0A.00.00.01,0] is now "
                                             "1000  Hi=500, Lo=0[Big talker|page 10.0.0.1]"});
}

// Throws from the bucket flush of one key, as a send that fails there: the group's flush ends part-way.
class FailingMonitor : public ICGMonitor {
 public:
  explicit FailingMonitor(const std::string* failKey) : m_failKey(failKey) {}
  void OnFlush(long, const char* key, int, const int64_t*) override {
    if (*m_failKey == key) throw std::runtime_error("send failed");
  }

 private:
  const std::string* m_failKey;
};

TEST(CounterItemAlerts, EachClosedMinuteCountsOnceTowardTheSustainEvenAfterAFlushThatFailedPartWay) {
  // The second flush fails at the key flushed after .01 or at none; .01 is above the high water in two
  // minutes, .02 in one. A minute read twice would take .01 past its ALARM unreported.
  for (const char* failKey : {"", "0A.00.00.02"}) {
    SCOPED_TRACE(failKey);
    auto owned = HostsWithAlert("Sustained", 2);
    veltor::test::TrafDBRig& rig = *owned;
    ASSERT_TRUE(rig.initialised);
    std::string failing;
    rig.trafdb->FindCounterGroup(kHosts)->InstallLuaMonitor(std::make_unique<FailingMonitor>(&failing));
    rig.trafdb->UpdateCounter(kHosts, "0A.00.00.01", 0, 700, {1000, 0});
    std::vector<std::string> alarms;
    for (long flush : {1020L, 1080L, 1140L, 1200L}) {
      if (flush == 1080) {
        rig.trafdb->UpdateCounter(kHosts, "0A.00.00.02", 0, 700, {1030, 0});
        rig.trafdb->UpdateCounter(kHosts, "0A.00.00.01", 0, 700, {1031, 0});
      }
      failing = flush == 1080 ? failKey : "";
      rig.trafdb->GlobalFlush({flush, 0});
      rig.DrainFeedback();
      for (const FLUSHER::Message& m : rig.sink.Collect())
        if (m.command() == FLUSHER::Message::ALERT_FLUSH)
          alarms.push_back(m.alert_flush().classification() + " " + m.alert_flush().dispatch_message_1());
    }
    EXPECT_EQ(alarms, std::vector<std::string>{"ALARM Item [{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86},0A.00.00.01,0] "
                                               "is now 700  Hi=500, Lo=0[Sustained|page 10.0.0.1]"});
  }
}

}  // namespace
