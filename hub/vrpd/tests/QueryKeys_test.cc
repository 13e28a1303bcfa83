// The query base's key services on a configuration database and persist databases made with the sqlite3
// shell: group derivation and resolvers, labels and descriptions (also while another process holds the
// persist database), crosskey keys, attributes, validity windows and key ownership.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "hub/vrpd/QueryBase.h"
#include "hub/vrpd/tests/support/HubTree.h"
#include "idl/tests/support/PeerProcess.h"
#include "sdk/VeltorHash.h"

using veltor::test::HubTree;
using veltor::test::Sqlite;
using veltor::test::ThrownText;

namespace {

// Checks how CQueryBase turns counter group GUIDs and keys into parents, labels, attributes, time
// windows and owning instances. Two kinds of database feed it: one configuration database that
// says how groups derive from each other, and one persist database per group that holds labels and
// attributes. The fixture creates the configuration tables empty, and each test adds the rows and
// persist databases it needs. A group without a persist database is a normal case, whereas a
// missing configuration database is an error.
constexpr const char* A = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char* B = "{BBBBBBBB-0000-0000-0000-000000000002}";
constexpr const char* C = "{CCCCCCCC-0000-0000-0000-000000000003}";
constexpr const char* D = "{DDDDDDDD-0000-0000-0000-000000000004}";
constexpr const char* X = "{EEEEEEEE-0000-0000-0000-000000000005}";  // crosskey groups
constexpr const char* Y = "{FFFFFFFF-0000-0000-0000-000000000006}";

// The prefix and suffix have to agree with those in the fixture's Persist(), or the query would
// look for other files than the tests create.
class CCounterQuery : public CQueryBase {
 public:
  using CQueryBase::CQueryBase;
  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }
};

// Cuts the first and last character unseen, so the text has to carry both braces.
std::string Braceless(std::string g) { return g.substr(1, g.size() - 2); }

class QueryKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configDB = hub.Path("VELTORCONFIG.SQDB");
    std::string sql;
    // The four kinds of derivation share one table shape; the crosskey table has two more columns
    // for the second and third part.
    for (const char* t : {"FILTERS", "KEYSETS", "STATVALS", "RULESETS"})
      sql += std::string("CREATE TABLE VELTOR_COUNTER_GROUP_") + t + " (CounterGUID TEXT, ParentCounterGUID TEXT);\n";
    sql +=
        "CREATE TABLE VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID TEXT, ParentCounterGUID TEXT, "
        "CrosskeyCounterGUID TEXT, CrosskeyThirdCounterGUID TEXT);\n"
        "CREATE TABLE VELTOR_COUNTER_GROUPS (CounterGUID TEXT, ResolverCounterGUID TEXT);\n"
        "CREATE TABLE VELTOR_CTL_COUNTERVARS (ItemGUID TEXT, SubItem INTEGER, VarType INTEGER);\n";
    Sqlite(configDB, sql);
    mkdir((hub.dbRoot + "/persist").c_str(), 0755);
  }

  std::string Persist(const char* group) const { return hub.dbRoot + "/persist/c-" + Braceless(group) + ".SQT"; }
  // A persist database with KEYS and KEY_ATTRIBUTES and the given rows.
  void MakePersist(const char* group, const std::string& rows) const {
    // Creates the tables unconditionally, so it can run once per group in a test. The rows are raw
    // SQL, in which a quote inside a key has to be doubled.
    Sqlite(Persist(group),
           "CREATE TABLE KEYS (key TEXT PRIMARY KEY, userlabel TEXT, userdescription TEXT);\n"
           "CREATE TABLE KEY_ATTRIBUTES (KEY TEXT, ATTR_NAME TEXT, ATTR_VALUE TEXT);\n" +
               rows);
  }
  // By default a sole instance, which owns every key; only the ownership test passes other
  // numbers.
  CCounterQuery Query(int instance = 0, int instances = 1) {
    return CCounterQuery(request, hub.config, instance, instances);
  }

  HubTree hub;
  veltor::test::LogCapture log{hub.Path("test.log")};
  std::string configDB;
  VRP::Message request;
};

// Sets the key and nothing else, so a later has_label() or has_description() tells whether the
// query filled the field.
VRP::KeyT Key(const std::string& text) {
  VRP::KeyT k;
  k.set_key(text);
  return k;
}

}  // namespace

TEST_F(QueryKeysTest, DerivationRootsAndResolvers) {
  Sqlite(configDB,
         // A from B (the filter row wins over the key set row), B from C, C a root; D names resolver A.
         std::string("INSERT INTO VELTOR_COUNTER_GROUP_FILTERS VALUES ('") + A + "','" + B + "');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUP_KEYSETS VALUES ('" + A + "','" + D + "');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS VALUES ('" + B + "','');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUP_RULESETS VALUES ('" + B + "','" + C + "');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUPS VALUES ('" + D + "','" + A + "');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUPS VALUES ('" + C + "','" + D + "');\n" +
             // X crosskey of (A, B, C); Y has a crosskey row without a parent.
             "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('" + X + "','" + A + "','" + B + "','" + C + "');\n" +
             "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('" + Y + "',NULL,'" + B + "','');\n" +
             "INSERT INTO VELTOR_CTL_COUNTERVARS VALUES ('" + A + "',2,7),('" + A + "',0,5),('" + A + "',1,-1);\n");
  const CCounterQuery q = Query();
  EXPECT_EQ(q.ParentCounterGUID(A), B);
  EXPECT_EQ(q.ParentCounterGUID(B), C);  // empty filter parent falls through
  // A group without a derivation row is its own parent, and that is how a root is recognised.
  EXPECT_EQ(q.ParentCounterGUID(C), C);
  // Two steps: A to B, then B to C, where the walk ends because C is its own parent.
  EXPECT_EQ(q.RootCounterGUID(A), C);
  EXPECT_EQ(q.ResolverCounterGUID(A), C);  // root differs: its resolver column is not consulted
  // C is a root, so here its resolver column does count and names D. Resolvers are not followed
  // further, or the result would be A.
  EXPECT_EQ(q.ResolverCounterGUID(C), D);
  EXPECT_EQ(q.ResolverCounterGUID(D), A);
  // With neither a parent nor a resolver row, a group resolves itself. The crosskey row of Y lacks
  // a parent and so does not make it a crosskey group.
  EXPECT_EQ(q.ResolverCounterGUID(Y), Y);

  EXPECT_TRUE(q.IsCrosskeyGroup(X));
  EXPECT_FALSE(q.IsCrosskeyGroup(Y));
  EXPECT_FALSE(q.IsCrosskeyGroup(A));
  const SCrosskeyParents p = q.CrosskeyParents(X);
  // One comparison of the joined texts covers all three parts and their order.
  EXPECT_EQ(p.parent + p.crosskey + p.third, std::string(A) + B + C);
  EXPECT_EQ(q.RootCounterGUID(X), C);
  EXPECT_EQ(q.ResolverCounterGUID(X), C);

  // Ordered by SubItem, not by insertion: the rows went in as 2, 0, 1. The value -1 is passed
  // through like any other.
  EXPECT_EQ(q.CounterVarTypes(A), (std::vector<int32_t>{5, -1, 7}));
  EXPECT_TRUE(q.CounterVarTypes(B).empty());

  // Four deep: A from B from C from D resolves to A itself.
  Sqlite(configDB, std::string("INSERT INTO VELTOR_COUNTER_GROUP_STATVALS VALUES ('") + C + "','" + D + "');");
  // The walk has a limited depth. One step more than the chain that gave C above, and it gives up
  // and returns the group it started from, not D.
  EXPECT_EQ(q.RootCounterGUID(A), A);
}

TEST_F(QueryKeysTest, ACrosskeyGroupThatIsItsOwnAncestorIsRefused) {
  // X names Y as its parent and Y names X, a loop that would never reach a root.
  Sqlite(configDB, std::string("INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('") + X + "','" + Y + "','" + A +
                       "','');\nINSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('" + Y + "','" + X + "','" + A +
                       "','');\n");
  CCounterQuery q = Query();
  EXPECT_NE(ThrownText([&] { q.RootCounterGUID(X); }).find("its own ancestor"), std::string::npos);
  EXPECT_TRUE(log.Has("[QB_ROOTGUID] crosskey group " + std::string(X)));
  // A label lookup through it logs and leaves the labels as they were.
  CQueryBase::LabelMap labels{{"k", ""}};
  // The exception seen above is caught inside the label look-up, so a broken group costs a query
  // its labels but does not end it.
  q.ResolveKeyLabels(X, labels);
  EXPECT_EQ(labels["k"], "");
  EXPECT_TRUE(log.Has("DB Error in key look up"));
}

TEST_F(QueryKeysTest, MissingConfigurationThrowsAndIsNotCreated) {
  ASSERT_EQ(unlink(configDB.c_str()), 0);
  const CCounterQuery q = Query();
  // Unlike a missing slice catalogue, which reads as no data, a missing configuration database
  // ends the call with an exception.
  EXPECT_NE(ThrownText([&] { q.ResolverCounterGUID(A); }), "");
  EXPECT_NE(access(configDB.c_str(), F_OK), 0);
}

TEST_F(QueryKeysTest, LabelsAndDescriptionsOfBatchesAndSingleKeys) {
  // One row for each special case: a full one, a key with a quote and a NULL description, an empty
  // label, and a key nobody asks for.
  MakePersist(A,
              "INSERT INTO KEYS VALUES ('C0.A8.01.0A','router','the gateway');\n"
              "INSERT INTO KEYS VALUES ('it''s','quoted',NULL);\n"
              "INSERT INTO KEYS VALUES ('p-0050','',NULL);\n"
              "INSERT INTO KEYS VALUES ('other','not asked','x');\n");
  CCounterQuery q = Query();
  CQueryBase::LabelMap labels{{"C0.A8.01.0A", ""}, {"it's", ""}, {"p-0050", ""}, {"nolabel", ""}}, descs;
  // The two maps differ for a key without a row: labels keeps its empty entry, while descs gets no
  // entry at all. A NULL description becomes an empty text, and the row for "other" adds nothing
  // to either map.
  q.ResolveKeysDesc(A, labels, descs);
  EXPECT_EQ(labels,
            (CQueryBase::LabelMap{{"C0.A8.01.0A", "router"}, {"it's", "quoted"}, {"nolabel", ""}, {"p-0050", ""}}));
  EXPECT_EQ(descs, (CQueryBase::LabelMap{{"C0.A8.01.0A", "the gateway"}, {"it's", ""}, {"p-0050", ""}}));

  VRP::KeyT k = Key("p-0050");
  q.SetReadableLabel(k, labels);  // an empty label falls back to the readable form
  // The port key is hexadecimal, 0x50 being 80. The address below is read the same way:
  // C0.A8.01.0A is 192.168.1.10.
  EXPECT_EQ(k.readable() + "|" + k.label(), "80|80");
  k = Key("C0.A8.01.0A");
  q.ResolveKey(A, k);
  EXPECT_EQ(k.readable() + "|" + k.label() + "|" + k.description(), "192.168.1.10|router|the gateway");
  k = Key("unknown");
  q.ResolveKey(B, k);  // no persist database: WARN, readable as label, empty description
  // The description is set though empty, so has_description() alone does not tell that one was
  // found.
  EXPECT_EQ(k.label() + "|" + std::to_string(k.has_description()), "unknown|1");
  EXPECT_TRUE(log.Has("[QB_RESOLVEKEY-D]  No key label mapping info"));

  google::protobuf::RepeatedPtrField<VRP::KeyT> keys;
  for (const char* t : {"C0.A8.01.0A", "nolabel", "it's", "C0.A8.01.0A"}) *keys.Add() = Key(t);
  q.ResolveKeys(A, keys);
  EXPECT_EQ(keys[0].label(), "router");
  EXPECT_EQ(keys[2].label(), "quoted");
  EXPECT_FALSE(keys[3].has_label());  // a repeated key is set on its first element only
  // The batch call leaves an unknown key without a label; it does not put in the readable form as
  // the single look-up does.
  EXPECT_FALSE(keys[1].has_label());

  std::string label, desc;
  // A leading dollar sign marks the text as a key and is removed before the look-up.
  EXPECT_TRUE(q.KeyLabelAndDescription(A, "$C0.A8.01.0A", label, desc));
  EXPECT_EQ(label + "|" + desc, "router|the gateway");
  EXPECT_FALSE(q.KeyLabelAndDescription(A, "nolabel", label, desc));

  struct Case {
    std::string text, key;
  };
  // The order of the rules shows here: "$router" is taken as the literal key although a label of
  // that name exists. Plain text is tried as a label, with double square brackets removed, or as a
  // readable address; if nothing matches, it comes back unchanged.
  for (const Case& c : std::vector<Case>{{"$", ""},
                                         {"$router", "router"},
                                         {"router", "C0.A8.01.0A"},
                                         {"[[quoted]]", "it's"},
                                         {"192.168.1.10", "C0.A8.01.0A"},
                                         {"no such label", "no such label"}})
    EXPECT_EQ(q.KeyForLabel(A, c.text), c.key) << c.text;

  VRP::KeyT byLabel;
  byLabel.set_label("router");
  EXPECT_EQ(q.KeyOf(A, byLabel), "C0.A8.01.0A");
  // A key that is set wins over the label even when it is empty, so the result is the empty key
  // and not the one labelled "router".
  byLabel.set_key("");
  EXPECT_EQ(q.KeyOf(A, byLabel), "");
  EXPECT_EQ(ThrownText([&] { q.KeyOf(A, VRP::KeyT()); }), "key: either key or label must be set");
}

TEST_F(QueryKeysTest, ABatchOfManyKeysIsBoundAndAStatementErrorIsLogged) {
  // One transaction around all the inserts, because SQLite would otherwise commit each of the 5715
  // rows by itself, which is far slower.
  std::string rows = "BEGIN;\n";
  for (int i = 0; i < 40000; i += 7)
    rows += "INSERT INTO KEYS VALUES ('k" + std::to_string(i) + "','l" + std::to_string(i) + "','');\n";
  MakePersist(A, rows + "COMMIT;\n");
  CQueryBase::LabelMap labels;
  // The subscript alone creates the entry with an empty label. 40000 keys exceed SQLite's default
  // limit of 32766 parameters per statement, so one parameter per key in a single statement would
  // fail under that default.
  for (int i = 0; i < 40000; ++i) labels["k" + std::to_string(i)];
  Query().ResolveKeyLabels(A, labels);
  // Rows exist for multiples of 7: 39998 is 7 times 5714 and has one, 39999 has none.
  EXPECT_EQ(labels["k39998"], "l39998");
  EXPECT_EQ(labels["k39999"], "");
  EXPECT_EQ(labels.size(), 40000u);

  Sqlite(Persist(A), "DROP TABLE KEYS;");
  // With the table gone, the look-up must return normally; the error goes to the log.
  Query().ResolveKeyLabels(A, labels);
  EXPECT_TRUE(log.Has("[QB_RESOLVEKEY] DB Error in key look up :  "));
  std::string label, desc;
  EXPECT_FALSE(Query().KeyLabelAndDescription(A, "k0", label, desc));
  EXPECT_TRUE(log.Has("key label look up of k0 failed"));
}

TEST_F(QueryKeysTest, LabelsAreFoundWhileAnotherProcessBrieflyHoldsTheWriteLockAndAFailureIsReported) {
  MakePersist(A, "INSERT INTO KEYS VALUES ('k1','one','first');\n");
  // A writer that holds an exclusive lock until told to let go, as the flush daemon does while it writes.
  const std::string locked = hub.Path("locked"), release = hub.Path("release");
  // The label is changed inside the open transaction, so a reader can get "uno" only after the
  // commit. The holder lets go by itself after 60 seconds, so a test that stops early does not
  // leave it waiting for good.
  veltor::test::CPeerProcess holder({"/usr/bin/python3", "-c",
                                     "import os,sqlite3,sys,time\n"
                                     "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                     "c.execute('BEGIN EXCLUSIVE')\n"
                                     "c.execute(\"UPDATE KEYS SET userlabel='uno' WHERE key='k1'\")\n"
                                     "open(sys.argv[2],'w').write('locked')\n"
                                     "end=time.time()+60\n"
                                     "while not os.path.exists(sys.argv[3]) and time.time()<end: time.sleep(0.01)\n"
                                     "c.execute('COMMIT')\n",
                                     Persist(A), locked, release});
  // Without this wait, the first look-up could run before the lock is taken and find the old
  // label.
  ASSERT_TRUE(veltor::test::WaitForText([&] { return veltor::test::ReadFile(locked); }, "locked"));
  CCounterQuery q = Query();
  CQueryBase::LabelMap labels{{"k1", ""}};
  q.ResolveKeyLabels(A, labels);  // still locked past the busy time-out: reported
  EXPECT_EQ(labels["k1"], "");
  EXPECT_TRUE(log.Has("DB Error in key look up :  ")) << log.text();

  // Let go while a lookup waits: it finds the committed label.
  std::string label, desc;
  // Runs beside the look-up below. Whether the release lands before or during it, the result is
  // the same, so the test does not depend on timing.
  std::thread letGo([&] { veltor::test::WriteFile(release, "go"); });
  const bool found = q.KeyLabelAndDescription(A, "k1", label, desc);
  // Joined before any check, since destroying a thread that is still joinable ends the process.
  letGo.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(label, "uno");
  // Exit status 0 shows that the holder's commit went through as well.
  EXPECT_EQ(holder.WaitFor(20000), 0);
}

TEST_F(QueryKeysTest, CrosskeyKeysTakeTheirPartsFromTheirPartsGroups) {
  // X joins two groups and Y three; the empty text in the row of X stands for no third part.
  Sqlite(configDB, std::string("INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('") + X + "','" + A + "','" + B +
                       "','');\nINSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS VALUES ('" + Y + "','" + A + "','" + B +
                       "','" + C + "');\n");
  MakePersist(A, "INSERT INTO KEYS VALUES ('C0.A8.01.0A','router','gw');\n");
  MakePersist(B, "INSERT INTO KEYS VALUES ('p-0050','web','http');\n");
  MakePersist(C, "INSERT INTO KEYS VALUES ('06','tcp','transmission');\n");
  CCounterQuery q = Query();
  google::protobuf::RepeatedPtrField<VRP::KeyT> keys;
  // In the C++ source each pair of backslashes is one, so the second key really holds two in a row
  // and the first just one.
  for (const char* t : {"C0.A8.01.0A\\p-0050", "0A.00.00.01\\\\p-0050", "plain"}) *keys.Add() = Key(t);
  q.ResolveCrosskeyKeys(X, keys);
  EXPECT_EQ(keys[0].readable(), "192.168.1.10\\80");
  EXPECT_EQ(keys[0].label(), "router\\web");
  // In a description every part is followed by a backslash, the last one too, whereas labels have
  // one only between parts.
  EXPECT_EQ(keys[0].description(), "gw\\http\\");
  // The address has no row in A, so its readable form stands in as the label; its description
  // stays empty but keeps its backslash.
  EXPECT_EQ(keys[1].label(), "10.0.0.1\\web");  // a doubled backslash still makes two parts
  EXPECT_EQ(keys[1].description(), "\\http\\");
  // One part where the group needs two: the key is left untouched.
  EXPECT_FALSE(keys[2].has_readable());

  VRP::KeyT three = Key("C0.A8.01.0A\\p-0050\\06");
  q.ResolveCrosskeyKey(Y, three);
  EXPECT_EQ(three.label(), "router\\web\\tcp");
  // The call for a single key fills readable form and label but no description, unlike the batch
  // call above.
  EXPECT_FALSE(three.has_description());
  EXPECT_FALSE(log.Has("DB Error")) << log.text();
}

TEST_F(QueryKeysTest, AttributesAndValidityWindows) {
  MakePersist(
      A,
      "INSERT INTO KEY_ATTRIBUTES VALUES ('k1','owner','ops'),('k1','site','ber'),('k2','valid_from','1500'),"
      "('k3','valid_from','100'),('k3','valid_from','  2500xyz'),('k4','valid_from','soon'),('k''q','a','b');\n");
  CCounterQuery q = Query();
  VRP::KeyT k = Key("k1");
  k.add_attributes()->set_attr_name("kept");
  q.SetKeyAttributes(A, k);
  // Attributes are appended: the one set beforehand stays first, and the two rows follow it.
  ASSERT_EQ(k.attributes_size(), 3);
  EXPECT_EQ(k.attributes(2).attr_name() + "=" + k.attributes(2).attr_value(), "site=ber");

  google::protobuf::RepeatedPtrField<VRP::KeyT> keys;
  for (const char* t : {"k1", "k'q", "none", "k1"}) *keys.Add() = Key(t);
  q.SetKeyAttributesBulk(A, keys);
  EXPECT_EQ(keys[0].attributes_size(), 2);
  // Here a repeated key is filled at each place, unlike the labels in ResolveKeys, which reach
  // only the first.
  EXPECT_EQ(keys[3].attributes_size(), 2);
  EXPECT_EQ(keys[1].attributes_size(), 1);
  EXPECT_EQ(keys[2].attributes_size(), 0);

  struct Case {
    std::string key;
    long from, to, wantFrom, wantTo;
  };
  const long far = 2000000000;  // past 2030-12-31
  // A valid_from later than the start moves the start up, as 1500 does for 1000; an earlier one
  // leaves 1600 alone. The value is read like strtol would, so "  2500xyz" gives 2500. That start
  // lies past the end of 2000, and the window comes back reversed, so callers have to expect from
  // > to. Text without a number is logged and ignored.
  for (const Case& c : std::vector<Case>{{"none", 1000, far, 1000, far},
                                         {"k2", 1000, 2000, 1500, 2000},
                                         {"k2", 1600, far, 1600, far},
                                         {"k3", 1000, 2000, 2500, 2000},  // the last row counts
                                         {"k4", 1000, 2000, 1000, 2000}}) {
    const CVeltTimeWindow w = q.ClipTimeWin(CVeltTimeWindow(c.from, c.to), A, c.key);
    EXPECT_EQ(w.from.tv_sec, c.wantFrom) << c.key;
    EXPECT_EQ(w.to.tv_sec, c.wantTo) << c.key;
  }
  EXPECT_TRUE(log.Has("[QB_CLIPTIMEWIN]  Error reading key attributes "));
  // Without a persist database the window is returned as it came, with a line in the log.
  EXPECT_EQ(q.ClipTimeWin(CVeltTimeWindow(5, far), B, "k").to.tv_sec, far);
  EXPECT_TRUE(log.Has("cant find persistent DB"));
}

TEST_F(QueryKeysTest, KeyOwnershipUsesTheRemainderOfTheHash) {
  // abc hashes to 0xBEFD00CC: bits 8 to 23 are 0xFD00 = 64768.
  for (int instances : {1, 2, 3, 4, 5}) {
    // For 5 instances, 64768 leaves a remainder of 3, so instance 3 owns the key; for 3 instances
    // it is 1.
    EXPECT_EQ(Query(0, instances).KeyHash("abc"), 64768 % instances);
    std::vector<int> owned(instances);
    for (int i = 0; i < 3000; ++i) ++owned[Query(0, instances).KeyHash("key" + std::to_string(i))];
    // Each instance must get more than half of an even share: with 5 instances that is more than
    // 300 of the 3000 keys.
    for (int n : owned) EXPECT_GT(n, 3000 / instances / 2) << instances;  // every instance gets keys
    // The totals key is the exception to the split: every instance counts it as its own.
    for (int i = 0; i < instances; ++i) EXPECT_TRUE(Query(i, instances).IsOwnInstanceKey("SYS:GROUP_TOTALS"));
  }
  // An empty key is hashed like the others, so it too has one definite owner.
  EXPECT_EQ(Query(0, 4).KeyHash(""), static_cast<int>(((veltor::MurmurHash2("", 0, 0x465CF14) >> 8) & 0xFFFF) % 4));
  const CCounterQuery q1 = Query(1, 3);
  int own = 0;
  for (int i = 0; i < 300; ++i) own += q1.IsOwnInstanceKey("key" + std::to_string(i));
  EXPECT_GT(own, 0);
  // A near miss of the totals key is hashed like any key.
  const std::string near = "SYS:GROUP_TOTALs";
  // Works out the owner apart from the query, so the loop below proves that exactly one of the
  // five instances accepts the key.
  const int owner = static_cast<int>(((veltor::MurmurHash2(near.data(), near.size(), 0x465CF14) >> 8) & 0xFFFF) % 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Query(i, 5).IsOwnInstanceKey(near), i == owner);
}

TEST_F(QueryKeysTest, TableExistsAndTheLastSlicesWindow) {
  const CCounterQuery q = Query();
  EXPECT_EQ(q.LastSliceWindow().to.tv_sec, 0);  // no catalogue
  Sqlite(hub.dbRoot + "/METASLICE.SQDB",
         "CREATE TABLE SLICES (ID INTEGER PRIMARY KEY, NAME TEXT, STATUS TEXT, OPERINSTANCE INTEGER,"
         " FIRST_FLUSH_TS INTEGER, LAST_FLUSH_TS INTEGER);");
  // A catalogue without rows reads the same as no catalogue: an end of 0.
  EXPECT_EQ(q.LastSliceWindow().to.tv_sec, 0);
  // The slice with the higher id has the earlier times, so the result tells which of the two
  // decides.
  Sqlite(hub.dbRoot + "/METASLICE.SQDB",
         "INSERT INTO SLICES VALUES (1,'a','oper',0,5000,6000),(2,'b','oper',0,100,200);");
  const CVeltTimeWindow w = q.LastSliceWindow();
  // The last slice is the one with the highest id. Its start is the plain flush stamp, without the
  // 60 seconds that DataWindow takes off.
  EXPECT_EQ(w.from.tv_sec, 100);
  EXPECT_EQ(w.to.tv_sec, 200);

  EXPECT_TRUE(q.TableExists(hub.dbRoot + "/METASLICE.SQDB", "SLICES"));
  // The name is compared with regard to case, although SQLite itself would accept either spelling
  // in a statement.
  EXPECT_FALSE(q.TableExists(hub.dbRoot + "/METASLICE.SQDB", "slices"));
  veltor::test::WriteFile(hub.Path("empty.db"), "");
  // An empty or missing file answers false instead of throwing, so the log is the one place where
  // it differs from a missing table.
  EXPECT_FALSE(q.TableExists(hub.Path("empty.db"), "SLICES"));
  EXPECT_TRUE(log.Has("Proc_Cursor skipping empty file"));
  EXPECT_FALSE(q.TableExists(hub.Path("missing.db"), "SLICES"));
  EXPECT_TRUE(log.Has("[QB_TABLEEXISST]"));
}

TEST_F(QueryKeysTest, TheRegexpCursorMatchesWithRE2AndLogsBadPatterns) {
  const std::string db = hub.Path("keys.db");
  Sqlite(db,
         "CREATE TABLE KEYS (key TEXT, userlabel TEXT);\n"
         "INSERT INTO KEYS VALUES ('C0.A8.01.0A','Router'),('C0.A8.01.0B',NULL),('0A.00.00.01','switch');\n");
  const CCounterQuery q = Query();
  std::vector<std::string> rows;
  const CQueryBase::RowCallback collect = [&](sqlite3x::sqlite3_cursor& c) { rows.push_back(c.getstring(0)); };
  // SQLite has the REGEXP operator but no function behind it by default; this cursor supplies one
  // that uses RE2. The first row matches by its label without regard to case, the third by the end
  // of its key.
  q.Proc_CursorRegexp(db, "SELECT key FROM KEYS WHERE userlabel REGEXP '(?i)^rout' OR key REGEXP '01$' ORDER BY key;",
                      collect);
  EXPECT_EQ(rows, (std::vector<std::string>{"0A.00.00.01", "C0.A8.01.0A"}));  // a NULL label does not match
  rows.clear();
  q.Proc_CursorRegexp(db, "SELECT key FROM KEYS WHERE key REGEXP '(' ;", collect);
  // A bad pattern matches nothing and does not throw, so a caller sees an empty result and has to
  // look in the log for the reason.
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log.Has("Invalid RE2 regular expression : (")) << log.text();
  // An empty callback is logged and swallowed here, while Proc_Cursor turns the same mistake into
  // an exception.
  q.Proc_CursorRegexp(db, "SELECT key FROM KEYS;", CQueryBase::RowCallback());
  EXPECT_TRUE(log.Has("bad_function_call")) << log.text();
  veltor::test::WriteFile(hub.Path("empty.db"), "");
  // SELECT 1 needs no table and would run on an empty database, so the log line proves that the
  // file was skipped before the statement.
  q.Proc_CursorRegexp(hub.Path("empty.db"), "SELECT 1;", collect);
  EXPECT_TRUE(log.Has("Proc_Cursor skipping empty file : " + hub.Path("empty.db")));
}
