/*
 * Checks definitions that copy a parent group's block into a target group when the keys of a
 * filter group satisfy a list or an inverse list. Filter writes one definition row; a test then
 * loads the rows with Init, fills a datagram, calls Apply and reads the target group back. A
 * definition that does not fire leaves the target without a block, while one that fires on an
 * empty parent leaves an empty block. The remaining tests cover the order of definitions, hash
 * collisions, the meters set by an interface filter, and loading errors.
 */
#include "engine/generators/Dynagen.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "engine/generators/tests/support/GeneratorRig.h"

namespace {

using namespace veltor::test;

// A valid row fills exactly one of list and invList; loading refuses a row with both or with
// neither.
std::string Filter(const char* counter, const char* parent, const char* filter, const std::string& list,
                   const std::string& invList) {
  return "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID, FilterCounterGUID, FilterKeyList, "
         "FilterKeyInvList) VALUES (" + Q(counter) + "," + Q(parent) + "," + Q(filter) + "," + Q(list) + "," +
         Q(invList) + ");\n";
}

TEST(Dynagen, DefinitionsCopyTheParentBlockWhenTheFilterHolds) {
  struct Case {
    std::string name, list, invList;
    std::vector<std::string> filter;
    bool fires;
  };
  // An inverse list needs a filter block to fire: with no key of kF in the datagram the definition
  // stays silent, although the listed key is absent. The same holds for the list forms. The star
  // is not a pattern that matches everything: as a list it never fires, as an inverse list it
  // fires once the filter block exists.
  const std::vector<Case> cases = {
      {"unikey listed", "0A.01.01.01", "", {"0A.01.01.02", "0A.01.01.01"}, true},
      {"unikey absent", "0A.01.01.01", "", {"0A.01.01.02"}, false},
      {"list of two", "0A.01.01.01,0A.01.01.09", "", {"0A.01.01.09"}, true},
      {"range", "0A.01.01.00~0A.01.02.00", "", {"0A.01.01.77"}, true},
      {"inverse list, key absent", "", "0A.01.01.01", {"0A.01.01.02"}, true},
      {"inverse list, key present", "", "0A.01.01.01", {"0A.01.01.01"}, false},
      {"inverse list, no filter block", "", "0A.01.01.01", {}, false},
      {"=* never fires", "*", "", {"X"}, false},
      {"!* fires with a filter block", "", "*", {"X"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorDb db(Filter(kD, kP, kF, c.list, c.invList));
    CCmdDynagen dynagen;
    dynagen.Init(db.path);
    TestDatagram d(db.path);
    for (const std::string& k : c.filter) d.Key(kF, k);
    d.Key(kP, "A", {5}).Key(kP, "B", {6});
    dynagen.Apply(d.acc());
    // The copy is all or nothing: A and B with their meters 5 and 6, or no key.
    EXPECT_EQ(d.Keys(kD), c.fires ? d.Keys(kP) : std::vector<std::string>{});
  }
}

TEST(Dynagen, AnEmptyParentGivesAnEmptyBlockAndTheLastDefinitionWins) {
  // Unikey definitions run before linear ones: the linear copy of X replaces the unikey copy of P.
  GeneratorDb db(Filter(kD, kP, kF, "K", "") + Filter(kD, kX, kF, "", "NOPE") + Filter(kF, kOff, kF, "K", ""));
  CCmdDynagen dynagen;
  dynagen.Init(db.path);
  // The third row has a disabled parent and is not loaded.
  EXPECT_EQ(dynagen.Size(), 2u);
  TestDatagram d(db.path);
  // Both definitions fire: K is listed by the first, and NOPE is absent from a filter block that
  // exists. They share the target kD, so the one that runs last decides its content.
  d.Key(kF, "K").Key(kP, "A").Key(kX, "XKEY", {3});
  dynagen.Apply(d.acc());
  EXPECT_EQ(d.Keys(kD), std::vector<std::string>{"XKEY=3/-/-"});

  GeneratorDb empty(Filter(kD, kP, kF, "K", ""));
  CCmdDynagen only;
  only.Init(empty.path);
  TestDatagram e(empty.path);
  e.Key(kF, "K");
  only.Apply(e.acc());
  // The block has to exist even though the parent has no keys; the test of the keys alone could
  // not tell this from a definition that did not fire.
  EXPECT_TRUE(e.HasBlock(kD));
  EXPECT_TRUE(e.Keys(kD).empty());
}

TEST(Dynagen, UnikeyComparesTheKeyTextNotOnlyItsHash) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  // Searches the texts 000000, 000001 and so on for two with the same hash. When emplace finds the
  // hash taken, it returns the earlier entry, which gives the first text of the pair, and filling
  // second ends the loop.
  for (int i = 0; second.empty(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06X", i);
    auto [it, added] = seen.emplace(KLenHash(buf), buf);
    if (!added) first = it->second, second = buf;
  }
  GeneratorDb db(Filter(kD, kP, kF, first, ""));
  CCmdDynagen dynagen;
  dynagen.Init(db.path);
  TestDatagram d(db.path);
  // Only the text that is not listed is in the datagram. Its hash equals that of the listed one,
  // so a comparison of hashes alone would fire here.
  d.Key(kF, second).Key(kP, "A");
  dynagen.Apply(d.acc());
  EXPECT_FALSE(d.HasBlock(kD));
}

TEST(Dynagen, FlowInterfaceFilterSetsInterfaceMeters) {
  GeneratorDb db(Filter(kD, kHosts, kIfaces, "IF1", "") + Filter(kX, kApps, kIfaces, "IF1", ""));
  CCmdDynagen dynagen;
  dynagen.Init(db.path);
  TestDatagram d(db.path);
  d.Key(kIfaces, "IF1", {-1, 100, -1});  // Recv 100, no Xmit
  d.Key(kHosts, "H0", {1, 2, 3}).Key(kHosts, "H1", {4, 5, 6});
  d.Key(kApps, "APP", {7});
  dynagen.Apply(d.acc());
  // The copy keeps meter 0 and rewrites the interface meters. H0, the first key, gets the received
  // 100 in meter 14 and 0 in 15, with meters 1 and 2 set to 0; H1 gets 100 in meter 1 and 0 in
  // meters 2, 14 and 15. The missing Xmit is written as 0, not left unset. For the application
  // group the pair goes to meters 8 and 9 instead.
  EXPECT_EQ(d.Keys(kD, 16), (std::vector<std::string>{"H0=1/0/0/-/-/-/-/-/-/-/-/-/-/-/100/0",
                                                        "H1=4/100/0/-/-/-/-/-/-/-/-/-/-/-/0/0"}));
  EXPECT_EQ(d.Keys(kX, 10), std::vector<std::string>{"APP=7/-/-/-/-/-/-/-/100/0"});
}

TEST(Dynagen, LoadingLogsBadRowsAndGoesOn) {
  // Each of the first four rows fails for a different reason: a malformed GUID, both lists given,
  // a disabled parent, neither list given. Only the fifth is loaded.
  GeneratorDb db(Filter(kD, "{bad}", kF, "K", "") + Filter(kD, kP, kF, "K", "L") + Filter(kD, kOff, kF, "K", "") +
                 Filter(kD, kP, kF, "", "") + Filter(kD, kP, kF, "K", ""));
  LogCapture log(db.log);
  CCmdDynagen dynagen;
  dynagen.Init(db.path);
  EXPECT_EQ(dynagen.Size(), 1u);
  for (const std::string& line : std::vector<std::string>{
           "CounterGroupFilter Init: One of the GUIDs is in an invalid format",
           "CounterGroupFilter Init: Both  FilterKeyList and FilterKeyInvList are specified. You can only use one",
           "Dynagen: Skipping disabled cg p=" + std::string(kD) + "f" + kOff + "t=" + kF,
           " Must specify one of FilterKeyList or FilterKeyInvList ",
           "CounterGroupFilter Init: Created 1 auto filtered counter groups "})
    EXPECT_TRUE(log.Has(line)) << line;
}

TEST(Dynagen, AnSqlErrorEndsTheSetUp) {
  GeneratorDb db("DROP TABLE VELTOR_COUNTER_GROUP_FILTERS;");
  LogCapture log(db.log);
  CCmdDynagen dynagen;
  EXPECT_THROW(dynagen.Init(db.path), std::exception);
  EXPECT_TRUE(log.Has("Dynamic Cmd Generator cannot initialized from DB " + db.path));
}

}  // namespace
