// Migrations run by the built veltor_flushd at start-up on a root that an older build filled: the flow store,
// tracker, catalogue and persist files gain what this build's writers use, the version is recorded and a
// second start changes nothing; a transaction that a crash left in a persist file is rolled back, never cut
// off; without the reference persist file the persist tier is left as it is.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"

namespace veltor::test {
namespace {

constexpr const char* kSessions = "{99A78737-4B41-4387-8F31-8077DB917336}";
constexpr const char* kReference = "c-393B5EBC-AB41-4387-8F31-8077DB917336.SQT";

using FLUSHER::Message;

class FlushdMigrate : public FlushdFixture {
 protected:
  // A root as an older build left it: one slice with a flow store and trackers of the default session group.
  void MakeOldRoot() {
    Start();
    {
      FlusherSender probe0(tree.endpoint, "probe0");
      probe0.OpenEngine(0);
      probe0.BeginEngineFlush(0, t0);
      BeginFlows(probe0, kSessions);
      EndFlows(probe0, FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
      BeginTracker(probe0, kSessions, 5);
      EndTracker(probe0, kSessions, 5);
      probe0.EndEngineFlush(0, t0);
      ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
    }
    Stop();
    layer = LayerDir("s-", kSessions);
    Sql(layer + "/0.flw", "DROP TABLE ZFLOWBLOOM_INTF; DROP TABLE ZBUMPX_INTF;");
    const std::string oldTracker =
        "(BucketTS NUMERIC, Rank NUMERIC, SessionKey VARCHAR, StatVal NUMERIC, StartTS NUMERIC, LastTS NUMERIC)";
    Sql(layer + "/0.trki", "DROP TABLE TRACKERS_FF; CREATE TABLE TRACKERS_FF " + oldTracker +
                               "; INSERT INTO TRACKERS_FF VALUES (1,1,'k',1,1,1); DROP TABLE TRACKERS_100; "
                               "CREATE TABLE TRACKERS_100 " + oldTracker + ";");
    Sql(tree.trafficRoot + "/METASLICE.SQDB", "DROP TABLE IF EXISTS VELTOR_DB_VERSION; DROP TABLE SLICE_TAGS;");
    persist = tree.trafficRoot + "/persist";
    CommandOutput("mkdir -p " + persist);
    other = persist + "/c-11111111-2222-4333-8444-555555555555.SQT";
    Sql(other, "CREATE TABLE KEYS (Key VARCHAR PRIMARY KEY); CREATE TABLE THRESHOLD_3 (x);");
  }
  std::string Dumps() {
    return CommandOutput("for f in $(find '" + tree.trafficRoot + "' -name '*.flw' -o -name '*.trki' -o -name '*.SQT' " +
                         "-type f -o -name '*.SQDB' | sort); do echo $f; sqlite3 $f .dump; done");
  }
  std::string layer, persist, other;
};

TEST_F(FlushdMigrate, AnOldRootIsBroughtToTheCurrentVersionOnce) {
  MakeOldRoot();
  const std::string reference = persist + "/" + kReference;
  Sql(reference, "CREATE TABLE KEYS (Key VARCHAR PRIMARY KEY);");
  // A persist file whose writer crashed inside a transaction: its journal is hot.
  const std::string crashed = persist + "/c-21111111-2222-4333-8444-555555555555.SQT";
  Sql(crashed, "CREATE TABLE T (v); INSERT INTO T VALUES ('committed');");
  CommandOutput(std::string("/usr/bin/python3 ") + VELTOR_TEST_DATA + "/crash_in_transaction.py '" + crashed +
                "' 'INSERT INTO T VALUES (randomblob(1000))'");
  ASSERT_TRUE(MiscUtils::ValidFile(crashed + "-journal"));

  Start();
  ASSERT_TRUE(tree.WaitForLog("Successful to version=8.0.3328")) << tree.Log();
  Stop();
  EXPECT_EQ(Sql(layer + "/0.flw", "SELECT name FROM sqlite_master WHERE name LIKE '%INTF' ORDER BY name"),
            "ZBUMPX_INTF\nZFLOWBLOOM_INTF\n");
  for (const char* table : {"TRACKERS_FF", "TRACKERS_100", "TRACKERS_05"})
    EXPECT_EQ(Sql(layer + "/0.trki", std::string("SELECT count(*) FROM pragma_table_info('") + table +
                                         "') WHERE upper(name)='FLOWTAG'"),
              "1\n")
        << table;
  EXPECT_EQ(Sql(layer + "/0.trki", "SELECT count(*) FROM TRACKERS_FF"), "1\n");
  EXPECT_EQ(tree.Catalog("SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  EXPECT_EQ(tree.Catalog("SELECT count(*) FROM SLICE_TAGS"), "0\n");
  for (const std::string& file : {reference, other})
    EXPECT_EQ(Sql(file, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' "
                        "ORDER BY name)"),
              "KEYS,KEY_ATTRIBUTES\n")
        << file;
  // The crashed transaction was rolled back: the committed row alone, and a sound file.
  EXPECT_FALSE(MiscUtils::ValidFile(crashed + "-journal"));
  EXPECT_EQ(Sql(crashed, "PRAGMA quick_check; SELECT v FROM T"), "ok\ncommitted\n");

  const std::string before = Dumps();
  Start();
  ASSERT_TRUE(tree.WaitForLog("Veltor DB_version already current, skipping run v=8.0.3328")) << tree.Log();
  Stop();
  EXPECT_EQ(Dumps(), before);
}

TEST_F(FlushdMigrate, WithoutTheReferencePersistFileThePersistTierIsLeftAlone) {
  MakeOldRoot();
  Start();
  ASSERT_TRUE(tree.WaitForLog("Successful to version=8.0.3328")) << tree.Log();
  Stop();
  EXPECT_FALSE(MiscUtils::ValidFile(persist + "/" + kReference));
  EXPECT_EQ(Sql(other, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "KEYS,THRESHOLD_3,sqlite_autoindex_KEYS_1\n");
  EXPECT_EQ(Sql(layer + "/0.flw", "SELECT count(*) FROM sqlite_master WHERE name LIKE '%INTF'"), "2\n");
}

}  // namespace
}  // namespace veltor::test
