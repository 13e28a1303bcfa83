/*
 * Loads threshold rules from a throwaway configuration database with CStatValRules::Init and
 * checks which parent keys Apply copies from group kP to group kD. A rule compares one meter of a
 * parent key with a fixed value, and a key that passes is copied with all its meters. The load
 * tests separate rows that are skipped, those of inactive groups, from rows that end the load with
 * an exception and leave no rules behind.
 */
#include "engine/generators/StatValRules.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

std::string Rule(const char* counter, const char* parent, int stat, const std::string& op, long long value) {
  return "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID, StatID, Operator, StatVal) "
         "VALUES (" + Q(counter) + "," + Q(parent) + "," + std::to_string(stat) + "," + Q(op) + "," +
         std::to_string(value) + ");\n";
}

TEST(StatValRules, OperatorsCopyPassingKeysWhole) {
  struct Case {
    std::string op;
    long long threshold;
    std::vector<int64_t> meters;  // meter 0 and 1 of the parent key; -1 unset
    bool copied;
  };
  // Values and thresholds are signed: -10 passes "< -5" and -5 does not. The last passing case
  // uses -2 because the rig takes -1 to mean unset. In the final case an unset meter read as 0, or
  // as -1, would pass "< 100", so it shows that presence is checked before the comparison.
  const std::vector<Case> cases = {
      {">", 1000, {1500, 7}, true},   {">", 1000, {1000, 7}, false}, {"=", 5, {5, 0}, true},
      {"==", 5, {6, 0}, false},       {"<", -5, {-10, 1}, true},     {"<", -5, {-5, 1}, false},
      {">=", -5, {-5, 1}, true},      {"<=", 3, {4, 1}, false},      {"!=", 0, {2, 1}, true},
      {"<>", 0, {0, 1}, false},       {"<>", 0, {3, 1}, true},       {">", -100, {-2, 5}, true},
      // a key without the meter never fires, whatever the operator
      {"<>", 0, {-1, 9}, false},      {"<", 100, {-1, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.threshold));
    GeneratorDb db(Rule(kD, kP, 0, c.op, c.threshold));
    CStatValRules rules;
    rules.Init(db.path);
    TestDatagram d(db.path);
    d.Key(kP, "0A.00.00.01", c.meters);
    rules.Apply(d.acc());
    // The rule looks at meter 0 only; comparing the full text of both groups shows that meter 1
    // came along too.
    if (c.copied)
      EXPECT_EQ(d.Keys(kD), d.Keys(kP));
    else
      EXPECT_TRUE(d.Keys(kD).empty());
  }
}

TEST(StatValRules, FourKeysFillTheGroupAndTwoRulesCopyTwice) {
  GeneratorDb db(Rule(kD, kP, 0, ">", 0) + Rule(kD, kP, 1, ">", 0));
  CStatValRules rules;
  rules.Init(db.path);
  TestDatagram d(db.path);
  // C has no meter 1, so rule 2 passes over it and B's second copy is the one refused. The second
  // copy of A is a separate key with 1/1, not a sum of 2/2 in the first.
  d.Key(kP, "A", {1, 1}).Key(kP, "B", {1, 1}).Key(kP, "C", {1, -1});
  rules.Apply(d.acc());
  // Rule 1 copies A, B and C; rule 2 copies A, and B finds the block full.
  EXPECT_EQ(d.Keys(kD), (std::vector<std::string>{"A=1/1/-", "B=1/1/-", "C=1/-/-", "A=1/1/-"}));
  EXPECT_GT(d.acc().Dropped(), 0u);
}

TEST(StatValRules, RowsOfDisabledGroupsAreSkippedAndTheRestLoaded) {
  // StatID 31 is the highest accepted, as 32 is refused in the next test, and a negative threshold
  // is valid. One row of three is skipped, which leaves the 2 expected below.
  GeneratorDb db(Rule(kD, kOff, 0, ">", 1) + Rule(kD, kP, 0, ">", 1) + Rule(kD, kP, 31, "<=", -1));
  LogCapture log(db.log);
  CStatValRules rules;
  rules.Init(db.path);
  EXPECT_EQ(rules.Rules().size(), 2u);
  for (const std::string& line : std::vector<std::string>{"StatIdValProc: Skipping disabled cg p=" + std::string(kOff),
                                                          "CounterGroupStatIdVals  Init: Created 2 statval counter groups "})
    EXPECT_TRUE(log.Has(line)) << line;
}

// A row that cannot be applied as written stops the load, wherever it stands, and nothing is kept: the
// stage that loads it is not built.
TEST(StatValRules, ARowThatCannotBeAppliedStopsTheLoad) {
  const struct {
    std::string row, line;
  } cases[] = {
      {Rule(kD, "{bad}", 0, ">", 1), "CounterGroupStatIdVals  Init: One of the GUIDs is in an invalid format"},
      {Rule(kD, kP, 0, "=>", 1),
       "CounterGroupStatIdVals  Init:  Unknown operator for statval based counter group. Offending operator = =>"},
      {Rule(kD, kP, 32, ">", 1), "Offending StatID = 32"},
      {Rule(kD, kP, -1, ">", 1), "Offending StatID = -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The bad row stands between two good ones, so a valid rule has been read before the failure;
    // Empty() below proves that it is dropped as well.
    GeneratorDb db(Rule(kD, kP, 0, ">", 1) + c.row + Rule(kD, kP, 1, ">", 1));
    LogCapture log(db.log);
    CStatValRules rules;
    // The exception text is the same for every bad row; only the log line tells which value was at
    // fault.
    EXPECT_EQ(ThrownText<std::domain_error>([&] { rules.Init(db.path); }),
              "Non Sql error configuring cg statval, may have to quit");
    EXPECT_TRUE(rules.Empty());
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_TRUE(log.Has("Error configuring StatIdVals (may have to quit) Non Sql error configuring cg statval, may have to quit"));
    // These words belong to the closing "Created N statval counter groups" line, which a failed
    // load must not write.
    EXPECT_FALSE(log.Has("statval counter groups"));
  }
}

TEST(StatValRules, AnSqlErrorEndsTheSetUp) {
  // No rule rows follow the DROP, since inserting one would make building the database fail
  // instead of Init.
  GeneratorDb db("DROP TABLE VELTOR_COUNTER_GROUP_STATVALS;");
  LogCapture log(db.log);
  CStatValRules rules;
  EXPECT_THROW(rules.Init(db.path), std::exception);
  EXPECT_TRUE(log.Has("Error configuring StatIdVals (may have to quit) "));
}

}  // namespace
