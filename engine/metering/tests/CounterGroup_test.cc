/*
 * Loads counter groups from configuration rows through a TrafDBRig and checks them in two ways: by
 * reading the group's own state and by reading the messages a flush leaves in the rig's sink.
 * Updates go straight to the group, while flushes go through the rig's CXTrafDB with times chosen
 * by the test, so no test waits for a clock. Tests that read flushed messages empty the sink just
 * before GlobalFlush, so that what they collect afterwards comes from that flush. Load errors are
 * read from a LogCapture that must exist before the rig, because loading happens while the rig is
 * constructed.
 */
#include "engine/metering/CounterGroup.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/PubSink.h"
#include "engine/metering/tests/support/TrafDBRig.h"

namespace {

using veltor::test::CounterGroupRow;
using veltor::test::CounterVarsRows;
using veltor::test::LogCapture;
using veltor::test::TrafDBRig;

// One identifier in two forms: configuration rows and log texts use the string, lookups use the
// parsed GUID.
const char* const kText = "{AAAA0001-0000-0000-0000-000000000001}";
const GUID kGuid = MiscUtils::ParseGUIDString(kText);

timeval At(long s) { return {s, 0}; }

// Adds the bytes to meter 0 and 1 to meter 1, so meter 1 counts the updates: calls with 10 and 5
// bytes leave 15 and 2. Groups used with it need at least two meters.
void Meter(CXCounterGroup& g, const std::string& key, long bytes, long t) {
  const int meters[] = {0, 1};
  const long values[] = {bytes, 1};
  g.Update(key.c_str(), meters, values, 2, At(t));
}

class CounterGroup : public ::testing::Test {
 protected:
  // Probe name and time zone are process-wide, so they are set before a test body builds its rig.
  // The fixed zone is what lets a test compare formatted local times.
  CounterGroup() { g_strProbeID = "probe-c"; veltor::test::PinTimeZone("UTC"); }
  // Throws when the group did not load, which fails the test at once instead of going on with a
  // null pointer. The reference is valid only as long as the rig.
  static CXCounterGroup& Group(TrafDBRig& rig, const GUID& g = kGuid) {
    CXCounterGroup* group = rig.trafdb->FindCounterGroup(g);
    if (group == nullptr) throw std::runtime_error("group not loaded");
    return *group;
  }
};

TEST_F(CounterGroup, KeyRegistersTakeTheGoldenHashes) {
  TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  // The low 8 bits choose the register and the lowest set bit of the rest gives the rank. 0x5E is
  // 94, and 0x39FF51 ends in a 1 bit, so rank 1. For the empty key 0x24 is 36, and 0x63CAC4 ends
  // in two zero bits, so rank 3.
  Meter(g, "abc", 1, 100);  // MurmurHash2 0x39FF515E: register 94, rank 1
  Meter(g, "", 1, 100);     // 0x63CAC424: register 36, rank 3
  EXPECT_EQ(g.KeyRegisters().Register(94), 1);
  EXPECT_EQ(g.KeyRegisters().Register(36), 3);
  // Just the two metered keys may leave a mark; the group's totals item must not be counted as a
  // key.
  int set = 0;
  for (int i = 0; i < 256; ++i) set += g.KeyRegisters().Register(i) != 0;
  EXPECT_EQ(set, 2);
}

TEST_F(CounterGroup, UpdatesCountKeysHitsAndTotals) {
  TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  Meter(g, "k1", 10, 100);
  EXPECT_EQ(g.SliceUpdateCount(), 1u);
  EXPECT_EQ(g.SliceNewKeyCount(), 1u);
  EXPECT_EQ(g.SliceHitCount(), 0u);
  EXPECT_EQ(g.Stats()[CXCounterGroup::kUpdateMx], 1u);
  EXPECT_EQ(g.Stats()[CXCounterGroup::kNewInsert], 1u);
  // The second update finds the item: it is a hit and no new key, and both the item and the group
  // totals reach 10 + 5 = 15.
  Meter(g, "k1", 5, 101);
  EXPECT_EQ(g.ItemCount(), 1u);
  EXPECT_EQ(g.SliceHitCount(), 1u);
  EXPECT_EQ(g.Totals()->LiveValues()[0], 15);
  EXPECT_EQ(g.FindItem("k1")->LiveValues()[1], 2);
  // Cardinality: never creates an item; the exact set below 1000 items.
  g.UpdateCardinality("nokey", 1, 7);
  EXPECT_EQ(g.FindItem("nokey"), nullptr);
  g.UpdateCardinality("k1", 1, 7);
  ASSERT_NE(g.FindItem("k1")->Cardinality(), nullptr);
  // Both calls are counted, also the one whose key had no item.
  EXPECT_EQ(g.Stats()[CXCounterGroup::kUpdateCard], 2u);
}

TEST_F(CounterGroup, EvictedItemsKeepTheirBucketsForTheNextFlush) {
  TrafDBRig rig(CounterGroupRow(kText, "G", 200, 100) + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  for (int i = 0; i < 200; ++i) Meter(g, "key" + std::to_string(i), i + 1, 1000);
  EXPECT_EQ(g.ItemCount(), 200u);
  EXPECT_EQ(g.Stats()[CXCounterGroup::kMruJunk], 0u);
  // Passing the high mark of 200 brings the group down to the low mark of 100 in one sweep: 201
  // items less 101 leaves 100, the new key among them.
  Meter(g, "key200", 201, 1001);  // the 201st key evicts the 101 least recently updated
  EXPECT_EQ(g.ItemCount(), 100u);
  EXPECT_EQ(g.EvicteeCount(), 101u);
  EXPECT_EQ(g.Stats()[CXCounterGroup::kMruJunk], 1u);
  EXPECT_EQ(g.Stats()[CXCounterGroup::kErases], 101u);
  // FindItem sees live items only; the evicted key is still held in the evictee list, with its
  // values.
  EXPECT_EQ(g.FindItem("key0"), nullptr);
  ASSERT_NE(g.FindItem("key200"), nullptr);
  // An evicted key that returns before the flush takes its item back.
  Meter(g, "key0", 1000, 1002);
  // The returning item leaves the evictee list, 101 to 100, and keeps counting from its old value:
  // 1 byte and 1000 more make 1001. A fresh item would show 1000 and give the key two rows in the
  // flush.
  EXPECT_EQ(g.EvicteeCount(), 100u);
  EXPECT_EQ(g.FindItem("key0")->LiveValues()[0], 1001);

  rig.sink.Collect();
  rig.trafdb->SetFlushWindow(60000);
  rig.trafdb->GlobalFlush(At(1060));
  std::map<std::string, long> bytes;
  int rows = 0;
  for (const auto& m : rig.sink.Collect())
    if (m.command() == FLUSHER::Message::CG_FLUSH) {
      // Summing by key and counting rows catch different errors: a lost key lowers a sum, and a
      // key sent in two parts keeps its sum but raises the row count.
      bytes[m.cg_flush().key()] += m.cg_flush().values(0);
      ++rows;
    }
  EXPECT_EQ(rows, 202);  // 201 keys and the totals, each once
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(bytes["key" + std::to_string(i)], i + 1) << i;
  EXPECT_EQ(bytes["key0"], 1001);
  // Eviction must not touch the totals: 1 + 2 + ... + 201 is 20301, and the late 1000 bytes make
  // 21301.
  EXPECT_EQ(bytes["SYS:GROUP_TOTALS"], 201L * 202 / 2 + 1000);
  EXPECT_EQ(g.EvicteeCount(), 0u);
}

// A send that fails while the flush writes the evicted keys (a hub given up at the stop, whose later sends fail
// at once): the flush fails, and every evicted item is freed once, none left in the list for the teardown.
TEST_F(CounterGroup, ASendFailingAmongTheEvictedKeysFreesEachOfThemOnce) {
  TrafDBRig rig(CounterGroupRow(kText, "G", 20, 10) + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  // With marks 20 and 10, the 21st key evicts 11 and leaves 10, and every 11 keys after that do
  // the same: at 21, 32, 43, 54, 65 and 76. The 80 keys end as 14 live and 66 evicted, which meets
  // both conditions below.
  for (int i = 0; i < 80; ++i) Meter(g, "key" + std::to_string(i), i + 1, 1000);
  // Few live keys and many evicted: the flush's first run of frames goes out among the evicted ones.
  ASSERT_LT(g.ItemCount(), 20u);
  ASSERT_GT(g.EvicteeCount(), 64u);
  rig.sink.Collect();
  // The socket's queue full, and no wait allowed: the first run of the flush fails to go out.
  const int none = 0;
  // A send timeout of 0 makes a blocking send on a full queue fail at once. Without it the flush
  // would wait for a reader that never comes, as the test itself is the reader.
  zmq_setsockopt(rig.sink.socket(), ZMQ_SNDTIMEO, &none, sizeof none);
  // Fills the queue until a send is refused. Nothing may collect from the sink between here and
  // the flush, or there would be room again.
  while (zmq_send(rig.sink.socket(), "x", 1, ZMQ_DONTWAIT) == 1) {
  }
  rig.trafdb->SetFlushWindow(60000);
  LogCapture log(rig.dir / "log");
  // Its end cannot go out either.
  EXPECT_THROW(rig.trafdb->GlobalFlush(At(1060)), std::runtime_error);
  // The group's failure is logged with its GUID, while the exception expected above reaches the
  // caller of GlobalFlush.
  EXPECT_TRUE(log.Has("Error in GlobalFlush guid= " + std::string(kText))) << log.text();
  // Checked while the rig is still alive: a list that is empty here leaves its teardown nothing to
  // free a second time.
  EXPECT_EQ(g.EvicteeCount(), 0u);
}

TEST_F(CounterGroup, KeyLabelsKeepTheLatestAndAddTheirEdges) {
  const char* selfText = "{A0FA9464-B496-4A20-A9AB-4D2D09AFF902}";
  TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22") + CounterGroupRow(selfText, "Self") +
                CounterVarsRows(selfText, "2"));
  CXCounterGroup& g = Group(rig);
  g.UpdateKey("k", "first", "one");
  // A later label replaces the whole pair. The null description does not keep "one" but becomes an
  // empty string, and a null label does the same for "n".
  g.UpdateKey("k", "second", nullptr);
  g.UpdateKey("n", nullptr, "");
  EXPECT_EQ(g.PendingKeys().at("k"), (std::pair<std::string, std::string>{"second", ""}));
  EXPECT_EQ(g.PendingKeys().at("n"), (std::pair<std::string, std::string>{"", ""}));
  const GUID labels = veltor::metering::kKeyLabelGroup;
  // Edges are kept in both directions and, unlike the pending label, are not replaced: "first"
  // still has its edge after "second" took its place.
  EXPECT_EQ(g.EdgesTable().List(kGuid, labels)->SubjectKeys(), 2u);  // k and n
  EXPECT_EQ(g.EdgesTable().List(labels, kGuid)->SubjectKeys(), 3u);  // first, second and the empty label
  CXCounterGroup& self = Group(rig, MiscUtils::ParseGUIDString(selfText));
  self.UpdateKey("s", "label", "d");
  // For the group whose GUID is selfText, a label gives an edge list that leads from the group to
  // itself.
  EXPECT_NE(self.EdgesTable().List(self.Guid, self.Guid), nullptr);

  // The flush sends the labels; the next label for the key is accepted again.
  rig.trafdb->SetFlushWindow(60000);
  Meter(g, "k", 1, 1000);
  rig.sink.Collect();
  rig.trafdb->GlobalFlush(At(1060));
  std::map<std::string, std::string> sent;
  for (const auto& m : rig.sink.Collect())
    if (m.command() == FLUSHER::Message::KEY_UPDATE && m.key_update().key().size() == 1)
      sent[m.key_update().key()] = m.key_update().label() + "|" + (m.key_update().has_description() ? "d" : "-");
  EXPECT_EQ(sent["k"], "second|-");
  EXPECT_EQ(sent["n"], "|-");
  EXPECT_TRUE(g.PendingKeys().empty());
}

TEST_F(CounterGroup, KeyAttributesDropOnlyARepeatOfThePendingValue) {
  TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  // Each entry is compared with the latest pending value of the same key and attribute. The second
  // and the seventh repeat it and are dropped. The sixth, 1 after 2, differs and stays, even with
  // entries for k.b and j.a in between. Seven calls leave five entries, in the order of the calls.
  for (const auto& [key, attribute, value] : {std::tuple{"k", "a", "1"}, {"k", "a", "1"}, {"k", "a", "2"},
                                              {"k", "b", "2"}, {"j", "a", "2"}, {"k", "a", "1"}, {"k", "a", "1"}})
    g.SetKeyAttribute(key, attribute, value);
  long now = 1000;
  // Each call meters at the current time and flushes 60 seconds later. The time is captured by
  // reference and moves on, so a second call works on a later bucket and not on one already
  // flushed.
  const auto flushed = [&] {
    rig.trafdb->SetFlushWindow(60000);
    Meter(g, "k", 1, now);
    rig.sink.Collect();
    now += 60;
    rig.trafdb->GlobalFlush(At(now));
    std::vector<std::string> sent;
    for (const auto& m : rig.sink.Collect())
      if (m.command() == FLUSHER::Message::SET_KEY_ATTRIBUTE)
        sent.push_back(m.set_key_attribute().key() + "." + m.set_key_attribute().attribute_name() + "=" +
                       m.set_key_attribute().attribute_value());
    return sent;
  };
  // The value that came back after another is sent again, so the hub ends at the latest.
  EXPECT_EQ(flushed(), (std::vector<std::string>{"k.a=1", "k.a=2", "k.b=2", "j.a=2", "k.a=1"}));
  // After a flush nothing is pending: the same value is a new entry.
  g.SetKeyAttribute("k", "a", "1");
  EXPECT_EQ(flushed(), (std::vector<std::string>{"k.a=1"}));
}

TEST_F(CounterGroup, PendingKeyFileIsReadOnceOnEngineZero) {
  // The same steps run on two engine numbers, each with a rig and directory of its own.
  for (const char* engine : {"0", "1"}) {
    TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22"), engine);
    // The file is named after the group's GUID in upper case without braces. It is written after
    // the rig has loaded its groups, so it cannot have been read during the load.
    const std::string file = rig.dir / "run/persist/c-AAAA0001-0000-0000-0000-000000000001.SQT";
    veltor::test::CommandOutput("mkdir -p " + rig.dir / "run/persist");
    veltor::test::RunSqlite(file, "CREATE TABLE KEYS (KEY TEXT, USERLABEL TEXT, USERDESCRIPTION TEXT);"
                                  "INSERT INTO KEYS VALUES ('a', 'from file', 'fd'), ('b', 'file b', '');");
    CXCounterGroup& g = Group(rig);
    // Key "a" has a label both in the file and from a record, and the record's must win; "b" is
    // known from the file alone.
    g.UpdateKey("a", "from record", "rd");
    rig.trafdb->SetFlushWindow(60000);
    rig.sink.Collect();
    rig.trafdb->GlobalFlush(At(1060));
    std::map<std::string, std::string> sent;
    for (const auto& m : rig.sink.Collect())
      if (m.command() == FLUSHER::Message::KEY_UPDATE) sent[m.key_update().key()] = m.key_update().label();
    if (std::string(engine) == "0") {
      EXPECT_EQ(sent, (std::map<std::string, std::string>{{"a", "from record"}, {"b", "file b"}}));
      // Engine 0 removes the file after reading it, so its labels are not sent again at the next
      // flush. Engine 1 neither sends from it nor removes it.
      EXPECT_FALSE(MiscUtils::ValidFile(file));
    } else {
      EXPECT_EQ(sent, (std::map<std::string, std::string>{{"a", "from record"}}));
      EXPECT_TRUE(MiscUtils::ValidFile(file));
    }
  }
}

TEST_F(CounterGroup, LoadReadsTheRowAndRepairsBadWatermarks) {
  struct Case {
    int hi, lo;
    // The marks are taken or replaced as a pair. 10 and 9 are kept as they stand, while 9 and 0,
    // or two equal marks, both become 1000 and log an error.
    uint32_t wantHi, wantLo;
    bool error;
  } cases[] = {{200, 100, 200, 100, false}, {10, 9, 10, 9, false}, {9, 0, 1000, 1000, true}, {100, 100, 1000, 1000, true}};
  for (const Case& c : cases) {
    // Each case has its own log, so an error from an earlier case cannot satisfy the check of a
    // later one.
    veltor::test::TempDir logDir;
    LogCapture log(logDir / "log");
    TrafDBRig rig(CounterGroupRow(kText, "G", c.hi, c.lo) + CounterVarsRows(kText, "2"));
    CXCounterGroup& g = Group(rig);
    EXPECT_EQ(g.HiWater(), c.wantHi) << c.hi << "/" << c.lo;
    EXPECT_EQ(g.LoWater(), c.wantLo) << c.hi << "/" << c.lo;
    EXPECT_EQ(log.Has("Invalid values for track hi/lo watermark : G Bad values lo="), c.error);
  }
  // The group row spells the GUID in lower case and its meter rows in upper case. The group still
  // finds its meters, because the text it keeps is in upper case.
  const std::string lower = "{aaaa0001-0000-0000-0000-0000000000ff}";
  const std::string rows =
      CounterGroupRow(lower, "Lower") + CounterVarsRows("{AAAA0001-0000-0000-0000-0000000000FF}", "2") +
      "UPDATE VELTOR_COUNTER_GROUPS SET TopperTrafficOnly = 'TRUE', EnableSliceKeys = 2, CardinalityEstimateBits = NULL;";
  TrafDBRig rig(rows);
  CXCounterGroup& g = Group(rig, MiscUtils::ParseGUIDString(lower));
  EXPECT_EQ(g.GuidText, "{AAAA0001-0000-0000-0000-0000000000FF}");
  // Shows how odd column values are read: the text 'TRUE' switches a flag on, the number 2 does
  // not, and NULL counts as 0 bits.
  EXPECT_TRUE(g.TopperOnly());
  EXPECT_FALSE(g.SliceKeysEnabled());
  EXPECT_EQ(g.CardinalityEstimateBits(), 0);
  EXPECT_EQ(g.Policy().levels[0].seconds, 60);
  EXPECT_EQ(g.Policy().levels[1].seconds, 300);
  EXPECT_EQ(g.Policy().levels[2].seconds, 4);
}

TEST_F(CounterGroup, DerivedGroupsFindTheirRootsMetersThroughBoundParameters) {
  // A chain in which each link sits in a different table: Child points to Root through the
  // filters, Grandchild to Child through the key sets, and Great to Grandchild through the rule
  // sets. Only Root has meter rows of its own.
  const std::string root = "{10000000-0000-0000-0000-000000000000}";
  const std::string child = "{20000000-0000-0000-0000-000000000000}";
  const std::string grandchild = "{30000000-0000-0000-0000-000000000000}";
  const std::string great = "{40000000-0000-0000-0000-000000000000}";
  const std::string forged = "{50000000-0000-0000-0000-000000000000}";
  const std::string rows =
      CounterVarsRows(root, "2425") + CounterGroupRow(root, "Root") + CounterGroupRow(child, "Child") +
      CounterGroupRow(grandchild, "Grandchild") + CounterGroupRow(great, "Great") + CounterGroupRow(forged, "Forged") +
      "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID) VALUES ('" + child + "', '" + root +
      "');\nINSERT INTO VELTOR_COUNTER_GROUP_KEYSETS (CounterGUID, ParentCounterGUID) VALUES ('" + grandchild + "', '" +
      child + "');\nINSERT INTO VELTOR_COUNTER_GROUP_RULESETS (CounterGUID, ParentCounterGUID) VALUES ('" + great +
      "', '" + grandchild + "');\n"
      // A parent text that would widen a query built by pasting it between quotes.
      "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID) VALUES ('" + forged +
      "', 'x\" OR \"1\"=\"1');\n"
      "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardID, Description) VALUES ('" + root +
      "', 1, 'distinct peers');\n";
  TrafDBRig rig(rows);
  ASSERT_TRUE(rig.initialised);
  std::set<std::string> loaded;
  for (const auto& [g, group] : rig.trafdb->CounterGroups()) loaded.insert(group->Name);
  // Grandchild reaches Root in two steps and loads. Great would need three and is left out, and so
  // is Forged, whose parent text, taken as a plain value, names no group.
  EXPECT_EQ(loaded, (std::set<std::string>{"Root", "Child", "Grandchild"}));
  const CXCounterGroup& gc = Group(rig, MiscUtils::ParseGUIDString(grandchild));
  // Grandchild has no meter rows, so the four meters, and type 4 for meter 1, can only come from
  // Root's "2425".
  EXPECT_EQ(gc.Policy().meterCount, 4);
  EXPECT_EQ(gc.Policy().types[1], 4u);
  // Engine 0 names the cardinality meter of the root: meter count 4 + card id 1 - 2 = meter 3.
  sqlite3x::sqlite3_connection db(rig.configDb);
  EXPECT_EQ(db.executestring("SELECT Description FROM VELTOR_CTL_COUNTERVARS WHERE SubItem = 3 AND ItemGUID = '" +
                             root + "';"),
            "distinct peers");
}

// The groups of one load run the same prepared statements in turn: each must read only its own rows, and a
// group that fails must leave nothing behind for the next.
TEST_F(CounterGroup, GroupsOfOneLoadReadOnlyTheirOwnRows) {
  // The groups are made to differ so that a leftover shows: Crossed has rows of every kind used
  // here, Plain has more meters and no cross keys, Derived borrows Crossed's meters, Lost fails on
  // an unknown parent, and After must load correctly behind it.
  const std::string crossed = "{10000000-0000-0000-0000-000000000000}";
  const std::string plain = "{20000000-0000-0000-0000-000000000000}";
  const std::string derived = "{30000000-0000-0000-0000-000000000000}";
  const std::string lost = "{40000000-0000-0000-0000-000000000000}";
  const std::string after = "{50000000-0000-0000-0000-000000000000}";
  auto card = [](const std::string& guid, int id, const std::string& text) {
    return "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardID, Description) VALUES ('" + guid +
           "', " + std::to_string(id) + ", '" + text + "');\n";
  };
  auto parent = [](const std::string& child, const std::string& of) {
    return "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID) VALUES ('" + child + "', '" +
           of + "');\n";
  };
  const std::string rows =
      CounterGroupRow(crossed, "Crossed") + CounterVarsRows(crossed, "2425") +
      "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, BalanceDepth1, BalanceDepth2) "
      "VALUES ('" + crossed + "', '" + crossed + "', 3, 6);\n" + card(crossed, 1, "crossed peers") +
      CounterGroupRow(plain, "Plain") + CounterVarsRows(plain, "52525") + card(plain, 1, "plain peers") +
      CounterGroupRow(derived, "Derived") + parent(derived, crossed) +
      CounterGroupRow(lost, "Lost") + parent(lost, "{99999999-0000-0000-0000-000000000000}") +
      CounterGroupRow(after, "After") + CounterVarsRows(after, "45");
  veltor::test::TempDir logDir;
  LogCapture log(logDir / "log");
  TrafDBRig rig(rows);
  ASSERT_TRUE(rig.initialised);

  // The GUID is held by reference, so the strings above must outlive the table.
  struct Expected {
    const std::string& guid;
    std::vector<unsigned> types;
    bool crossKeys;
  };
  const Expected table[] = {{crossed, {2, 4, 2, 5}, true},
                            {plain, {5, 2, 5, 2, 5}, false},
                            {derived, {2, 4, 2, 5}, false},
                            {after, {4, 5}, false}};
  for (const Expected& e : table) {
    const CXCounterGroup& g = Group(rig, MiscUtils::ParseGUIDString(e.guid));
    // Comparing the whole list checks count and order as well: a row left over from another group
    // would lengthen it or change a type.
    std::vector<unsigned> types;
    for (int m = 0; m < g.Policy().meterCount; ++m) types.push_back(static_cast<unsigned>(g.Policy().types[m]));
    EXPECT_EQ(types, e.types) << g.Name;
    // Derived takes over its parent's meters but not its cross keys; the depth of 3 appears on
    // Crossed alone.
    EXPECT_EQ(g.CrossKeys().enabled, e.crossKeys) << g.Name;
    EXPECT_EQ(g.CrossKeys().depth1, e.crossKeys ? 3 : 0) << g.Name;
  }
  EXPECT_EQ(rig.trafdb->FindCounterGroup(MiscUtils::ParseGUIDString(lost)), nullptr);
  EXPECT_TRUE(log.Has("Filtered CG Error : Cannot find base parent group for " + lost));
  EXPECT_TRUE(log.Has("Removed counter groups that failed to initialize. Count = 1"));

  // Each root's cardinality meter is named on its own row: meter count + card id - 2.
  sqlite3x::sqlite3_connection db(rig.configDb);
  // Joins all cardinality names into one sorted text, so a name on a wrong row, or an extra one
  // for Derived, changes the result. Crossed has 4 + 1 - 2 = 3 and Plain 5 + 1 - 2 = 4.
  const std::string named =
      "SELECT group_concat(ItemGUID || ':' || SubItem || '=' || Description, ' ') FROM "
      "(SELECT * FROM VELTOR_CTL_COUNTERVARS WHERE Description LIKE '%peers' ORDER BY ItemGUID, SubItem);";
  EXPECT_EQ(db.executestring(named), crossed + ":3=crossed peers " + plain + ":4=plain peers");
}

TEST_F(CounterGroup, SubscriptionsSwitchTheLiveRoutes) {
  TrafDBRig rig(CounterGroupRow(kText, "G") + CounterVarsRows(kText, "22"));
  CXCounterGroup& g = Group(rig);
  veltor::test::PubSink pubs;
  g.SubscribeKey("k", pubs.context());
  g.SubscribeKey("k", pubs.context());
  // Subscriptions are counted per key: two less one leaves one, and the route stays live.
  g.UnsubscribeKey("k");
  EXPECT_EQ(g.KeyStabberCounts().at("k"), 1u);
  EXPECT_FALSE(g.Routes()[3].Has(kRouteSuspended));
  EXPECT_TRUE(g.IsExpressActive());

  // A live key publishes its closed 4-second buckets as updates pass their due time.
  for (long t = 1000; t <= 1012; ++t) Meter(g, "k", 10, t);
  std::string pub = pubs.Next();
  EXPECT_EQ(pub.find(" PUBLISH /stab/cg/" + std::string(kText) + "/traffic/k/channel "), 0u) << pub;

  g.UnsubscribeKey("k");
  // The last unsubscribe removes the key's entry rather than leaving a zero, and with no
  // subscriber left the route is suspended.
  EXPECT_TRUE(g.KeyStabberCounts().empty());
  EXPECT_TRUE(g.Routes()[3].Has(kRouteSuspended));
  EXPECT_FALSE(g.IsExpressActive());

  veltor::test::TempDir logDir;
  LogCapture log(logDir / "log");
  // Valid numbers run from 0 to 31. 31 is accepted and gets a top count of 20, while 32 and -1 are
  // refused with a log line.
  g.SubscribeTopper(31, pubs.context());
  g.SubscribeTopper(32, pubs.context());
  g.SubscribeTopper(-1, pubs.context());
  EXPECT_TRUE(log.Has("STABBER: Topper SUB  Out of Range =32 max=32"));
  EXPECT_TRUE(log.Has("STABBER: Topper SUB  Out of Range =-1 max=32"));
  EXPECT_EQ(g.Routes()[2].topCounts[31], 20);
  g.SubscribeTopper(3, pubs.context());
  // Meter 3 is still subscribed, so the route stays live until that one goes too.
  g.UnsubscribeTopper(31);
  EXPECT_FALSE(g.Routes()[2].Has(kRouteSuspended));
  g.UnsubscribeTopper(3);
  EXPECT_TRUE(g.Routes()[2].Has(kRouteSuspended));
  EXPECT_TRUE(log.Has("STABBER: Unsubscribe TOPPER  All SUBSCRIBERS quit; disabling G engine=0"));
  // The publisher is released through a static call and so is not tied to the group. It has to go
  // while pubs, whose context the subscriptions were given, still exists.
  IFlushable::ReleasePublisher();
}

TEST_F(CounterGroup, DDosReportCommandAndAlertDeduplication) {
  TrafDBRig rig(CounterGroupRow(kText, "Hosts") + CounterVarsRows(kText, "22"), "0", {},
                "<IDSAlerts><DDosReportTopCount>10</DDosReportTopCount></IDSAlerts>");
  CXCounterGroup& g = Group(rig);
  // 1700000000 is 22:13:20 UTC on 14 November 2023, and the command asks for 22:11 to 22:14 around
  // it, in the zone the fixture pins. The configured top count of 10 becomes "-m 10". Port and AS
  // number are 0 here, so their options are left out.
  const std::string cmd = g.DDosReportCommand(1700000000, "ddos_x", "0A.01.01.01", 0, 0);
  EXPECT_EQ(cmd, "/usr/local/bin/veltor_nfdump  -c " + rig.configFile +
                     "  -f 14-11-2023-22:11  -t 14-11-2023-22:14  -m 10 -r ddos_x -i 0A.01.01.01 ");
  EXPECT_NE(g.DDosReportCommand(1, "r", "", 80, 0).find(" --app 80 "), std::string::npos);
  EXPECT_NE(g.DDosReportCommand(1, "r", "", 0, 65000).find(" --asnumber 65000 "), std::string::npos);

  const timeval t = At(1000);
  // The vector holds raw records. DedupTCAAlerts shortens it in place, and the loop at the end
  // frees those still in it.
  std::vector<PMS_ALERT_UPDATE_TCA*> alerts;
  for (auto [prio, msg] : std::vector<std::pair<int, const char*>>{
           {2, "Item [Hosts,C0.A8.01.02,3] is now 9"}, {1, "Item [Hosts,C0.A8.01.02,3] is now 10"},
           {1, "Item [Hosts,C0.A8.01.02,4] is now 10"}})
    alerts.push_back(reinterpret_cast<PMS_ALERT_UPDATE_TCA*>(NewPMS_AL_TCA(&t, &kGuid, 1, prio, "ALARM", msg)));
  // The first two messages have the same bracketed part, so one of them stays: the one with
  // priority 1 and "now 10". The third differs in the last number in the brackets, 4 instead of 3,
  // and is kept as an alert of its own.
  g.DedupTCAAlerts(alerts);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_STREQ(alerts[0]->message, "Item [Hosts,C0.A8.01.02,3] is now 10");
  EXPECT_STREQ(alerts[1]->message, "Item [Hosts,C0.A8.01.02,4] is now 10");
  for (auto* a : alerts) FreePMS(&a->head);
}

}  // namespace
