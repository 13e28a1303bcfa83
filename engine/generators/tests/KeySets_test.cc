#include "engine/generators/KeySets.h"

#include <gtest/gtest.h>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

// A keyset row (id `id`) of group D on parent P and its key rows.
std::string Keyset(int id, const std::string& meterOnly, const std::vector<std::pair<std::string, std::string>>& keys,
                   const char* counter = kD, const char* parent = kP) {
  std::string sql = "INSERT INTO VELTOR_COUNTER_GROUP_KEYSETS (id, CounterGUID, ParentCounterGUID, MeterOnlyKeysets) "
                    "VALUES (" + std::to_string(id) + "," + Q(counter) + "," + Q(parent) + "," + Q(meterOnly) + ");\n";
  for (const auto& [name, from] : keys)
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSET_KEYS (veltor_counter_group_keyset_id, KeysetKey, KeyFrom) VALUES (" +
           std::to_string(id) + "," + Q(name) + "," + Q(from) + ");\n";
  return sql;
}

TEST(KeySets, ParentKeysMapByPrefixAndRange) {
  struct Case {
    std::string meterOnly;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::string> parent;
    std::vector<std::string> expected;
  };
  const std::string net = "0A.01.01.00~0A.01.02.00";
  const std::vector<Case> cases = {
      // range ends: the low end is in, the high end out
      {"true", {{"NET1", net}}, {"0A.01.01.00", "0A.01.01.FF", "0A.01.02.00"}, {"NET1=1/-/-", "NET1=1/-/-"}},
      // unlisted keys pass unchanged unless the group meters only keysets ("TRUE" counts as true)
      {"false", {{"NET1", net}}, {"0A.01.02.00"}, {"0A.01.02.00=1/-/-"}},
      {"TRUE", {{"NET1", net}}, {"0A.01.02.00"}, {}},
      {"", {{"NET1", net}}, {"0B.00.00.01"}, {"0B.00.00.01=1/-/-"}},
      // a point key holds every key it is a prefix of, and the keys that are its prefixes
      {"true", {{"P", "0A.01"}}, {"0A.01.02.03", "0A", "0A.02"}, {"P=1/-/-", "P=1/-/-"}},
      // overlapping elements: the later one is not inserted
      {"true", {{"A", "0A.01.01.00~0A.01.03.00,0A.01.02.05"}}, {"0A.01.02.05"}, {"A=1/-/-"}},
      {"true", {{"A", net}, {"B", "0A.01.01.80"}}, {"0A.01.01.80"}, {"A=1/-/-"}},
      // a malformed range drops that piece only
      {"false", {{"A", "0A.01.01.00~,0A.02"}}, {"0A.01.01.05", "0A.02.00.01"}, {"0A.01.01.05=1/-/-", "A=1/-/-"}},
      // a name the accumulator cannot hold is never written
      {"false", {{std::string(125, 'N'), "0A"}, {"OK", "0B"}}, {"0A.00.00.01", "0B.00.00.01"}, {"OK=1/-/-"}},
      // the group takes four keys, then no more
      {"false", {}, {"K1", "K2", "K3", "K4"}, {"K1=1/-/-", "K2=1/-/-", "K3=1/-/-", "K4=1/-/-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.empty() ? "none" : c.keys[0].second);
    GeneratorDb db(Keyset(1, c.meterOnly, c.keys));
    CKeySets keysets;
    keysets.Init(db.path);
    TestDatagram d(db.path);
    for (const std::string& k : c.parent) d.Key(kP, k);
    keysets.Apply(d.acc());
    EXPECT_EQ(d.Keys(kD), c.expected);
  }
}

TEST(KeySets, TwoRowsOfOneGroupAddTwice) {
  GeneratorDb db(Keyset(1, "false", {{"NET", "0A"}}) + Keyset(2, "false", {{"NET", "0A"}}));
  CKeySets keysets;
  keysets.Init(db.path);
  TestDatagram d(db.path);
  d.Key(kP, "0A.00.00.01").Key(kP, "0B.00.00.01");
  keysets.Apply(d.acc());
  EXPECT_EQ(d.Keys(kD), (std::vector<std::string>{"NET=1/-/-", "0B.00.00.01=1/-/-", "NET=1/-/-", "0B.00.00.01=1/-/-"}));
}

TEST(KeySets, LoadingLogsBadRowsAndGoesOn) {
  GeneratorDb db(Keyset(1, "true", {{"A", "0A"}}, kD, "{bad}") + Keyset(2, "true", {{"A", "0A"}}, kD, kOff) +
                 Keyset(3, "true", {{"A", "a~b~c,0A"}}));
  LogCapture log(db.log);
  CKeySets keysets;
  keysets.Init(db.path);
  ASSERT_EQ(keysets.Entries().size(), 1u);
  EXPECT_EQ(keysets.Entries()[0].ranges.size(), 1u);
  for (const std::string& line : std::vector<std::string>{
           "CounterGroupKeysets  Init: One of the GUIDs is in an invalid format",
           "KeySetProc: Skipping disabled cg p=" + std::string(kOff),
           "Key Set Range not in correct format (expecting 0A.01.01.01~0A.01.01.02) will not activate a~b~c",
           "CounterGroupKeysets  Init: Created 1 keyset counter groups "})
    EXPECT_TRUE(log.Has(line)) << line;
}

TEST(KeySets, AnSqlErrorEndsTheSetUp) {
  GeneratorDb db("DROP TABLE VELTOR_COUNTER_GROUP_KEYSET_KEYS;" + Keyset(1, "true", {}));
  LogCapture log(db.log);
  CKeySets keysets;
  EXPECT_THROW(keysets.Init(db.path), std::exception);
  EXPECT_TRUE(log.Has("Error configuring Keysets (may have to quit) "));
}

}  // namespace
