/*
 * Writes rule-set rows into a throwaway configuration database, loads them with CRuleSets::Init,
 * and checks what Apply adds to a datagram or what the load logs. Rules test the keys of group kF,
 * results land in kD, and kP is the parent mirrored when no rule passes. The datagram takes its
 * table of active groups from the same database. Expected texts such as "A=1/-/-" show meters 0 to
 * 2, with a dash for an unset one.
 */
#include "engine/generators/RuleSets.h"

#include <gtest/gtest.h>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

// An empty rule list yields just the group row. Q adds quotes without escaping, so no text passed
// here may hold a single quote.
std::string Ruleset(int id, const std::vector<std::pair<std::string, std::string>>& rules, const char* counter = kD,
                    const char* parent = kP) {
  std::string sql = "INSERT INTO VELTOR_COUNTER_GROUP_RULESETS (id, CounterGUID, ParentCounterGUID) VALUES (" +
                    std::to_string(id) + "," + Q(counter) + "," + Q(parent) + ");\n";
  for (const auto& [target, rule] : rules)
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESET_RULES (veltor_counter_group_ruleset_id, TargetKey, TargetRule) "
           "VALUES (" + std::to_string(id) + "," + Q(target) + "," + Q(rule) + ");\n";
  return sql;
}

TEST(RuleSets, FirstPassingRuleCountsOnceElseTheParentIsMirrored) {
  const std::string f = kF;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rules;
    std::vector<std::string> filter, parent;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no rules mirror the parent", {}, {}, {"A", "B"}, {"A=1/-/-", "B=2/-/-"}},
      {"first passing rule wins, with key 0's meters", {{"R1", f + "=X"}, {"R2", f + "=X,Y"}}, {"X"}, {"A", "B"},
       {"R1=1/-/-"}},
      {"second rule passes", {{"R1", f + "=Z"}, {"R2", f + "=X,Y"}}, {"Y"}, {"A"}, {"R2=1/-/-"}},
      {"no rule passes: parent keys", {{"R1", f + "=Z"}}, {"Y"}, {"A"}, {"A=1/-/-"}},
      {"passing rule without parent keys adds nothing", {{"R1", f + "=X"}}, {"X"}, {}, {}},
      {"a 125-character target adds nothing", {{std::string(125, 'T'), f + "=X"}}, {"X"}, {"A"}, {}},
      {"=* never passes", {{"R1", f + "=*"}}, {"X"}, {"A"}, {"A=1/-/-"}},
      {"!* passes with a filter block", {{"R1", f + "!*"}}, {"X"}, {"A"}, {"R1=1/-/-"}},
      {"!* fails without one", {{"R1", f + "!*"}}, {}, {"A"}, {"A=1/-/-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorDb db(Ruleset(1, c.rules));
    CRuleSets rulesets;
    rulesets.Init(db.path);
    TestDatagram d(db.path);
    for (const std::string& k : c.filter) d.Key(kF, k);
    // A puts 1 into meter 0 and any other key puts 2, so a result tells whose meters it took: R1=1
    // in the second case comes from A alone, where B would give 2 and a sum 3.
    for (const std::string& k : c.parent) d.Key(kP, k, {k == "A" ? 1 : 2});
    rulesets.Apply(d.acc());
    EXPECT_EQ(d.Keys(kD), c.expected);
  }
}

// Only X is in the filter group, so ruleset 1 counts WEB, while ruleset 2 looks for Y and falls
// back to the parent. Its copy of A and B replaces what kD held, and WEB is gone.
TEST(RuleSets, ALaterRulesetsBlockCopyReplacesAnEarlierTarget) {
  const std::string f = kF;
  GeneratorDb db(Ruleset(1, {{"WEB", f + "=X"}}) + Ruleset(2, {{"DNS", f + "=Y"}}));
  CRuleSets rulesets;
  rulesets.Init(db.path);
  TestDatagram d(db.path);
  d.Key(kF, "X").Key(kP, "A").Key(kP, "B");
  rulesets.Apply(d.acc());
  EXPECT_EQ(d.Keys(kD), (std::vector<std::string>{"A=1/-/-", "B=1/-/-"}));
}

TEST(RuleSets, LoadingLogsBadRowsAndRules) {
  const std::string f = kF;
  GeneratorDb db(Ruleset(1, {{"A", f + "=X"}}, kD, "{bad}") + Ruleset(2, {{"A", f + "=X"}}, kD, kOff) +
                 Ruleset(3, {{"BAD", f + "=a=b"}, {"OK", f + "=X"}}));
  LogCapture log(db.log);
  CRuleSets rulesets;
  rulesets.Init(db.path);
  // Rulesets 1 (bad GUID) and 2 (inactive parent) are left out; ruleset 3 stays with its one good
  // rule. The assertion is fatal because the next line indexes entry 0.
  ASSERT_EQ(rulesets.Entries().size(), 1u);
  EXPECT_EQ(rulesets.Entries()[0].rules.size(), 1u);
  for (const std::string& line : std::vector<std::string>{
           "CounterGroupRulesets  Init: One of the GUIDs is in an invalid format, check : " + std::string(kD) + " or {bad}",
           "Rule Set : Ingoring vacant blocks ",
           "Rule Set Error : Invalid rule for target : BAD bad rule : " + f + "=a=b will ignore this rule ",
           "CounterGroupRulesets  Init: Created 1 rule based counter groups "})
    EXPECT_TRUE(log.Has(line)) << line;
}

TEST(RuleSets, AnSqlErrorEndsTheSetUp) {
  // The ruleset has no rules on purpose: a rule would insert into the dropped table, and sqlite3
  // -bail would stop the script before its COMMIT.
  GeneratorDb db("DROP TABLE VELTOR_COUNTER_GROUP_RULESET_RULES;" + Ruleset(1, {}));
  LogCapture log(db.log);
  CRuleSets rulesets;
  EXPECT_THROW(rulesets.Init(db.path), std::exception);
  EXPECT_TRUE(log.Has("SQL Error configuring Rulesets (may have to quit) "));
}

}  // namespace
