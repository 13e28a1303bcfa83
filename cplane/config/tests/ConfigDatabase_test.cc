// Creation of the configuration store's databases from their scripts and the schema migrations, checked
// with the sqlite3 program.

#include "cplane/config/ConfigDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/sqlite3x.h"
#include "common/sqlite3x_transaction.h"
#include "common/tests/support/TestSupport.h"
#include "cplane/tests/support/CplaneDomain.h"

namespace veltor::domain::config {
namespace {
using veltor::test::TempDir;
using veltor::test::WriteFile;

std::string Sql(const std::string& db, const std::string& sql) {
  std::string out;
  EXPECT_EQ(veltor::utils::proc::RunPopen2(std::vector<std::string>{"sqlite3", db, sql}, out), 0) << sql << ": " << out;
  return out;
}

std::string Columns(const std::string& db, const std::string& table) {
  return Sql(db, "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
}

const std::string kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const std::string kDerived = "{AAAAAAAA-0000-0000-0000-000000000001}";

// A database of an older release: no version table, none of the later columns and tables, the hosts group
// with its 18 meters and a group derived from it with meters of its own.
std::string OldDatabase(const TempDir& dir) {
  const std::string db = dir / "old.sqdb";
  std::string sql =
      "CREATE TABLE VELTOR_CAPTURE_PROFILES (ID INTEGER PRIMARY KEY, ProfileName VARCHAR, RowStatus VARCHAR, Adapter VARCHAR);"
      "INSERT INTO VELTOR_CAPTURE_PROFILES VALUES (NULL, 'eth0', 'Active', 'eth0');"
      "CREATE TABLE VELTOR_ALERT_GROUPS (id INTEGER PRIMARY KEY, NAME VARCHAR);"
      "INSERT INTO VELTOR_ALERT_GROUPS VALUES (NULL, 'a');"
      "CREATE TABLE VELTOR_CTL_COUNTERVARS (id INTEGER PRIMARY KEY, ItemGUID VARCHAR, SubItem INTEGER, VarType INTEGER,"
      " TopNCount INTEGER, Name VARCHAR, Description VARCHAR, Units VARCHAR);"
      "CREATE TABLE VELTOR_COUNTER_GROUPS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR, Name VARCHAR);"
      "INSERT INTO VELTOR_COUNTER_GROUPS VALUES (NULL, '" + kDerived + "', 'derived hosts');"
      "CREATE TABLE VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY, TaggerName VARCHAR);"
      "CREATE TABLE VELTOR_COUNTER_GROUP_FILTERS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR, ParentCounterGUID VARCHAR);"
      "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS VALUES (NULL, '" + kDerived + "', '" + kHosts + "');"
      "CREATE TABLE VELTOR_COUNTER_GROUP_KEYSETS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR, ParentCounterGUID VARCHAR);"
      "CREATE TABLE VELTOR_COUNTER_GROUP_STATVALS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR, ParentCounterGUID VARCHAR);"
      "CREATE TABLE VELTOR_COUNTER_GROUP_RULESETS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR, ParentCounterGUID VARCHAR);"
      "CREATE TABLE VELTOR_CI_TCAS (id INTEGER PRIMARY KEY, Name VARCHAR);"
      "INSERT INTO VELTOR_CI_TCAS VALUES (NULL, 'x');"
      "CREATE TABLE VELTOR_ST_TCAS (id INTEGER PRIMARY KEY, Name VARCHAR);";
  for (int i = 0; i < 18; ++i)
    sql += "INSERT INTO VELTOR_CTL_COUNTERVARS VALUES (NULL, '" + kHosts + "', " + std::to_string(i) +
           ", 2, 10, 'm', 'meter', 'Bps');";
  for (int i = 0; i < 17; ++i)
    sql += "INSERT INTO VELTOR_CTL_COUNTERVARS VALUES (NULL, '" + kDerived + "', " + std::to_string(i) +
           ", 2, 10, 'm', 'meter', 'Bps');";
  Sql(db, sql);
  return db;
}

TEST(ConfigDatabaseTest, CreationScriptMakesACurrentDatabase) {
  TempDir dir;
  const std::string db = dir / "VELTORCONFIG.SQDB";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db), 1);
  EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok\n");
  // The capture profile's 25 columns end with the two that the migrations add to older databases.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM pragma_table_info('VELTOR_CAPTURE_PROFILES')"), "25\n");
  EXPECT_EQ(Sql(db, "SELECT name FROM pragma_table_info('VELTOR_CAPTURE_PROFILES') WHERE cid >= 23"),
            "AF_FanoutGroupID\nEnableERSPAN\n");
  EXPECT_EQ(Sql(db, "SELECT name, throttle_usecs FROM PING_GROUPS"), "default|-1\n");
  // The groups the engine's own stages report into are there, active, without any plug-in.
  EXPECT_EQ(Sql(db, "SELECT RESOURCEGUID FROM VELTOR_RESOURCE_GROUPS WHERE ROWSTATUS='Active' ORDER BY 1"),
            "{4EF9DEB9-4332-4867-A667-6A30C5900E9E}\n{5AEE3F0B-9304-44BE-BBD0-0467052CF468}\n"
            "{9781DB2C-F78A-4F7F-A7E8-2B1A9A7BE71A}\n");
  EXPECT_EQ(Sql(db, "SELECT FTSGUID FROM VELTOR_FTS_GROUPS WHERE RowStatus='Active' ORDER BY 1"),
            "{28217924-E7A5-4523-993C-44B52758D5A8}\n{9FEB8ADE-ADBB-49AD-BC68-C6A02F389C71}\n");
  EXPECT_EQ(Sql(db, "SELECT g.Name, count(v.id), min(v.SubItem), max(v.SubItem) FROM VELTOR_COUNTER_GROUPS g JOIN "
                    "VELTOR_CTL_COUNTERVARS v ON v.ItemGUID = g.CounterGUID WHERE g.RowStatus='Active' "
                    "GROUP BY g.CounterGUID ORDER BY g.Name"),
            "HTTP Methods|3|0|2\nHTTP Status Codes|3|0|2\n");
  // A current database is left as it is.
  const std::string before = Sql(db, ".dump");
  EXPECT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db), 1);
  EXPECT_EQ(Sql(db, ".dump"), before);

  const std::string ipdr = dir / "IPDRCONTROL.SQDB";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/cripdr.sql3", ipdr), 1);
  EXPECT_EQ(Columns(ipdr, "IPDR_CUSTOMER_MAPPINGS"), "ID,IPDR_CUSTOMER_ID,IPSUBNET,STARTTIME,ENDTIME,terminalid\n");
  EXPECT_EQ(Columns(ipdr, "IPDR_CUSTOMERS"), "ID,NAME,USERID,ADDRESS,PHONENUMBER,ALTPHONENUMBER,EMAIL\n");
  EXPECT_EQ(Columns(ipdr, "IPDR_SETTINGS"), "ID,FTPServer,FTPPort,FTPUsername,FTPDirectory,FTPPrivateKey\n");
  EXPECT_NE(Columns(ipdr, "IPDR_CONTROL").find("QUERYIP,QUERYPORT,QUERYWINDOWSTART,QUERYWINDOWEND,CurrentStatus,"
                                               "StatusMessage,CancelRequest,IPDRFilename,IPDRFileSize,ElapsedSeconds"),
            std::string::npos);
  // What a current script made is current for the migrations too.
  const std::string made = Sql(ipdr, ".schema");
  ASSERT_EQ(ApplyIPDRMigrations(ipdr), 1);
  EXPECT_EQ(Sql(ipdr, ".schema"), made);
}

TEST(ConfigDatabaseTest, ScriptLinesKeepTheirLineEnds) {
  TempDir dir;
  struct Case {
    std::string script;
    int result;
    std::string tables;
  };
  const std::vector<Case> cases = {
      // An SQL comment ends at its line, and a statement may break between two tokens.
      {"-- first table\nCREATE TABLE a (x\nINTEGER);\n# dropped line\nCREATE TABLE b (y INTEGER);", 1, "a\nb\n"},
      {"# only\n# comments\n", 1, ""},
      // A failing statement leaves nothing of the script: the file stays empty, for the next creation to fill.
      {"CREATE TABLE a (x INTEGER);\nCREATE TABLE broken (;\n", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string script = dir / ("s" + std::to_string(n) + ".sql3");
    const std::string db = dir / ("d" + std::to_string(n++) + ".sqdb");
    WriteFile(script, c.script);
    std::string why;
    EXPECT_EQ(EnsureDatabase(script, db, &why), c.result);
    EXPECT_EQ(Sql(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), c.tables);
    if (c.result == 1) continue;
    EXPECT_EQ(why, "near \";\": syntax error");
    EXPECT_EQ(std::filesystem::file_size(db), 0u);
    ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/cripdr.sql3", db), 1);
    EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  }
  std::string why;
  EXPECT_EQ(EnsureDatabase(dir / "missing.sql3", dir / "none.sqdb", &why), 0);
  EXPECT_EQ(why, "cannot read the creation script " + (dir / "missing.sql3"));
}

// A reader of the file (the agent's watcher copying a new context's database to the hub) holds its read lock
// while the database is made: the creation waits for it and ends whole, instead of failing at its first
// statement with "database is locked".
TEST(ConfigDatabaseTest, ACreationWaitsForAReaderOfTheFile) {
  TempDir dir;
  const std::string db = dir / "VELTORCONFIG.SQDB";
  WriteFile(db, "");
  sqlite3x::sqlite3_connection reader(db);
  reader.executenonquery("BEGIN");
  ASSERT_EQ(reader.executeint("SELECT count(*) FROM sqlite_master"), 0);

  std::atomic<int> made{-1};
  std::string why;
  std::thread creation([&] { made = EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db, &why); });
  // The creation has run its statements and waits to commit once a new reader is turned away: its pending lock
  // lets the present reader finish, and no other begin.
  const auto waitsToCommit = [&] {
    sqlite3* probe = nullptr;
    sqlite3_open_v2(db.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
    const int rc = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(probe);
    return rc == SQLITE_BUSY;
  };
  const bool waited = veltor::test::WaitUntil([&] { return made != -1 || waitsToCommit(); }, 60);
  reader.executenonquery("COMMIT");
  creation.join();
  ASSERT_TRUE(waited);
  ASSERT_EQ(made, 1) << why;
  EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  const std::string fresh = dir / "fresh.sqdb";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", fresh), 1);
  EXPECT_EQ(Sql(db, ".dump"), Sql(fresh, ".dump"));
}

TEST(ConfigDatabaseTest, RefusesAFileThatIsNoDatabase) {
  TempDir dir;
  const std::string path = dir / "VELTORCONFIG.SQDB";
  WriteFile(path, "this is a text file, not a database\n");
  EXPECT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", path), 0);
  EXPECT_EQ(MiscUtils::File2String(path.c_str()), "this is a text file, not a database\n");
}

TEST(ConfigDatabaseTest, MigrationsBringAnOldDatabaseToTheCurrentSchemaOnce) {
  TempDir dir;
  const std::string db = OldDatabase(dir);
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
  EXPECT_EQ(Columns(db, "VELTOR_CAPTURE_PROFILES"), "ID,ProfileName,RowStatus,Adapter,AF_FanoutGroupID,EnableERSPAN\n");
  EXPECT_EQ(Sql(db, "SELECT SendToSyslog FROM VELTOR_ALERT_GROUPS"), "DISABLED\n");
  EXPECT_EQ(Sql(db, "SELECT EnableERSPAN FROM VELTOR_CAPTURE_PROFILES"), "false\n");
  EXPECT_EQ(Sql(db, "SELECT name, desc, timeout, retries, ttl, tos, interval, throttle_usecs FROM PING_GROUPS"),
            "default|the default PING group|5|3|255|0|10|-1\n");
  EXPECT_EQ(Columns(db, "PING_TARGETS"), "id,ping_group_id,ip,name,userdata,RowStatus,CreateTimestamp\n");
  EXPECT_EQ(Columns(db, "VELTOR_COUNTER_GROUP_CROSSKEYS"),
            "id,CounterGUID,ParentCounterGUID,CrosskeyCounterGUID,CrosskeyThirdCounterGUID,KeyLength1,KeyLength2,"
            "KeyLength3,BalanceDepth1,BalanceDepth2\n");
  EXPECT_EQ(Columns(db, "VELTOR_COUNTER_GROUPS"), "id,CounterGUID,Name,ResolverCounterGUID\n");
  EXPECT_EQ(Columns(db, "VELTOR_SESS_TAGGER_POLICIES"),
            "id,TaggerName,TaggerRule,TaggerTag,CheckContent,TaggerGroup\n");
  EXPECT_EQ(Columns(db, "VELTOR_COUNTER_GROUP_KEYSETS"), "id,CounterGUID,ParentCounterGUID,MeterOnlyKeysets\n");
  EXPECT_EQ(Sql(db, "SELECT Priority FROM VELTOR_CI_TCAS"), "1\n");
  EXPECT_EQ(Columns(db, "VELTOR_ST_TCAS"), "id,Name,Priority\n");
  EXPECT_EQ(Sql(db, "SELECT count(*), sum(BottomNCount) FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kHosts + "'"),
            "19|40\n");
  EXPECT_EQ(Sql(db, "SELECT SubItem, VarType, TopNCount, BottomNCount, Name, Description, Units FROM "
                    "VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kHosts + "' AND SubItem >= 16 ORDER BY SubItem"),
            "16|2|100|0|Frecs|Flow Records|Frecs\n17|5|20|20|uniqs|Unused Cardinality counter|Uniques\n"
            "18|5|20|20|uniqs|Unused Cardinality counter|Uniques\n");
  // The derived group had its own 17 meters: from 16 on they are the new ones too.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + kDerived + "'"), "19\n");
  // The utilization group had no 'Pct' meters: it gets its four.
  EXPECT_EQ(Sql(db, "SELECT group_concat(Units, ',') FROM VELTOR_CTL_COUNTERVARS WHERE "
                    "ItemGUID='{C0B04CA7-95FA-44EF-8475-3835F3314761}'"),
            "Pct,Pct,Uniques ,Uniques \n");
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok\n");

  // A second run, even without the version row, changes nothing: every step finds its change in place.
  const std::string after = Sql(db, ".dump");
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, ".dump"), after);
  Sql(db, "DELETE FROM VELTOR_DB_VERSION");
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, ".dump"), after);
}

// The SNMP group of earlier releases shared its GUID with the extracted-file resource group: its rows move to
// the group's own GUID, also in a database whose version is current, and the resource group keeps its row.
TEST(ConfigDatabaseTest, TheSnmpGroupMovesOffTheExtractedFilesGuid) {
  const std::string shared = "{9781DB2C-F78A-4F7F-A7E8-2B1A9A7BE71A}";
  const std::string snmp = "{2D85092C-2C7F-40F1-B963-F4BD525B31A0}";
  const std::string derived = "{AAAAAAAA-0000-0000-0000-0000000000AA}";
  std::string rows = "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES ('" + shared +
                     "', 'SNMP', 'Active'), ('" + derived + "', 'SNMP filtered', 'Active');"
                     "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID) VALUES ('" + derived +
                     "', '" + shared + "');";
  // Its five meters of the earlier releases, stored in lower case by a tool.
  for (int i = 0; i < 5; ++i)
    rows += "INSERT INTO VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, BottomNCount, Name, Description,"
            " Units) VALUES (lower('" + shared + "'), " + std::to_string(i) + ", 4, 10, 0, 'bps', 'm', 'Bps');";
  struct Case {
    const char* version;
    const char* meters;  // of the moved group, after the run
  };
  // A database of an earlier version also gets the SNMP meter rewrite, on the moved rows.
  for (const Case& c : {Case{"8.0.3328", "5"}, Case{"7.9.1", "7"}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    const std::string db = dir / "VELTORCONFIG.SQDB";
    ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db), 1);
    Sql(db, rows + "UPDATE VELTOR_DB_VERSION SET Version='" + c.version + "'");
    ASSERT_EQ(ApplyMigrations(db), 1);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID='" + snmp + "'"),
              std::string(c.meters) + "\n");
    EXPECT_EQ(Sql(db, "SELECT CounterGUID FROM VELTOR_COUNTER_GROUPS WHERE Name='SNMP'"), snmp + "\n");
    EXPECT_EQ(Sql(db, "SELECT ParentCounterGUID FROM VELTOR_COUNTER_GROUP_FILTERS"), snmp + "\n");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE UPPER(ItemGUID)='" + shared + "'"), "0\n");
    EXPECT_EQ(Sql(db, "SELECT NAME FROM VELTOR_RESOURCE_GROUPS WHERE RESOURCEGUID='" + shared + "'"),
              "Extracted Files\n");
    const std::string after = Sql(db, ".dump");
    ASSERT_EQ(ApplyMigrations(db), 1);
    EXPECT_EQ(Sql(db, ".dump"), after);
  }
  // An IPDR control database has none of the tables: nothing to move, and nothing fails.
  TempDir dir;
  const std::string ipdr = dir / "IPDRCONTROL.SQDB";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/cripdr.sql3", ipdr), 1);
  EXPECT_EQ(EnsureDatabase(CreationScriptDir() + "/cripdr.sql3", ipdr), 1);
}

// Earlier creation scripts made the flow-marker and derived-group tables without the columns the engine
// selects, and lacked the derived groups' other tables, under a current version row: they are added all the
// same, once, and the rows are kept. A column whose table is missing is not added.
TEST(ConfigDatabaseTest, LaterColumnsAndTablesReachADatabaseOfTheCurrentVersion) {
  const std::string older =
      "DROP TABLE VELTOR_SESS_TAGGER_POLICIES;"
      "CREATE TABLE VELTOR_SESS_TAGGER_POLICIES (id INTEGER PRIMARY KEY, TaggerCLSID VARCHAR, SessionGroupID VARCHAR,"
      " TaggerName VARCHAR, ConfigString VARCHAR, RowStatus VARCHAR, TaggerGroup VARCHAR);"
      "INSERT INTO VELTOR_SESS_TAGGER_POLICIES (TaggerName, RowStatus) VALUES ('kept', 'Active');"
      "DROP TABLE VELTOR_COUNTER_GROUP_STATVALS;"
      "CREATE TABLE VELTOR_COUNTER_GROUP_STATVALS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR COLLATE NOCASE,"
      " ParentCounterGUID VARCHAR COLLATE NOCASE);"
      "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID) VALUES ('{kept}');"
      "DROP TABLE VELTOR_COUNTER_GROUP_FILTERS;"
      "CREATE TABLE VELTOR_COUNTER_GROUP_FILTERS (id INTEGER PRIMARY KEY, CounterGUID VARCHAR COLLATE NOCASE,"
      " ParentCounterGUID VARCHAR COLLATE NOCASE);"
      "DROP TABLE VELTOR_CTL_CARDINALITYVARS;"
      "CREATE TABLE VELTOR_CTL_CARDINALITYVARS (id INTEGER PRIMARY KEY, HostCounterGUID VARCHAR COLLATE NOCASE,"
      " CardID INTEGER, Description VARCHAR);"
      "DROP TABLE VELTOR_COUNTER_GROUP_KEYSET_KEYS; DROP TABLE VELTOR_COUNTER_GROUP_RULESET_RULES;"
      "DROP TABLE RO_ORGS; DROP TABLE RO_BRANCHES; DROP TABLE RO_WHITELISTS;";
  const char* tables[] = {"VELTOR_SESS_TAGGER_POLICIES", "VELTOR_COUNTER_GROUP_STATVALS",
                          "VELTOR_COUNTER_GROUP_FILTERS", "VELTOR_CTL_CARDINALITYVARS",
                          "VELTOR_COUNTER_GROUP_KEYSET_KEYS", "VELTOR_COUNTER_GROUP_RULESET_RULES",
                          "RO_ORGS", "RO_BRANCHES", "RO_WHITELISTS"};
  TempDir dir;
  const std::string db = dir / "VELTORCONFIG.SQDB";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db), 1);
  std::vector<std::string> current;
  for (const char* table : tables) current.push_back(Columns(db, table));
  Sql(db, older);
  ASSERT_EQ(ApplyMigrations(db), 1);
  for (size_t i = 0; i < std::size(tables); ++i) EXPECT_EQ(Columns(db, tables[i]), current[i]) << tables[i];
  EXPECT_EQ(Sql(db, "SELECT TaggerName, RowStatus, TaggerRule IS NULL FROM VELTOR_SESS_TAGGER_POLICIES"),
            "kept|Active|1\n");
  EXPECT_EQ(Sql(db, "SELECT CounterGUID, StatID IS NULL FROM VELTOR_COUNTER_GROUP_STATVALS"), "{kept}|1\n");
  const std::string after = Sql(db, ".dump");
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, ".dump"), after);

  Sql(db, "DROP TABLE VELTOR_SESS_TAGGER_POLICIES");
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sqlite_master WHERE name='VELTOR_SESS_TAGGER_POLICIES'"), "0\n");
}

TEST(ConfigDatabaseTest, ALockedDatabaseIsNotTakenForAMissingTable) {
  TempDir dir;
  const std::string db = dir / "VELTORCONFIG.SQDB";
  ASSERT_EQ(EnsureDatabase(CreationScriptDir() + "/crdb.sql3", db), 1);
  Sql(db, "UPDATE VELTOR_DB_VERSION SET Version='7.9.1';"
          "INSERT INTO PING_GROUPS VALUES (NULL, 'mine', 'kept', 1, 1, 64, 0, 5, '', 10, 0);"
          "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID) VALUES ('{kept}')");
  {
    sqlite3x::sqlite3_connection holder(db);
    sqlite3x::sqlite3_transaction tx(holder, false);
    tx.begin_exclusive();
    EXPECT_THROW(ApplyMigrations(db), std::exception);
  }
  EXPECT_EQ(Sql(db, "SELECT name FROM PING_GROUPS ORDER BY id"), "default\nmine\n");
  EXPECT_EQ(Sql(db, "SELECT CounterGUID FROM VELTOR_COUNTER_GROUP_CROSSKEYS"), "{kept}\n");
  EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "7.9.1\n");
  ASSERT_EQ(ApplyMigrations(db), 1);
  EXPECT_EQ(Sql(db, "SELECT name FROM PING_GROUPS ORDER BY id"), "default\nmine\n");
}

const std::string kRequestColumns =
    "QUERYIP,QUERYPORT,QUERYWINDOWSTART,QUERYWINDOWEND,CurrentStatus,StatusMessage,CancelRequest,IPDRFilename,"
    "IPDRFileSize,ElapsedSeconds";
const std::string kSettingsColumns = "ID,FTPServer,FTPPort,FTPUsername,FTPDirectory,FTPPrivateKey\n";

TEST(ConfigDatabaseTest, IpdrMigrationsAddTheQueryColumns) {
  TempDir dir;
  const std::string db = dir / "IPDRCONTROL.SQDB";
  Sql(db, "CREATE TABLE IPDR_CONTROL (id INTEGER PRIMARY KEY, Name VARCHAR);"
          "CREATE TABLE IPDR_CUSTOMER_MAPPINGS (id INTEGER PRIMARY KEY, customerid VARCHAR, ip VARCHAR);"
          "INSERT INTO IPDR_CUSTOMER_MAPPINGS VALUES (1, 'c1', '10.1.2.0/24');"
          "CREATE TABLE VELTOR_DB_VERSION (Version VARCHAR); INSERT INTO VELTOR_DB_VERSION VALUES ('7.0.1')");
  ASSERT_EQ(ApplyIPDRMigrations(db), 1);
  EXPECT_EQ(Columns(db, "IPDR_CONTROL"),
            "id,Name," + kRequestColumns +
                ",QueryProtocol,QueryTags,QueryNet24,QueryIPFilePath,QueryAAAUser,QueryAAAWithoutFlow,"
                "QueryAAAWithoutFlowByUser\n");
  EXPECT_EQ(Columns(db, "IPDR_SETTINGS"), kSettingsColumns);
  EXPECT_EQ(Columns(db, "IPDR_CUSTOMER_MAPPINGS"),
            "id,customerid,ip,IPDR_CUSTOMER_ID,IPSUBNET,STARTTIME,ENDTIME,terminalid\n");
  EXPECT_EQ(Columns(db, "IPDR_CUSTOMERS"), "ID,NAME,USERID,ADDRESS,PHONENUMBER,ALTPHONENUMBER,EMAIL\n");
  EXPECT_EQ(Sql(db, "SELECT id, customerid, IPSUBNET, STARTTIME, ENDTIME FROM IPDR_CUSTOMER_MAPPINGS"),
            "1|c1|10.1.2.0/24|0|0\n");

  // A database that the earlier script made under the current version gets the tables all the same, once.
  const std::string current = dir / "current.SQDB";
  Sql(current, "CREATE TABLE IPDR_CUSTOMER_MAPPINGS (id INTEGER PRIMARY KEY, customerid VARCHAR, ip VARCHAR, "
               "terminalid VARCHAR); CREATE TABLE VELTOR_DB_VERSION (Version VARCHAR); "
               "INSERT INTO VELTOR_DB_VERSION VALUES ('8.0.3328')");
  ASSERT_EQ(ApplyIPDRMigrations(current), 1);
  EXPECT_EQ(Columns(current, "IPDR_CUSTOMER_MAPPINGS"),
            "id,customerid,ip,terminalid,IPDR_CUSTOMER_ID,IPSUBNET,STARTTIME,ENDTIME\n");
  EXPECT_EQ(Columns(current, "IPDR_CUSTOMERS"), "ID,NAME,USERID,ADDRESS,PHONENUMBER,ALTPHONENUMBER,EMAIL\n");
  // The daemon's columns and the settings table come whatever the version row says.
  EXPECT_EQ(Columns(current, "IPDR_CONTROL"), "id,Name,RowStatus," + kRequestColumns + "\n");
  EXPECT_EQ(Columns(current, "IPDR_SETTINGS"), kSettingsColumns);
  const std::string once = Sql(current, ".schema");
  // One without a mapping table gets the whole table.
  const std::string none = dir / "none.SQDB";
  Sql(none, "CREATE TABLE VELTOR_DB_VERSION (Version VARCHAR); INSERT INTO VELTOR_DB_VERSION VALUES ('8.0.3328')");
  ASSERT_EQ(ApplyIPDRMigrations(none), 1);
  EXPECT_EQ(Columns(none, "IPDR_CUSTOMER_MAPPINGS"), "ID,IPDR_CUSTOMER_ID,IPSUBNET,STARTTIME,ENDTIME,terminalid\n");
  ASSERT_EQ(ApplyIPDRMigrations(current), 1);
  EXPECT_EQ(Sql(current, ".schema"), once);
  // A settings table of another shape keeps its row and gains the missing columns.
  const std::string partial = dir / "partial.SQDB";
  Sql(partial, "CREATE TABLE IPDR_SETTINGS (FTPServer VARCHAR, FTPPort VARCHAR); "
               "INSERT INTO IPDR_SETTINGS VALUES ('h', '22'); CREATE TABLE VELTOR_DB_VERSION (Version VARCHAR); "
               "INSERT INTO VELTOR_DB_VERSION VALUES ('8.0.3328')");
  ASSERT_EQ(ApplyIPDRMigrations(partial), 1);
  EXPECT_EQ(Sql(partial, "SELECT FTPServer, FTPPort, FTPUsername FROM IPDR_SETTINGS"), "h|22|\n");
  EXPECT_EQ(Sql(db, "SELECT Version FROM VELTOR_DB_VERSION"), "8.0.3328\n");
}

}  // namespace
}  // namespace veltor::domain::config
