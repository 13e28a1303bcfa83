/*
 * Creates a SQLite configuration database from a script, or checks an existing one and brings its
 * schema and meter rows to kSystemVersion. EnsureDatabase sends an absent or empty file to
 * RecreateDatabase, and any other file through a test open to ApplyMigrations; ApplyIPDRMigrations
 * does the same kind of work for an IPDR database. Both migrations first make the additions that
 * do not depend on the version row, stop if the version is current, and otherwise run their steps
 * in order and write the version last. A step asks the schema itself whether it is needed, so a
 * run that was cut short can simply be repeated.
 */
#include "cplane/config/ConfigDatabase.h"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "common/sqlite3x_transaction.h"

namespace veltor::domain::config {
namespace {

constexpr const char* kConfigTag = "MIGRATE-CONFIG: ";
constexpr const char* kIpdrTag = "MIGRATE-IPDR: ";
constexpr const char* kFactoryTag = "StatsEngineFactory:System: ";
// Writers of the store (tools, the engine, a bulk put) hold the file briefly; wait for them rather than
// fail a step on a transient lock.
constexpr int kBusyMs = 5000;

// The exception's text is the only mark used here for a query that gave no row, so the whole
// message has to match. Callers read it as "the table exists but is empty", not as a failure.
bool NothingToRead(const std::exception& e) { return std::string(e.what()) == "nothing to read"; }

// SQLite puts the missing name behind these words ("no such column: TaggerRule"), hence a search
// within the text and not a comparison. Code that wraps such an exception must keep the original
// words, or its callers no longer recognise the case.
bool MissingSchema(const std::exception& e) {
  const std::string text = e.what();
  return text.find("no such column") != std::string::npos || text.find("no such table") != std::string::npos;
}

// Whether the probe query shows its table or column missing. Only SQLite's own "no such" answer counts: a
// lock or an I/O error must not pass for a missing table, or the fix would drop and rebuild a table that
// holds rows.
bool ProbeMissing(sqlite3x::sqlite3_connection& con, const std::string& query, bool countQuery) {
  // The value read is thrown away; what counts is whether SQLite can prepare the query.
  // `countQuery` only picks the reader that fits the result: a number for "select count(*)", text
  // for a column of whatever type.
  try {
    if (countQuery)
      con.executeint(query);
    else
      con.executestring(query);
    return false;
  } catch (const std::exception& e) {
    // An empty table answers a "limit 1" query with no row, which still proves that the table and
    // the column are there.
    if (NothingToRead(e)) return false;
    if (MissingSchema(e)) return true;
    throw sqlite3x::database_error("probe %s failed: %s", query.c_str(), e.what());
  }
}

// Runs a script of several statements through one call. The callback drops any result rows, and
// its 0 tells SQLite to go on. There is no transaction in here: the caller holds one, so that a
// script failing halfway leaves nothing behind.
void RunScript(sqlite3x::sqlite3_connection& con, const std::string& sql) {
  std::string error;
  if (con.executecallback(sql, [](void*, int, char**, char**) { return 0; }, nullptr, error) != SQLITE_OK)
    throw sqlite3x::database_error("%s", error.c_str());
}

// One migration step: the probe and, when it finds the schema missing, the fix, together in one
// transaction, so a step is either whole or absent.
void Step(sqlite3x::sqlite3_connection& con, const char* tag, const std::string& probe, bool countQuery,
          const std::function<void()>& fix, const std::string& logText) {
  // The write lock is taken before the probe, so no other process can change the schema between
  // the probe and the fix, and waiting for a busy file happens here, under the busy timeout. `fix`
  // must work through this same `con` and start no transaction of its own, since SQLite does not
  // nest them.
  sqlite3x::sqlite3_transaction tx(con, false);
  tx.begin_immediate();
  // Nothing has been written yet, so leaving without a commit only gives up the lock.
  if (!ProbeMissing(con, probe, countQuery)) return;
  fix();
  tx.commit();
  // The line is logged after the commit, so it never reports a step that was rolled back. An empty
  // text keeps the step silent, as for the last two IPDR columns.
  if (!logText.empty()) VELTLOG(INFO) << tag << logText;
}

// Names and types are joined into the SQL text because SQLite binds values only, so they have to
// come from constants in the code. `defaults` is the SET list of one UPDATE without a WHERE: a new
// column starts as NULL in existing rows, and "BalanceDepth1=0, BalanceDepth2=0" fills both
// columns in every row. It must be called within a transaction, or a failure could leave some of
// the columns added.
void AddColumns(sqlite3x::sqlite3_connection& con, const std::string& table,
                const std::vector<std::pair<std::string, std::string>>& columns, const std::string& defaults) {
  for (const auto& [column, type] : columns)
    con.executenonquery("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
  if (!defaults.empty()) con.executenonquery("UPDATE " + table + " SET " + defaults);
}

// Columns that are added together, judged by one of them: when `probeColumn` exists, the others
// are taken to exist too. A column needed later therefore wants an entry of its own, since one
// appended to an old entry would never reach a database that has passed that step.
struct ColumnStep {
  const char* table;
  const char* probeColumn;
  std::vector<std::pair<std::string, std::string>> columns;
  const char* defaults;
  const char* log;
};

// Runs the entries in the given order, each in its own transaction, so steps already committed
// stay when a later one throws. For example, {"PING_GROUPS", "throttle_usecs", ...} probes "select
// throttle_usecs from PING_GROUPS limit 1" and, if the column is missing, adds it and sets it to
// -1. A missing table also counts as missing in the probe; ALTER TABLE then throws and ends the
// migration.
void ColumnSteps(sqlite3x::sqlite3_connection& con, const char* tag, const std::vector<ColumnStep>& steps) {
  for (const ColumnStep& s : steps)
    Step(
        con, tag, std::string("select ") + s.probeColumn + " from " + s.table + " limit 1", false,
        [&] { AddColumns(con, s.table, s.columns, s.defaults); }, s.log);
}

// Runs when PING_GROUPS is missing, and replaces PING_TARGETS as well, whose rows refer to groups
// by id. The default group is inserted by position: its 11 values match the 11 columns above it,
// so a column added to the CREATE needs a value here. The throttle of -1 is the same default that
// the later column step gives to existing groups.
const char kPingTablesScript[] =
    "DROP TABLE IF EXISTS PING_GROUPS;\n"
    "DROP TABLE IF EXISTS PING_TARGETS;\n"
    "CREATE TABLE PING_GROUPS (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR, desc VARCHAR, "
    "timeout INTEGER, retries INTEGER, ttl INTEGER, tos INTEGER, interval INTEGER, dispatch_options VARCHAR, "
    "throttle_usecs INTEGER, CreateTimestamp INTEGER);\n"
    "INSERT INTO PING_GROUPS VALUES (NULL, 'default', 'the default PING group', 5, 3, 255, 0, 10, '', -1, 0);\n"
    "CREATE TABLE PING_TARGETS (id INTEGER PRIMARY KEY AUTOINCREMENT, ping_group_id INTEGER, ip VARCHAR, "
    "name VARCHAR, userdata VARCHAR, RowStatus VARCHAR, CreateTimestamp INTEGER);\n";

// Already holds CrosskeyThirdCounterGUID and KeyLength3, so the step that adds those two finds
// nothing to do after this script. BalanceDepth1 and BalanceDepth2 are not in it and come from the
// last crosskeys step in either case.
const char kCrosskeysScript[] =
    "DROP TABLE IF EXISTS VELTOR_COUNTER_GROUP_CROSSKEYS;\n"
    "CREATE TABLE VELTOR_COUNTER_GROUP_CROSSKEYS (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "CounterGUID VARCHAR COLLATE NOCASE, ParentCounterGUID VARCHAR COLLATE NOCASE, "
    "CrosskeyCounterGUID VARCHAR COLLATE NOCASE, CrosskeyThirdCounterGUID VARCHAR COLLATE NOCASE, "
    "KeyLength1 INTEGER, KeyLength2 INTEGER, KeyLength3 INTEGER);\n";

// One row for VELTOR_CTL_COUNTERVARS without its id and group GUID, which RewriteMeters supplies;
// this lets one list serve a parent group and all groups derived from it.
struct MeterRow {
  int subItem, varType, topN, bottomN;
  const char* name;
  const char* description;
  const char* units;
};

// In this list and the three below, the first SubItem equals the `fromSubItem` that MeterRewrites
// passes along with it (here 4). RewriteMeters deletes from that number on, so a list starting
// lower would duplicate a meter that was kept, and one starting higher would lose one.
const std::vector<MeterRow> kUtilizationRows = {
    {4, 5, 100, 0, "Pc", "Recv-Util", "Pct"},
    {5, 5, 100, 0, "Pc", "Xmit-Util", "Pct"},
    {6, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques "},
    {7, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques "},
};
const std::vector<MeterRow> kHostsRows = {
    {16, 2, 100, 0, "Frecs", "Flow Records", "Frecs"},
    {17, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
    {18, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
};
const std::vector<MeterRow> kSnmpRows = {
    {3, 5, 100, 0, "Pc", "Recv-Util", "Pct"},
    {4, 5, 100, 0, "Pc", "Xmit-Util", "Pct"},
    {5, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
    {6, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
};
const std::vector<MeterRow> kPostFilterRows = {
    {3, 4, 50, 0, "Bps", "Post Filter Bandwidth", "Bps"},
    {4, 4, 50, 0, "Rps", "Post Filter Flow Records", "Rps"},
    {5, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
    {6, 5, 20, 20, "uniqs", "Unused Cardinality counter", "Uniques"},
};

constexpr const char* kUtilizationGuid = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";
// This GUID and the three below are compared with UPPER(column), so they have to be written in
// capitals; a small letter in one of them would never match.
constexpr const char* kHostsGuid = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
constexpr const char* kSnmpGuid = "{2D85092C-2C7F-40F1-B963-F4BD525B31A0}";
// The SNMP group's GUID of earlier releases, which is also the extracted-file resource group's: the hub and
// the engine could not tell the two groups apart.
constexpr const char* kSharedSnmpGuid = "{9781DB2C-F78A-4F7F-A7E8-2B1A9A7BE71A}";
constexpr const char* kPostFilterGuid = "{2314BB8E-2BCC-4B86-8AA2-677E5554C0FE}";

// A meter row count with one bound GUID. A failure other than an empty result throws: guessing a count
// would rewrite meter rows on a transient error.
int CountRows(sqlite3x::sqlite3_connection& con, const std::string& sql, const std::string& guid) {
  // Parameters count from 1, so `sql` must hold exactly one "?", for the GUID.
  sqlite3x::sqlite3_command cmd(con, sql);
  cmd.bind(1, guid);
  try {
    return cmd.executeint();
  } catch (const std::exception& e) {
    if (NothingToRead(e)) return 0;
    // Rethrown unchanged, because SharedSnmpRows recognises a missing table by the message text.
    throw;
  }
}

// Replaces the group's meters from `fromSubItem` on by `rows`; `guidMatch` is the comparison the count used.
void RewriteMeters(sqlite3x::sqlite3_connection& con, const std::string& guidMatch, const std::string& guid,
                   int fromSubItem, const std::vector<MeterRow>& rows) {
  // `guidMatch` brings the first "?" and the SubItem bound is the second, so the comparison passed
  // in must hold exactly one placeholder. With kUtilizationRows and 4, meters 0 to 3 stay as they
  // are and 4 to 7 are written anew. Doing it twice gives the same meters, but the caller needs a
  // transaction around both parts, or a failed insert would leave the group without its upper
  // meters.
  sqlite3x::sqlite3_command del(con, "DELETE FROM VELTOR_CTL_COUNTERVARS WHERE " + guidMatch + " AND SubItem >= ?");
  del.bind(1, guid);
  del.bind(2, fromSubItem);
  del.executenonquery();
  for (const MeterRow& r : rows) {
    // Columns by name: in a database that gained BottomNCount by migration it is the last column, so a
    // positional row would shift every value after TopNCount.
    sqlite3x::sqlite3_command ins(con,
                                  "INSERT INTO VELTOR_CTL_COUNTERVARS (id, ItemGUID, SubItem, VarType, TopNCount,"
                                  " BottomNCount, Name, Description, Units) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, guid);
    ins.bind(2, r.subItem);
    ins.bind(3, r.varType);
    ins.bind(4, r.topN);
    ins.bind(5, r.bottomN);
    ins.bind(6, std::string(r.name));
    ins.bind(7, std::string(r.description));
    ins.bind(8, std::string(r.units));
    ins.executenonquery();
  }
}

// Rewrites the meters of the group and of every group derived from it that has meter rows.
void RewriteFamily(sqlite3x::sqlite3_connection& con, const std::string& dbPath, const std::string& parent,
                   int fromSubItem, const std::vector<MeterRow>& rows) {
  // Read before any transaction is opened here, over a connection of its own.
  std::vector<std::string> family = GetDerivedCounterGroups(dbPath, parent);
  // The parent goes last because its row count is what MeterRewrites tests. If a derived group
  // fails, the parent still has its old count, so the next run comes back to the whole family and
  // rewrites the groups already done with the same rows.
  family.push_back(parent);
  const std::string match = "UPPER(ItemGuid) = ?";
  for (const std::string& g : family) {
    // One transaction for each group keeps the write lock short, and a failure undoes only the
    // group at hand.
    sqlite3x::sqlite3_transaction tx(con, false);
    tx.begin_immediate();
    if (CountRows(con, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE " + match, g) > 0)
      RewriteMeters(con, match, g, fromSubItem, rows);
    tx.commit();
    VELTLOG(INFO) << kConfigTag << "VELTOR_CTL_COUNTERVARS, Migrated new counter for CG " << g;
  }
}

// Brings old meter sets up to date, recognising them by their content because no schema change
// marks them. Each test stops matching once its rewrite is done, which keeps a repeated run from
// touching the rows again. BottomNCount must exist by now, as RewriteMeters names that column.
void MeterRewrites(sqlite3x::sqlite3_connection& con, const std::string& dbPath) {
  {
    sqlite3x::sqlite3_transaction tx(con, false);
    tx.begin_immediate();
    // The new rows 4 and 5 carry the unit "Pct", so after one rewrite the count is 2 and this
    // block is passed over.
    if (CountRows(con, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE ItemGuid = ? AND Units = 'Pct'",
                  kUtilizationGuid) == 0) {
      RewriteMeters(con, "ItemGuid = ?", kUtilizationGuid, 4, kUtilizationRows);
      tx.commit();
      VELTLOG(INFO) << kConfigTag << "VELTOR_CTL_COUNTERVARS, add rows for Utilization";
    }
  }
  // A count of 18 marks the old set. With SubItems 0 to 17, the rewrite drops 16 and 17 and
  // inserts 16 to 18, which makes 19, so the test does not match again. No transaction may be open
  // here, since RewriteFamily begins its own on the same connection.
  if (CountRows(con, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE ItemGuid = ?", kHostsGuid) == 18)
    RewriteFamily(con, dbPath, kHostsGuid, 16, kHostsRows);
  {
    sqlite3x::sqlite3_transaction tx(con, false);
    tx.begin_immediate();
    const std::string match = "UPPER(ItemGuid) = ?";
    // The old set has 5 meters. With SubItems 0 to 4, the rewrite keeps 0 to 2 and inserts 3 to 6,
    // which makes 7. The rows are looked up under the group's own GUID, so MoveSnmpGroup has to
    // run before this.
    if (CountRows(con, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE " + match, kSnmpGuid) == 5) {
      RewriteMeters(con, match, kSnmpGuid, 3, kSnmpRows);
      tx.commit();
      VELTLOG(INFO) << kConfigTag << "VELTOR_CTL_COUNTERVARS, Migrated Recv-Util and Xmit-Util for SNMP ";
    }
  }
  if (CountRows(con, "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE UPPER(ItemGuid) = ?", kPostFilterGuid) ==
      5) {
    RewriteFamily(con, dbPath, kPostFilterGuid, 3, kPostFilterRows);
    VELTLOG(INFO) << kConfigTag
                  << "VELTOR_CTL_COUNTERVARS, Migrated Post-Filter-TotalBW and Post-Filter-Flow-Recs for FLOWGENS ";
  }
}

// Rows of the SNMP counter group under kSharedSnmpGuid, in the tables that define the group; 0 where they
// are missing (an IPDR control database, an old schema).
int SharedSnmpRows(sqlite3x::sqlite3_connection& con) {
  int rows = 0;
  for (const char* sql : {"SELECT count(*) FROM VELTOR_COUNTER_GROUPS WHERE UPPER(CounterGUID) = ?",
                          "SELECT count(*) FROM VELTOR_CTL_COUNTERVARS WHERE UPPER(ItemGUID) = ?"}) {
    // Each table is tried by itself, so that a database lacking one of them still has the rows of
    // the other counted. Any error other than missing schema goes on to the caller, since a 0
    // would pass for "nothing to move".
    try {
      rows += CountRows(con, sql, kSharedSnmpGuid);
    } catch (const std::exception& e) {
      if (!MissingSchema(e)) throw;
    }
  }
  return rows;
}

// Moves the SNMP counter group to its own GUID wherever a counter-group column names it. Resource groups
// are other tables and keep the GUID. Runs whatever the version row says, since databases of the current
// version may hold the group; the read-only count keeps the write lock off every other start.
void MoveSnmpGroup(sqlite3x::sqlite3_connection& con) {
  if (SharedSnmpRows(con) == 0) return;
  // Table and column pairs that may name a counter group; a table with several such columns
  // appears once for each. A new column that refers to counter groups has to be added here, or its
  // rows would go on naming the old GUID after the move.
  static const std::pair<const char*, const char*> kColumns[] = {
      {"VELTOR_COUNTER_GROUPS", "CounterGUID"},          {"VELTOR_COUNTER_GROUPS", "ResolverCounterGUID"},
      {"VELTOR_CTL_COUNTERVARS", "ItemGUID"},            {"VELTOR_CTL_CARDINALITYVARS", "HostCounterGUID"},
      {"VELTOR_COUNTER_GROUP_FILTERS", "CounterGUID"},   {"VELTOR_COUNTER_GROUP_FILTERS", "ParentCounterGUID"},
      {"VELTOR_COUNTER_GROUP_KEYSETS", "CounterGUID"},   {"VELTOR_COUNTER_GROUP_KEYSETS", "ParentCounterGUID"},
      {"VELTOR_COUNTER_GROUP_STATVALS", "CounterGUID"},  {"VELTOR_COUNTER_GROUP_STATVALS", "ParentCounterGUID"},
      {"VELTOR_COUNTER_GROUP_RULESETS", "CounterGUID"},  {"VELTOR_COUNTER_GROUP_RULESETS", "ParentCounterGUID"},
      {"VELTOR_COUNTER_GROUP_CROSSKEYS", "CounterGUID"}, {"VELTOR_COUNTER_GROUP_CROSSKEYS", "ParentCounterGUID"},
      {"VELTOR_COUNTER_GROUP_CROSSKEYS", "CrosskeyCounterGUID"},
      {"VELTOR_COUNTER_GROUP_CROSSKEYS", "CrosskeyThirdCounterGUID"},
      {"VELTOR_CI_TCAS", "TargetGUID"}};
  sqlite3x::sqlite3_transaction tx(con, false);
  // The first count was made without a lock, so it is repeated once this connection is the only
  // writer.
  tx.begin_immediate();
  if (SharedSnmpRows(con) == 0) return;  // moved by another agent meanwhile
  for (const auto& [table, column] : kColumns) {
    try {
      sqlite3x::sqlite3_command move(con, std::string("UPDATE ") + table + " SET " + column + " = ? WHERE UPPER(" +
                                              column + ") = ?");
      move.bind(1, std::string(kSnmpGuid));
      move.bind(2, std::string(kSharedSnmpGuid));
      move.executenonquery();
    } catch (const std::exception& e) {
      // Older schemas lack some of these tables or columns, and there is nothing to move in them.
      // The statement fails while it is being prepared, so the transaction and the updates before
      // it stay in force. Any other error leaves the function before the commit and undoes the
      // whole move, so the group is never split between two GUIDs.
      if (!MissingSchema(e)) throw;
    }
  }
  tx.commit();
  VELTLOG(INFO) << kConfigTag << "VELTOR_COUNTER_GROUPS, moved the SNMP group from " << kSharedSnmpGuid << " to "
                << kSnmpGuid;
}

// Columns and tables that earlier creation scripts lacked although their version row is current: the flow
// markers' columns (without them the alert pipe cannot load its markers) and the derived groups' columns and
// tables (without them the engine's start stops). Runs whatever the version row says; the read-only probes
// keep the write lock off every other start. A column whose table is missing is left alone.
struct LaterColumns {
  const char* table;
  std::vector<std::pair<std::string, std::string>> columns;
};

void AddLaterSchema(sqlite3x::sqlite3_connection& con) {
  static const LaterColumns kColumns[] = {
      {"VELTOR_SESS_TAGGER_POLICIES", {{"TaggerRule", "VARCHAR"}, {"TaggerTag", "VARCHAR"}, {"CheckContent", "VARCHAR"}}},
      {"VELTOR_COUNTER_GROUP_STATVALS", {{"StatID", "INTEGER"}, {"Operator", "VARCHAR"}, {"StatVal", "INTEGER"}}},
      {"VELTOR_COUNTER_GROUP_FILTERS",
       {{"FilterCounterGUID", "VARCHAR COLLATE NOCASE"}, {"FilterKeyList", "VARCHAR"}, {"FilterKeyInvList", "VARCHAR"}}},
      {"VELTOR_CTL_CARDINALITYVARS", {{"CardinalCounterGUID", "VARCHAR COLLATE NOCASE"}}}};
  static const std::pair<const char*, const char*> kTables[] = {
      {"VELTOR_COUNTER_GROUP_KEYSET_KEYS",
       "CREATE TABLE VELTOR_COUNTER_GROUP_KEYSET_KEYS (id INTEGER PRIMARY KEY, veltor_counter_group_keyset_id "
       "INTEGER, KeysetKey VARCHAR, KeyFrom VARCHAR, KeyTo VARCHAR)"},
      {"VELTOR_COUNTER_GROUP_RULESET_RULES",
       "CREATE TABLE VELTOR_COUNTER_GROUP_RULESET_RULES (id INTEGER PRIMARY KEY, veltor_counter_group_ruleset_id "
       "INTEGER, TargetKey VARCHAR, TargetRule VARCHAR)"},
      {"RO_ORGS", "CREATE TABLE RO_ORGS (id INTEGER PRIMARY KEY, code VARCHAR)"},
      {"RO_BRANCHES", "CREATE TABLE RO_BRANCHES (id INTEGER PRIMARY KEY, ro_org_id INTEGER, code VARCHAR, ips VARCHAR)"},
      {"RO_WHITELISTS",
       "CREATE TABLE RO_WHITELISTS (id INTEGER PRIMARY KEY, ro_org_id INTEGER, ips VARCHAR, apps VARCHAR)"}};
  // Tells a missing table from a missing column, which the probe reports alike. Asking
  // sqlite_master gives a count even when the table is not there.
  const auto tableMissing = [&con](const std::string& table) {
    sqlite3x::sqlite3_command q(con, "select count(*) from sqlite_master where type='table' and name=?");
    q.bind(1, table);
    return q.executeint() == 0;
  };
  for (const LaterColumns& c : kColumns) {
    // The first column of the list stands for all of them, as probeColumn does in a ColumnStep.
    const std::string probe = "select " + c.columns.front().first + " from " + c.table + " limit 1";
    // The second test runs only when the probe found something missing. Without it, a database
    // that lacks the table would reach ALTER TABLE, which throws and would stop the start over a
    // table it may not need.
    if (!ProbeMissing(con, probe, false) || tableMissing(c.table)) continue;
    std::string names;
    // Joins the names for the log line, for example "TaggerRule,TaggerTag,CheckContent".
    for (const auto& [column, type] : c.columns) names += (names.empty() ? "" : ",") + column;
    // Step probes once more under the write lock, so when two agents start together the second
    // finds the columns present and adds nothing.
    Step(
        con, kConfigTag, probe, false, [&] { AddColumns(con, c.table, c.columns, ""); },
        std::string(c.table) + ", added columns [" + names + "] ");
  }
  for (const auto& [table, create] : kTables) {
    const std::string probe = std::string("select count(*) from ") + table;
    if (!ProbeMissing(con, probe, true)) continue;
    Step(
        con, kConfigTag, probe, true, [&] { con.executenonquery(create); },
        std::string(table) + " - added table ");
  }
}

// The version check; true when the database is current and nothing is to run.
bool VersionCurrent(sqlite3x::sqlite3_connection& con, const char* tag) {
  std::string version;
  try {
    version = con.executestring("select Version from VELTOR_DB_VERSION limit 1");
  } catch (const std::exception& e) {
    // A version that cannot be read, because the table is missing or empty or the read failed,
    // counts as old. The migration then runs, and its probes decide what is really needed.
    VELTLOG(WARN) << tag << "Error getting DB _VERSION migration continues.  Reason =" << e.what();
    return false;
  }
  if (version == kSystemVersion) {
    VELTLOG(INFO) << tag << "Veltor DB_version already current, skipping run v=" << version;
    return true;
  }
  VELTLOG(INFO) << tag << "Veltor DB ver=" << version << ", system ver= " << kSystemVersion << " running migration ";
  return false;
}

// Replaces the whole table, so exactly one version row remains whatever was there before. The
// three statements share a transaction, so no reader meets a database without its version. A
// failure is logged and returned as 0, not thrown: the schema work is already committed, and the
// next run goes through the steps again and tries once more.
int WriteVersion(sqlite3x::sqlite3_connection& con, const char* tag) {
  try {
    sqlite3x::sqlite3_transaction tx(con, false);
    tx.begin_immediate();
    con.executenonquery("DROP TABLE IF EXISTS VELTOR_DB_VERSION");
    con.executenonquery("CREATE TABLE VELTOR_DB_VERSION ( Version VARCHAR )");
    con.executenonquery(std::string("INSERT INTO VELTOR_DB_VERSION (Version) VALUES ('") + kSystemVersion + "')");
    tx.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << tag << "Unable to set the version number e=" << e.what();
    return 0;
  }
  VELTLOG(INFO) << tag << "Successful to version=" << kSystemVersion;
  return 1;
}

}  // namespace

std::string CreationScriptDir() { return VELTOR_CONFIG_SQL_DIR; }

// Runs the creation script on `dbPath` and returns whether all of it was committed. An existing
// file is not removed first, so what becomes of old tables is up to the script. On failure the
// reason goes to `why`, which may be null; no exception from the database work leaves the
// function.
bool RecreateDatabase(const std::string& scriptPath, const std::string& dbPath, std::string* why) {
  VELTLOG(INFO) << "Recreate Database : Using SQL script file " << scriptPath;
  const auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  try {
    sqlite3x::sqlite3_connection con(dbPath);
    con.setbusytimeout(kBusyMs);
    std::ifstream script(scriptPath);
    if (!script) {
      VELTLOG(ERROR) << "Recreate Database : Unable to open script file  " << scriptPath;
      return fail("cannot read the creation script " + scriptPath);
    }
    // Joined with line ends: SQL comments end at the line, and tokens at a line's end stay apart.
    std::string sql, line;
    // Lines that begin with "#" are dropped, since SQLite does not know them as comments. The "#"
    // must be the first character; an indented one goes through to SQLite.
    while (std::getline(script, line))
      if (line.empty() || line[0] != '#') sql += line + "\n";
    // The loop above ends in the same way on a read error as at the end of the file. Without this
    // test, a script cut short could be committed as a complete database.
    if (script.bad()) {
      VELTLOG(ERROR) << "Recreate Database : Unable to open script file  " << scriptPath;
      return fail("cannot read the creation script " + scriptPath);
    }
    // One commit: statement by statement, the flushes of a hundred commits, which a busy disk stretched past
    // the watcher's first copy of a new context's database, whose read lock then refused the next statement.
    // A failing statement leaves the file empty for the next creation, not a half-made database to migrate.
    sqlite3x::sqlite3_transaction tx(con, false);
    // The script must hold no BEGIN or COMMIT of its own, as it runs inside this transaction.
    tx.begin_immediate();
    RunScript(con, sql);
    tx.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Recreate Database : SQL ERROR " << e.what();
    return fail(e.what());
  }
  return true;
}

// Returns 1 when the database can be used and 0 when it cannot, with the reason in `why` if that
// is not null. A database created here is not migrated in the same call; the next call finds the
// file and takes it through ApplyMigrations.
int EnsureDatabase(const std::string& scriptPath, const std::string& dbPath, std::string* why) {
  // An empty file is treated as an absent one, because a creation that failed or was interrupted
  // can leave just that behind.
  if (!MiscUtils::ValidFile(dbPath) || MiscUtils::EmptyFile(dbPath)) {
    VELTLOG(INFO) << "Veltor DB does not exist, creating a fresh one :  " << dbPath;
    if (RecreateDatabase(scriptPath, dbPath, why)) return 1;
    VELTLOG(FATAL) << "Unable to recreate Veltor databases, Quitting !  " << dbPath;
    return 0;
  }
  sqlite3* db = nullptr;
  // Opened without the create flag, so a file that has vanished since the test above is an error
  // and not silently replaced by an empty database.
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyMs);
    // Opening alone reads nothing from the file. This first query makes SQLite read the header and
    // the schema, and so shows a file that is no database.
    rc = sqlite3_exec(db, "select count(*) from sqlite_master;", nullptr, nullptr, nullptr);
  }
  // The handle must be closed even when the open failed, and closing a null one does nothing. The
  // messages below use sqlite3_errstr on the saved code, as sqlite3_errmsg would need the open
  // handle.
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    VELTLOG(FATAL) << kFactoryTag << "Not a valid SQLITE3 config db " << dbPath;
    VELTLOG(ERROR) << " Code=" << sqlite3_errstr(rc);
    VELTLOG(INFO) << "Help 1: " << "Are you using the right veltorConfig.xml file?";
    VELTLOG(INFO) << "Help 2: " << "Did you reloc DB to another disk then use old veltorConfig.xml file? ";
    if (why) *why = std::string("not a usable SQLite database: ") + sqlite3_errstr(rc);
    return 0;
  }
  try {
    // The result is not looked at: a 0 means only that the version row could not be written, while
    // a failed step throws.
    ApplyMigrations(dbPath);
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << kFactoryTag << "Migration needed, but failed to apply to " << dbPath;
    VELTLOG(FATAL) << kFactoryTag << "Underlying error code = " << e.what();
    if (why) *why = std::string("migration failed: ") + e.what();
    return 0;
  }
  return 1;
}

// Returns 1 when the database was current or now is, and 0 when only the version row could not be
// written. A step that fails throws; the steps before it stay committed and are passed over by
// their probes in the next run.
int ApplyMigrations(const std::string& dbPath) {
  sqlite3x::sqlite3_connection con(dbPath);
  con.setbusytimeout(kBusyMs);
  if (MiscUtils::EmptyFile(dbPath))
    VELTLOG(WARN) << kConfigTag
                  << "ApplyMigrations called on empty database (may need to delete or manually fix context) f="
                  << dbPath;
  // Both calls stand before the version check because a database of the current version may need
  // them too.
  MoveSnmpGroup(con);
  AddLaterSchema(con);
  if (VersionCurrent(con, kConfigTag)) return 1;

  const char* tag = kConfigTag;
  // Makes a fix for Step out of a script. The inner function copies the `sql` pointer because it
  // is called after the outer one has returned; `con` outlives both and is held by reference.
  const auto script = [&con](const char* sql) { return [&con, sql] { RunScript(con, sql); }; };
  ColumnSteps(con, tag,
              {{"VELTOR_CAPTURE_PROFILES", "AF_FanoutGroupID", {{"AF_FanoutGroupID", "INTEGER"}}, "",
                "VELTOR_CAPTURE_PROFILES, added column [AF_FanoutGroupID] "},
               {"VELTOR_ALERT_GROUPS", "SendToSyslog", {{"SendToSyslog", "VARCHAR"}}, "SendToSyslog='DISABLED'",
                "VELTOR_ALERT_GROUPS, added column [SendToSyslog] "}});
  // Has to come before the throttle_usecs step below, which needs PING_GROUPS to exist.
  Step(con, tag, "select count(*) from PING_GROUPS", true, script(kPingTablesScript),
       "PINGGROUP  - added PING_GROUP and PING_TARGET tables");
  ColumnSteps(con, tag,
              {{"VELTOR_CTL_COUNTERVARS", "BottomNCount", {{"BottomNCount", "INTEGER"}}, "BottomNCount=0",
                " added column [BottomNCount] to VELTOR COUNTER VARS "},
               {"VELTOR_CAPTURE_PROFILES", "EnableERSPAN", {{"EnableERSPAN", "VARCHAR"}}, "EnableERSPAN='false'",
                "VELTOR_CAPTURE_PROFILES, added column [EnableERSPAN] "},
               {"PING_GROUPS", "throttle_usecs", {{"throttle_usecs", "INTEGER"}}, "throttle_usecs=-1",
                "PING_GROUPS, added column [throttle_usecs] "}});
  // The crosskeys table must exist before the column steps that follow, two of which alter it.
  Step(con, tag, "select count(*) from VELTOR_COUNTER_GROUP_CROSSKEYS", true, script(kCrosskeysScript),
       "CROSSKEYS  - added New table VELTOR_COUNTER_GROUP_CROSSKEYS ");
  ColumnSteps(
      con, tag,
      {{"VELTOR_COUNTER_GROUP_CROSSKEYS", "CrosskeyThirdCounterGUID",
        {{"CrosskeyThirdCounterGUID", "VARCHAR COLLATE NOCASE"}, {"KeyLength3", "INTEGER"}}, "",
        "CROSSKEYS, added columns [CrosskeyThirdCounterGUID,KeyLength3] "},
       {"VELTOR_COUNTER_GROUPS", "ResolverCounterGUID", {{"ResolverCounterGUID", "VARCHAR COLLATE NOCASE"}}, "",
        "COUNTERGROUP, added columns [ResolverCounterGUID] "},
       {"VELTOR_SESS_TAGGER_POLICIES", "TaggerGroup", {{"TaggerGroup", "VARCHAR"}}, "",
        "TAGGER_POLICIES, added column [TaggerGroup] "},
       {"VELTOR_COUNTER_GROUP_KEYSETS", "MeterOnlyKeysets", {{"MeterOnlyKeysets", "VARCHAR"}}, "",
        "VELTOR_COUNTER_GROUP_KEYSETS, added column [MeterOnlyKeysets] "},
       {"VELTOR_CI_TCAS", "Priority", {{"Priority", "INTEGER"}}, "Priority=1", "VELTOR_CI_TCAS, added column [Priority] "},
       {"VELTOR_ST_TCAS", "Priority", {{"Priority", "INTEGER"}}, "Priority=1", "VELTOR_ST_TCAS, added column [Priority] "},
       {"VELTOR_COUNTER_GROUP_CROSSKEYS", "BalanceDepth1", {{"BalanceDepth1", "INTEGER"}, {"BalanceDepth2", "INTEGER"}},
        "BalanceDepth1=0, BalanceDepth2=0",
        "VELTOR_COUNTER_GROUP_CROSSKEYS, added columns [BalanceDepth1,BalanceDepth2] "}});
  // Runs after all the schema steps, since it writes BottomNCount and looks for derived groups in
  // tables that those steps complete.
  MeterRewrites(con, dbPath);
  return WriteVersion(con, tag);
}

const std::pair<const char*, const char*> kIpdrRequestColumns[] = {
    {"QUERYIP", "VARCHAR"},         {"QUERYPORT", "VARCHAR"},      {"QUERYWINDOWSTART", "INTEGER"},
    {"QUERYWINDOWEND", "INTEGER"},  {"CurrentStatus", "VARCHAR"},  {"StatusMessage", "VARCHAR"},
    {"CancelRequest", "INTEGER"},   {"IPDRFilename", "VARCHAR"},   {"IPDRFileSize", "INTEGER"},
    {"ElapsedSeconds", "INTEGER"}};
constexpr const char* kIpdrSettingsTable =
    "CREATE TABLE IPDR_SETTINGS (ID INTEGER PRIMARY KEY, FTPServer VARCHAR, FTPPort VARCHAR, FTPUsername VARCHAR, "
    "FTPDirectory VARCHAR, FTPPrivateKey VARCHAR)";

// Returns and throws as ApplyMigrations does. All the steps above the version check run on every
// call, each taking the write lock for its probe even when there is nothing to add.
int ApplyIPDRMigrations(const std::string& dbPath) {
  sqlite3x::sqlite3_connection con(dbPath);
  con.setbusytimeout(kBusyMs);
  if (MiscUtils::EmptyFile(dbPath)) VELTLOG(WARN) << kIpdrTag << "ApplyMigrations called on empty database f=" << dbPath;
  // The subscriber tables that the flow export joins, also for databases made by an earlier script under the
  // current version. An older mapping table keeps its rows and columns: its address becomes the subnet, open
  // in time (0 to 0), with no customer yet.
  Step(
      con, kIpdrTag, "select ID from IPDR_CUSTOMERS limit 1", false,
      [&] {
        con.executenonquery(
            "CREATE TABLE IPDR_CUSTOMERS (ID INTEGER PRIMARY KEY, NAME VARCHAR, USERID VARCHAR, ADDRESS VARCHAR, "
            "PHONENUMBER VARCHAR, ALTPHONENUMBER VARCHAR, EMAIL VARCHAR)");
      },
      "IPDR_CUSTOMERS , added table ");
  Step(
      con, kIpdrTag, "select IPSUBNET from IPDR_CUSTOMER_MAPPINGS limit 1", false,
      [&] {
        // The outer probe fails for a missing table as well as for a missing column. "select 1"
        // names no column, so it can fail that way only when the table itself is missing.
        if (ProbeMissing(con, "select 1 from IPDR_CUSTOMER_MAPPINGS limit 1", false)) {
          con.executenonquery(
              "CREATE TABLE IPDR_CUSTOMER_MAPPINGS (ID INTEGER PRIMARY KEY, IPDR_CUSTOMER_ID INTEGER REFERENCES "
              "IPDR_CUSTOMERS(ID), IPSUBNET VARCHAR, STARTTIME INTEGER, ENDTIME INTEGER, terminalid VARCHAR)");
          // Leaves only the fix; Step goes on to commit the new table. That table already has
          // terminalid, which an older one gains in the steps behind the version check.
          return;
        }
        AddColumns(con, "IPDR_CUSTOMER_MAPPINGS",
                   {{"IPDR_CUSTOMER_ID", "INTEGER REFERENCES IPDR_CUSTOMERS(ID)"},
                    {"IPSUBNET", "VARCHAR"},
                    {"STARTTIME", "INTEGER"},
                    {"ENDTIME", "INTEGER"}},
                   "IPSUBNET = ip, STARTTIME = 0, ENDTIME = 0");
      },
      "IPDR_CUSTOMER_MAPPINGS , added columns [IPDR_CUSTOMER_ID, IPSUBNET, STARTTIME, ENDTIME ] ");
  // The request and result columns that the IPDR daemon reads and writes, and its upload settings; earlier
  // scripts lacked them under the current version too.
  Step(
      con, kIpdrTag, "select 1 from IPDR_CONTROL limit 1", false,
      [&] { con.executenonquery("CREATE TABLE IPDR_CONTROL (id INTEGER PRIMARY KEY, Name VARCHAR, RowStatus VARCHAR)"); },
      "IPDR_CONTROL , added table ");
  // One step for each column, unlike the grouped lists elsewhere, so a table that has only some of
  // them gains just the rest. A table created by the step above starts with id, Name and RowStatus
  // and gets all ten here.
  for (const auto& [column, type] : kIpdrRequestColumns)
    Step(
        con, kIpdrTag, std::string("select ") + column + " from IPDR_CONTROL limit 1", false,
        [&] { AddColumns(con, "IPDR_CONTROL", {{column, type}}, ""); },
        std::string("IPDR_CONTROL , added column [") + column + " ] ");
  Step(
      con, kIpdrTag, "select 1 from IPDR_SETTINGS limit 1", false, [&] { con.executenonquery(kIpdrSettingsTable); },
      "IPDR_SETTINGS , added table ");
  // A settings table of another shape keeps its rows and gains what it lacks.
  for (const char* column : {"FTPServer", "FTPPort", "FTPUsername", "FTPDirectory", "FTPPrivateKey"})
    Step(
        con, kIpdrTag, std::string("select ") + column + " from IPDR_SETTINGS limit 1", false,
        [&] { AddColumns(con, "IPDR_SETTINGS", {{column, "VARCHAR"}}, ""); },
        std::string("IPDR_SETTINGS , added column [") + column + " ] ");
  if (VersionCurrent(con, kIpdrTag)) return 1;
  ColumnSteps(con, kIpdrTag,
              {{"IPDR_CONTROL", "QueryProtocol", {{"QueryProtocol", "VARCHAR"}, {"QueryTags", "VARCHAR"}}, "",
                "IPDR_CONTROL , added column [QueryProtocol, QueryTags ] "},
               {"IPDR_CONTROL", "QueryNet24", {{"QueryNet24", "VARCHAR"}}, "", "IPDR_CONTROL , added column [QueryNet24 ] "},
               {"IPDR_CONTROL", "QueryIPFilePath", {{"QueryIPFilePath", "VARCHAR"}}, "",
                "IPDR_CONTROL , added column [QueryIPFilePath ] "},
               {"IPDR_CONTROL", "QueryAAAUser", {{"QueryAAAUser", "VARCHAR"}}, "",
                "IPDR_CONTROL , added column [QueryAAAUser ] "},
               {"IPDR_CUSTOMER_MAPPINGS", "terminalid", {{"terminalid", "VARCHAR"}}, "",
                "IPDR_CUSTOMER_MAPPINGS , added column [TerminalID ] "},
               {"IPDR_CONTROL", "QueryAAAWithoutFlow", {{"QueryAAAWithoutFlow", "VARCHAR"}}, "", ""},
               {"IPDR_CONTROL", "QueryAAAWithoutFlowByUser", {{"QueryAAAWithoutFlowByUser", "VARCHAR"}}, "", ""}});
  return WriteVersion(con, kIpdrTag);
}

// Finds the groups that name `parentGuid` directly as their parent; groups derived from those are
// not followed. The join leaves out a GUID that has no row in VELTOR_COUNTER_GROUPS. A group
// listed in two of the tables, or twice in one, appears more than once in the result, so callers
// must bear duplicates, as RewriteFamily does by writing the same rows again.
std::vector<std::string> GetDerivedCounterGroups(const std::string& dbPath, const std::string& parentGuid) {
  std::vector<std::string> found;
  try {
    sqlite3x::sqlite3_connection con(dbPath);
    con.setbusytimeout(kBusyMs);
    for (const char* table : {"VELTOR_COUNTER_GROUP_FILTERS", "VELTOR_COUNTER_GROUP_KEYSETS",
                              "VELTOR_COUNTER_GROUP_STATVALS", "VELTOR_COUNTER_GROUP_RULESETS",
                              "VELTOR_COUNTER_GROUP_CROSSKEYS"}) {
      sqlite3x::sqlite3_command cmd(con, std::string("SELECT dg.CounterGUID, cg.Name FROM ") + table +
                                             " dg JOIN VELTOR_COUNTER_GROUPS cg ON dg.CounterGUID = cg.CounterGUID"
                                             " WHERE dg.ParentCounterGUID = ?");
      cmd.bind(1, parentGuid);
      sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
      while (cursor.step()) {
        const std::string guid = cursor.getstring(0);
        found.push_back(guid);
        VELTLOG(INFO) << "Counter GUID Host migrate " << cursor.getstring(1) << " guid=" << guid;
      }
    }
  } catch (const std::exception& e) {
    // An error is logged and not thrown: it ends the search, and the caller gets the groups found
    // until then.
    VELTLOG(ERROR) << "Migration " << "Error getting derived CG e=" << e.what();
  }
  return found;
}

}  // namespace veltor::domain::config
