/*
 * Joins the keys of two or three groups into combined keys of a target group and checks which
 * joins are made, whose meters they take and what loading logs. Cross writes a definition row;
 * Crossed loads the rows, fills a datagram and runs the definitions once, after which the tests
 * read the target groups as key=meters texts. Sources have to be filled before Process, because
 * the joins are made from what the datagram holds at that moment. One test calls Resolve and the
 * two-argument Process itself, to check slots that were looked up beforehand.
 */
#include "engine/generators/CrossKeys.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

std::string Cross(const char* counter, const char* parent, const char* cross, const std::string& third = "") {
  return "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, CrosskeyCounterGUID, "
         "CrosskeyThirdCounterGUID) VALUES (" + Q(counter) + "," + Q(parent) + "," + Q(cross) + "," + Q(third) + ");\n";
}

// The definitions of `rows` run over a datagram holding the keys of kP (meter 0 counting from 1), of kF
// (10), of kX (20) and, already in a target, of kD (7).
struct Crossed {
  // Parent keys are metered 1, 2, 3 in the order given, while crossed keys all carry 10 and third
  // keys 20. A value in a combined key therefore tells which parent key it came from, and a 10 or
  // 20 would show that the wrong group was read. Keys in held are put into kD before the run and
  // use up room there.
  Crossed(const std::string& rows, const std::vector<std::string>& parent, const std::vector<std::string>& crossed,
          const std::vector<std::string>& third, const std::vector<std::string>& held = {})
      : db(rows) {
    cross.Init(db.path);
    d = std::make_unique<TestDatagram>(db.path);
    int64_t v = 0;
    for (const std::string& k : parent) d->Key(kP, k, {++v});
    for (const std::string& k : crossed) d->Key(kF, k, {10});
    for (const std::string& k : third) d->Key(kX, k, {20});
    for (const std::string& k : held) d->Key(kD, k, {7});
    cross.Process(d->acc());
  }
  // Declared first because the other members are set up from db.path; members are destroyed in
  // reverse order, so the database outlives them.
  GeneratorDb db;
  CounterGroupCrossKey cross;
  std::unique_ptr<TestDatagram> d;
};

TEST(CrossKeys, CombinedKeysTakeTheParentsMeters) {
  struct Case {
    std::string name, rows;
    std::vector<std::string> parent, cross, third;
    std::vector<std::string> expected;
  };
  // The names give the length of the combined key, not of these strings: 122 characters plus \Z
  // make 124, which is kept, and 123 plus \Z make 125, which is left out.
  const std::string l124 = std::string(122, 'a'), l125 = std::string(123, 'a');
  // The number of keys decides the rule. Three parents by two crossed keys use the general rule:
  // each join has its own parent's meter, and the target is full after four, so C gets none. Two
  // by two uses the pairs rule, where the value follows the crossed key: joins with X carry 2, the
  // meter of B, and joins with Y carry 1, the meter of A. Within one group of three keys, A\B and
  // A\C take the meters of the later key, 2 and 3.
  const std::vector<Case> cases = {
      {"general rule, four keys at most", Cross(kD, kP, kF), {"A", "B", "C"}, {"X", "Y"}, {},
       {"A\\X=1/-/-", "A\\Y=1/-/-", "B\\X=2/-/-", "B\\Y=2/-/-"}},
      {"pairs rule", Cross(kD, kP, kF), {"A", "B"}, {"X", "Y"}, {},
       {"A\\X=2/-/-", "A\\Y=1/-/-", "B\\X=2/-/-", "B\\Y=1/-/-"}},
      {"pairs rule of one group", Cross(kD, kP, kP), {"A", "B"}, {}, {},
       {"A\\A=2/-/-", "A\\B=1/-/-", "B\\A=2/-/-", "B\\B=1/-/-"}},
      {"one group, first key with each later one", Cross(kD, kP, kP), {"A", "B", "C"}, {}, {},
       {"A\\B=2/-/-", "A\\C=3/-/-"}},
      {"three keys", Cross(kD, kP, kF, kX), {"A"}, {"X"}, {"T1", "T2"}, {"A\\X\\T1=1/-/-", "A\\X\\T2=1/-/-"}},
      {"three keys, no third key", Cross(kD, kP, kF, kX), {"A"}, {"X"}, {}, {}},
      {"124 characters in, 125 out", Cross(kD, kP, kF), {l124, l125}, {"Z"}, {}, {l124 + "\\Z=1/-/-"}},
      {"inactive target", Cross(kOff, kP, kF), {"A"}, {"X"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crossed run(c.rows, c.parent, c.cross, c.third);
    EXPECT_EQ(run.d->Keys(kD), c.expected);
  }
}

// A later definition over the same groups gets the joins the earlier one would make for it: also when the
// earlier target had no room for them all, or is one of the sources (so the sources changed in between).
TEST(CrossKeys, DefinitionsOverTheSameGroupsEachGetTheirJoins) {
  struct Case {
    std::string name, rows;
    std::vector<std::string> parent, cross, firstTarget;
    std::vector<std::string> first, second;  // the keys of kD, and of kX
  };
  const std::vector<std::string> pairs = {"A\\X=2/-/-", "A\\Y=1/-/-", "B\\X=2/-/-", "B\\Y=1/-/-"};
  // In the second case kD already holds three keys, so only A\X fits, yet kX must still receive
  // all four joins. In the third the first definition adds A\X, B\X and C\X to kF, which then
  // holds four keys. The second definition has to see those: A joined with each of the four fills
  // kX, all with A's meter 1. Reusing the joins made for the first definition would give A\X, B\X
  // and C\X instead.
  const std::vector<Case> cases = {
      {"two targets", Cross(kD, kP, kF) + Cross(kX, kP, kF), {"A", "B"}, {"X", "Y"}, {}, pairs, pairs},
      {"the first target full", Cross(kD, kP, kF) + Cross(kX, kP, kF), {"A", "B"}, {"X", "Y"}, {"D1", "D2", "D3"},
       {"D1=7/-/-", "D2=7/-/-", "D3=7/-/-", "A\\X=2/-/-"}, pairs},
      {"the first target a source", Cross(kF, kP, kF) + Cross(kX, kP, kF), {"A", "B", "C"}, {"X"}, {}, {},
       {"A\\X=1/-/-", "A\\A\\X=1/-/-", "A\\B\\X=1/-/-", "A\\C\\X=1/-/-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crossed run(c.rows, c.parent, c.cross, {}, c.firstTarget);
    EXPECT_EQ(run.d->Keys(kD), c.first);
    EXPECT_EQ(run.d->Keys(kX), c.second);
  }
}

// Slots found once in a table serve the datagrams keyed by it; a datagram keyed by another table, where the
// groups sit in other slots, is looked up itself.
TEST(CrossKeys, SlotsFoundInATableServeOnlyItsDatagrams) {
  GeneratorDb db(Cross(kD, kP, kF));
  CounterGroupCrossKey cross;
  cross.Init(db.path);
  CActiveGuidTable other;
  // The order of the groups is chosen so that they sit in slots other than those of the datagram's
  // own table.
  other.Rebuild({MiscUtils::ParseGUIDString(kF), MiscUtils::ParseGUIDString(kD), MiscUtils::ParseGUIDString(kP)});
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the datagram's table" : "another table");
    TestDatagram d(db.path);
    d.Key(kP, "A", {1}).Key(kP, "B", {2}).Key(kF, "X", {10}).Key(kF, "Y", {10});
    CounterGroupCrossKey::Slots slots;
    // In the second round the slots belong to a table the datagram is not keyed by. Process must
    // notice this and look the groups up itself; using the slots as they are would read the wrong
    // blocks. Both rounds therefore expect the same four joins.
    cross.Resolve(own ? d.table.get() : &other, slots);
    cross.Process(d.acc(), slots);
    EXPECT_EQ(d.Keys(kD), (std::vector<std::string>{"A\\X=2/-/-", "A\\Y=1/-/-", "B\\X=2/-/-", "B\\Y=1/-/-"}));
  }
}

TEST(CrossKeys, LoadingLogsBadRowsAndGoesOn) {
  // Of the four rows only the third loads: the first has a malformed GUID, the second a disabled
  // parent and the fourth a disabled target. A bad row must not stop the ones after it.
  GeneratorDb db(Cross(kD, "{bad}", kF) + Cross(kD, kOff, kF) + Cross(kD, kP, kF) + Cross(kOff, kP, kF));
  LogCapture log(db.log);
  CounterGroupCrossKey cross;
  cross.Init(db.path);
  EXPECT_EQ(cross.Entries().size(), 1u);
  // In the text for a skipped row, p= is followed by the target group, f by the parent and t= by
  // the crossed group.
  for (const std::string& line : std::vector<std::string>{
           "CounterGroupCrossKey Init: One of the GUIDs is in an invalid format",
           "Dynagen: Skipping disabled cg p=" + std::string(kD) + "f" + kOff + "t=" + kF,
           "CounterGroupCrossKey Init: Created 1 CROSS  crosskey counter groups "})
    EXPECT_TRUE(log.Has(line)) << line;
}

TEST(CrossKeys, AnSqlErrorEndsTheSetUp) {
  GeneratorDb db("DROP TABLE VELTOR_COUNTER_GROUP_CROSSKEYS;");
  LogCapture log(db.log);
  CounterGroupCrossKey cross;
  // Unlike a bad row, a failed query is both logged and thrown on, so the caller cannot carry on
  // with a half-loaded set.
  EXPECT_THROW(cross.Init(db.path), std::exception);
  EXPECT_TRUE(log.Has("Cross Key filter cannot be initialized from DB " + db.path));
}

}  // namespace
