#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/alerts/TCABase.h"
#include "engine/alerts/TCACounterItem.h"
#include "engine/alerts/TCASessTracker.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

using State = CXTCACounterItem::State;

// Configures `tca` from one row given as the values of the owner's query.
template <typename T>
bool ConfigureFrom(T& tca, const std::string& table, const std::string& columns, const std::string& values) {
  sqlite3x::sqlite3_connection db(":memory:");
  db.executenonquery("CREATE TABLE " + table + " (" + columns + ");");
  db.executenonquery("INSERT INTO " + table + " VALUES (" + values + ");");
  sqlite3x::sqlite3_command cmd(db, "SELECT " + columns + " FROM " + table + ";");
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  EXPECT_TRUE(cur.step());
  return tca.Configure(db, cur);
}

const char* const kCIColumns =
    "id, Name, HandlerCLSID, TargetGUID, TargetKey, TargetStatID, HiWater, HiWaterSus, LoWater, LoWaterSus, "
    "ConfigString, DisposalString, Priority";

std::unique_ptr<CXTCACounterItem> CounterAlert(long hi, int hiSus, long lo, int loSus, const std::string& keys = "0A.00.00.01") {
  auto tca = std::make_unique<CXTCACounterItem>();
  const bool ok = ConfigureFrom(*tca, "VELTOR_CI_TCAS", kCIColumns,
                                "3, 'Big', '', '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}', '" + keys + "', 0, " +
                                    std::to_string(hi) + ", " + std::to_string(hiSus) + ", " + std::to_string(lo) +
                                    ", " + std::to_string(loSus) + ", 'cfg', 'page', 2");
  EXPECT_TRUE(ok);
  return tca;
}

struct Collected {
  std::vector<std::string> statuses, texts;
};

Collected Collect(CXTCACounterItem& tca) {
  std::vector<PMS_ALERT_UPDATE_TCA*> out;
  tca.CollectAlerts({1060, 0}, out);
  Collected c;
  for (PMS_ALERT_UPDATE_TCA* r : out) {
    EXPECT_EQ(GUIDToString(r->head.guid), CXAlertGroup::kThresholdGroup);
    EXPECT_EQ(r->alert_id, 3);
    EXPECT_EQ(r->priority, 2);
    c.statuses.push_back(r->classification);
    c.texts.push_back(r->message);
    FreePMS(&r->head);
  }
  return c;
}

TEST(TCABase, SustainCountsDecideWhenTheStateFlips) {
  CXTCABase b;
  b.highSustain = 3;
  b.lowSustain = 2;
  b.OnLowCrossing(1);  // before any alarm: only the high count is reset
  EXPECT_EQ(b.alarm, 0);
  EXPECT_EQ(b.cleared, 0);
  b.OnHighCrossing(10);
  b.OnHighCrossing(11);
  EXPECT_EQ(b.alarm, 0);
  b.OnHighCrossing(12);
  EXPECT_EQ(b.alarm, 1);
  EXPECT_EQ(b.transitionTime, 12u);
  b.lowCount = 5;
  b.OnHighCrossing(13);  // in alarm: nothing but the low count changes
  EXPECT_EQ(b.transitionTime, 12u);
  EXPECT_EQ(b.lowCount, 0);
  b.OnLowCrossing(14);
  EXPECT_EQ(b.alarm, 1);
  b.OnLowCrossing(15);
  EXPECT_EQ(b.alarm, 0);
  EXPECT_EQ(b.cleared, 1);
  EXPECT_EQ(b.transitionTime, 15u);
  EXPECT_EQ(b.highCount, 0);
}

// One reading per flush for one key, each followed by a collection: the state after it and what it reported.
TEST(CounterItemTCA, ReadingSequencesWalkTheKeyStates) {
  struct Step {
    long value;
    int state;  // -1: the key is no longer tracked
    const char* reported;
  };
  struct Case {
    const char* what;
    long hi;
    int hiSus;
    long lo;
    int loSus;
    std::vector<Step> steps;
  } cases[] = {
      {"rise, alarm, fall, clear", 100, 2, 50, 2,
       {{150, State::kRising, ""}, {150, State::kInAlarm, "ALARM"}, {40, State::kFalling, ""},
        {40, -1, "CLEAR"}}},
      {"in band resets the counts", 100, 2, 50, 2,
       {{150, State::kRising, ""}, {70, State::kRising, ""}, {150, State::kRising, ""}, {150, State::kInAlarm, "ALARM"},
        {40, State::kFalling, ""}, {70, State::kFalling, ""}, {40, State::kFalling, ""}, {150, State::kInAlarm, ""}}},
      {"a rising key that falls is dropped", 100, 3, 50, 1, {{150, State::kRising, ""}, {10, -1, ""}}},
      {"single threshold ends without clear", 100, 1, 0, 5, {{101, State::kInAlarm, "ALARM"}, {99, -1, ""}}},
      {"high water 0 is 1", 0, 1, 0, 1, {{1, -1, ""}, {2, State::kInAlarm, "ALARM"}}},
      {"high sustain 0 never alarms", 100, 0, 50, 1, {{150, State::kRising, ""}, {150, State::kRising, ""}}},
  };
  for (const Case& c : cases) {
    auto tca = CounterAlert(c.hi, c.hiSus, c.lo, c.loSus);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const long v = s.value;
      EXPECT_TRUE(tca->EvaluateValues("0A.00.00.01", &v, 1));
      const Collected got = Collect(*tca);
      const auto it = tca->States().find("0A.00.00.01");
      EXPECT_EQ(it == tca->States().end() ? -1 : static_cast<int>(it->second.state), s.state) << c.what << " #" << i;
      EXPECT_EQ(got.statuses, (*s.reported ? std::vector<std::string>{s.reported} : std::vector<std::string>{}))
          << c.what << " #" << i;
    }
  }
}

TEST(CounterItemTCA, TheAlarmTextNamesTargetKeyMeterAndWaterMarks) {
  auto tca = CounterAlert(100, 1, 50, 1);
  const long v = 150;
  tca->EvaluateValues("0A.00.00.01", &v, 1);
  EXPECT_EQ(Collect(*tca).texts, std::vector<std::string>{"Item [{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86},0A.00.00.01,0] "
                                                          "is now 150  Hi=100, Lo=50[Big|page 10.0.0.1]"});
  auto single = CounterAlert(100, 1, 0, 1);
  const long w = 101;
  single->EvaluateValues("0A.00.00.01", &w, 1);
  EXPECT_EQ(Collect(*single).texts, std::vector<std::string>{"Item [{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86},0A.00.00.01,"
                                                             "0] is now 101  Hi=100, Lo=0[Big|page 10.0.0.1]"});
}

TEST(CounterItemTCA, OnlyTheValuesUpToTheFirstHighOneAreRead) {
  auto tca = CounterAlert(100, 2, 50, 1);
  const long values[] = {10, 150, 150, 150};
  tca->EvaluateValues("0A.00.00.01", values, 4);
  ASSERT_EQ(tca->States().size(), 1u);
  EXPECT_EQ(tca->States().begin()->second.state, State::kRising);
  EXPECT_EQ(tca->States().begin()->second.hits, 1);
  tca->EvaluateValues("0A.00.00.01", values, 0);
  EXPECT_EQ(tca->States().begin()->second.hits, 1);
}

TEST(CounterItemTCA, KeyFiltersHoldExactKeysAndRanges) {
  auto tca = CounterAlert(100, 1, 50, 1, "0A.01.01.01~0A.01.01.09,0A.02.00.00");
  EXPECT_EQ(tca->FilterEntries(), 2u);
  for (const char* held : {"0A.01.01.01", "0A.01.01.05", "0A.02.00.00"}) EXPECT_TRUE(tca->HoldsKey(held)) << held;
  for (const char* not_held : {"0A.01.01.09", "0A.02.00.01", "0A.00.00.01"})
    EXPECT_FALSE(tca->HoldsKey(not_held)) << not_held;
  EXPECT_FALSE(CounterAlert(100, 1, 50, 1, "")->HoldsKey("0A.00.00.01"));

  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  CXTCACounterItem bad;
  EXPECT_FALSE(ConfigureFrom(bad, "VELTOR_CI_TCAS", kCIColumns,
                             "3, 'Big', '', '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}', '0A.01~0A.02~0A.03', 0, 100, 1, "
                             "50, 1, '', '', 1"));
  EXPECT_TRUE(log.Has("TCA Key Filter Range not in correct format (expecting 0A.01.01.01~0A.01.01.020A.01~0A.02~0A.03"));
}

TEST(CounterItemTCA, NewKeysAreRefusedOnceTheMostTrackedKeysAreExceeded) {
  auto tca = CounterAlert(100, 2, 50, 1);
  tca->SetMaxRangeAlerts(100);
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  const long v = 500;
  for (int i = 0; i < 102; ++i) tca->EvaluateValues(("k" + std::to_string(1000 + i)).c_str(), &v, 1);
  EXPECT_EQ(tca->States().size(), 101u);
  EXPECT_TRUE(log.Has("TCA Counter Item: Range based alerts -- max range hit at 100 will not track new items until "
                      "alerts clear out"));
  // The tracked keys go on; a key the group no longer holds reads as 0 and falls.
  tca->EvaluateValues("k1000", &v, 1);
  EXPECT_EQ(tca->States().at("k1000").state, State::kAlarmDue);
  EXPECT_EQ(tca->ExplicitKeys().size(), 101u);
  Collect(*tca);
  const long zero = 0;
  tca->Evaluate("k1000", &zero, 1);
  EXPECT_EQ(Collect(*tca).statuses, std::vector<std::string>{"CLEAR"});
  EXPECT_EQ(tca->States().count("k1000"), 0u);
}

const char* const kSTColumns =
    "id, Name, HandlerCLSID, veltor_sess_tracker_policy_id, HiWater, FilterString, ConfigString, DisposalString, "
    "Priority";

std::vector<std::string> CollectFlows(CXTCASessTracker& tca) {
  std::vector<PMS_ALERT_UPDATE_TCA*> out;
  tca.CollectAlerts({1060, 0}, out);
  std::vector<std::string> texts;
  for (PMS_ALERT_UPDATE_TCA* r : out) {
    EXPECT_EQ(GUIDToString(r->head.guid), CXAlertGroup::kFlowTrackerGroup);
    EXPECT_EQ(r->head.tv.tv_sec, 0);
    EXPECT_STREQ(r->classification, "ALARM");
    EXPECT_EQ(r->alert_id, 9);
    EXPECT_EQ(r->priority, 4);
    texts.push_back(r->message);
    FreePMS(&r->head);
  }
  return texts;
}

TEST(SessTrackerTCA, OneAlarmPerFlowAboveTheHighWaterWithItsLatestMetric) {
  CXTCASessTracker tca;
  ASSERT_TRUE(ConfigureFrom(tca, "VELTOR_ST_TCAS", kSTColumns, "9, 'Fat', '', 12, 1000, '', 'c', 'page', 4"));
  EXPECT_EQ(tca.subclassInt, 12);
  const std::string a = "06A:0A.00.00.02:p-C350_0A.00.00.01:p-0050";
  const std::string b = "06A:0A.00.00.03:p-C350_0A.00.00.01:p-0050";
  tca.OnFlowKey(a, 1000);
  EXPECT_TRUE(CollectFlows(tca).empty());
  tca.OnFlowKey(a, 2000);
  tca.OnFlowKey(a, 1500);
  tca.OnFlowKey(b, 1001);
  const std::vector<std::string> texts = CollectFlows(tca);
  ASSERT_EQ(texts.size(), 2u);
  const std::string textA = "Flow ID  (" + a + ") flow metric is now 1500, crossed 1000[Fat|page]";
  const std::string textB = "Flow ID  (" + b + ") flow metric is now 1001, crossed 1000[Fat|page]";
  EXPECT_TRUE((texts == std::vector<std::string>{textA, textB}) || (texts == std::vector<std::string>{textB, textA}));
  // Every flush starts afresh.
  EXPECT_TRUE(CollectFlows(tca).empty());
}

}  // namespace
