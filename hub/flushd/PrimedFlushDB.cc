#include "hub/flushd/PrimedFlushDB.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/sqlite3x.h"
#include "hub/flushd/LayoutMgr.h"
#include "hub/flushd/SliceTables.h"

namespace proc = veltor::utils::proc;

namespace {

// The slice files a writer opens again: keys seen, toppers, trackers, the flow store, and the resource and
// document files of the hours that end in 0.
constexpr const char* kSliceFiles = "(0\\.res|0\\.inki|0\\.topi|0\\.flw|0\\.trki|0\\.fts)$";
constexpr const char* kPersistFiles = "c-.*.SQT";

}  // namespace

bool CPrimedFlushDB::FixMalformedOne(const std::string& path, int32_t& examined, int32_t& damaged) {
  ++examined;
  try {
    sqlite3x::sqlite3_connection con(path);
    sqlite3x::sqlite3_command check(con, "PRAGMA quick_check");
    if (check.executestring() == "ok") return true;
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/DB quick_check detected MALFORMED f=" << path;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/DB Open Error f=" << path << " err=" << e.what();
  }
  ++damaged;
  std::string target;
  try {
    target = SetAsideMalformed(path);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "PrimedDBFactor/FixMalformedDB/ ** UNABLE TO MOVE MALFORMED FILE " << path << " e=" << e.what();
    return false;
  }
  VELTLOG(INFO) << "FixMalformedDB renaming malformed DB for manual fixing " << target;
  return true;
}

std::string SetAsideMalformed(const std::string& path) {
  CVeltTime now;
  now.SetNow();
  const std::string target = path + ".malformed." + std::to_string(now.tv_sec);
  MiscUtils::RecursiveMove(path, target, nullptr);
  return target;
}

bool CPrimedFlushDB::FixMalformedDB() {
  const std::string catalogue = m_root + "/METASLICE.SQDB";
  bool hasSlices = false;
  const bool read = DBUtils::L_cursor(catalogue, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='SLICES'",
                                      [&hasSlices](sqlite3x::sqlite3_cursor& row) {
                                        hasSlices = row.getint(0) == 1;
                                        return true;
                                      });
  if (!read || !hasSlices) {
    VELTLOG(WARN) << "PrimedDBFactor/FixMalformedDB/ Seems like we have a new DB , no SLICES table yet, skipping ";
    return true;
  }
  VELTLOG(INFO) << "[PRIMEDFLUSHDB] " << " Checking for malformed DB ";
  int32_t examined = 0;
  int32_t damaged = 0;

  // The newest slice of every engine instance among the newest rows, whatever its number.
  std::vector<std::string> slices;
  std::set<int64_t> seen;
  const bool listed = DBUtils::L_cursor(
      catalogue, "SELECT OPERINSTANCE, NAME, STATUS   FROM SLICES ORDER BY ID DESC LIMIT 4;",
      [&](sqlite3x::sqlite3_cursor& row) {
        const int64_t instance = row.getint64(0);
        if (!seen.insert(instance).second) return true;
        // Operational slices live under their instance; the other tiers keep <root>/<STATUS>/<NAME>.
        const std::string status = row.getstring(2);
        slices.push_back(status == "oper" ? proc::MkPath({m_root, status, std::to_string(instance), row.getstring(1)})
                                          : proc::MkPath({m_root, status, row.getstring(1)}));
        return true;
      });
  if (!listed) {
    VELTLOG(FATAL) << "FixMalformedDB: Unable to read METASLICES ";
    return false;
  }
  auto check = [&examined, &damaged](const std::string& path) {
    FixMalformedOne(path, examined, damaged);
    return true;
  };
  for (const std::string& slice : slices) {
    CScopedTimeLog timer("[PFDB] CHECK-MALF " + proc::Basename(slice));
    VELTLOG(INFO) << "[PFDB] CHECK-MALF " << "slice " << slice;
    proc::L_files_in_directory_log(slice, kSliceFiles, -1, check);
  }
  if (!proc::L_files_in_directory_log(m_root + "/persist", kPersistFiles, -1, check))
    VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << " L_files_in_dir returned false";
  VELTLOG(INFO) << "[PRIMEDFLUSHDB] " << " Fix malformed DB completed " << " checked=" << examined
                << " fixed=" << damaged;
  return true;
}

// ---- Migrations ----

namespace {

// The schema version of the hub's stores as their version row holds it, apart from the release: a store
// already at it is never migrated again.
constexpr const char* kVersion = "8.0.3328";
constexpr const char* kMig = "FLUSHD ApplyMigrations (config) : ";
// The persist file whose tables tell whether the persist tier still needs its migrations.
constexpr const char* kReferencePersist = "/persist/c-393B5EBC-AB41-4387-8F31-8077DB917336.SQT";
// The default session group, whose layer directories hold the flow store and tracker files.
constexpr const char* kFlowGroupDir = "s-99A78737-4B41-4387-8F31-8077DB917336.SQT";

// Whether the query runs on the file.
bool Runs(const std::string& path, const char* sql) {
  try {
    sqlite3x::sqlite3_connection con(path);
    sqlite3x::sqlite3_command(con, sql).executeint();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void MigrateTrackers(const std::string& path) {
  sqlite3x::sqlite3_connection con(path);
  con.setbusytimeout(15000);
  sqlite3x::sqlite3_transaction trans(con);
  for (int t = 0; t <= 0x3FF; ++t) {
    char name[32];
    snprintf(name, sizeof name, t <= 0xFF ? "TRACKERS_%02X" : "TRACKERS_%03X", t);
    if (!TableExists(con, name) || ColumnExists(con, name, "FLOWTAG")) continue;
    con.executenonquery(std::string("ALTER  TABLE ") + name + " ADD COLUMN FLOWTAG VARCHAR;");
  }
  trans.commit();
  VELTLOG(INFO) << kMig << "Migrated ALL TRACKERS, Add COLUMN FLOWTAG f=" << path;
}

}  // namespace

bool ColumnExists(sqlite3x::sqlite3_connection& con, const std::string& table, const std::string& column) {
  try {
    sqlite3x::sqlite3_command(con, "SELECT   " + column + " FROM " + table + " LIMIT 1 ;").executestring();
    return true;
  } catch (const std::exception& e) {
    return std::string(e.what()) == "nothing to read";
  }
}

bool CPrimedFlushDB::MetasliceExists() const { return MiscUtils::ValidFile(m_root + "/METASLICE.SQDB"); }

void CPrimedFlushDB::RecoverJournals(const std::string& dir, int depth) {
  // A journal left by a crash is what SQLite needs to roll the crashed transaction back: opening its database
  // does that, where deleting the journal would leave the database half written.
  proc::L_files_in_directory_log(dir, "\\-journal$", depth, [](const std::string& journal) {
    const std::string db = journal.substr(0, journal.size() - std::string("-journal").size());
    if (!MiscUtils::ValidFile(db)) {
      VELTLOG(WARN) << "[MIG-FLUSHD] " << "journal without its database left as it is " << journal;
      return true;
    }
    VELTLOG(WARN) << "[MIG-FLUSHD] " << "Rolling back the transaction of an earlier crash run " << db;
    try {
      sqlite3x::sqlite3_connection con(db);
      sqlite3x::sqlite3_command(con, "SELECT count(*) FROM sqlite_master").executeint();
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[MIG-FLUSHD] " << "roll-back failed f=" << db << " e=" << e.what();
    }
    return true;
  });
}

void CPrimedFlushDB::MigratePersist() {
  const std::string reference = m_root + kReferencePersist;
  // Opening the reference file would create it empty, and its failed tests would then change every file.
  if (!MiscUtils::ValidFile(reference)) {
    VELTLOG(INFO) << kMig << "no reference persist file " << reference << ", persist migrations skipped";
    return;
  }
  if (!Runs(reference, "select count(*)  from THRESHOLD_KEYS")) {
    VELTLOG(INFO) << kMig << "Migrating THRESHOLD_KEYS and THRESHOLD_BANDS, first by removing the tables";
    if (!proc::L_files_in_directory_log(m_root + "/persist", "c-.*.SQT", -1, [](const std::string& path) {
          sqlite3x::sqlite3_connection con(path);
          con.executenonquery("DROP TABLE IF EXISTS THRESHOLD_KEYS");
          for (int n = 0; n < 20; ++n) con.executenonquery("DROP TABLE IF EXISTS THRESHOLD_" + std::to_string(n));
          VELTLOG(INFO) << "THRESHOLD PERSIST area migrated " << path;
          return true;
        }))
      VELTLOG(WARN) << "PrimedDBFactory: L_files returned false ";
  }
  if (!Runs(reference, "select count(*)  from KEY_ATTRIBUTES")) {
    VELTLOG(INFO) << kMig << "Migrating KEYS Adding Key Attributes ";
    try {
      if (!proc::L_files_in_directory_log(m_root + "/persist", "c-.*.SQT", -1, [](const std::string& path) {
            sqlite3x::sqlite3_connection con(path);
            con.executenonquery(
                "CREATE TABLE KEY_ATTRIBUTES (KEY VARCHAR, ATTR_NAME VARCHAR, ATTR_VALUE VARCHAR, TS_MODIFIED "
                "INTEGER, PRIMARY KEY (KEY,ATTR_NAME))");
            VELTLOG(INFO) << "KEY_ATTRIBUTES added :  PERSIST area migrated " << path;
            return true;
          }))
        VELTLOG(WARN) << "PrimedDBFactory: L_files returned false during MIGRATE KEY_ATTRIBUTES ";
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kMig << "SQL Error migrating persistent database for KEYATTR err=" << e.what();
    }
  }
}

void CPrimedFlushDB::CreateCatalogTable(const char* table, const char* statement, const char* made) {
  const std::string catalogue = m_root + "/METASLICE.SQDB";
  if (Runs(catalogue, (std::string("select count(*)  from ") + table).c_str())) return;
  sqlite3x::sqlite3_connection con(catalogue);
  con.executenonquery(statement);
  VELTLOG(INFO) << kMig << made;
}

void CPrimedFlushDB::MigrateSlices() {
  std::vector<std::string> dirs;
  DBUtils::L_cursor(m_root + "/METASLICE.SQDB", "SELECT STATUS, OPERINSTANCE, NAME FROM SLICES ORDER BY ID DESC LIMIT 4;",
                    [&](sqlite3x::sqlite3_cursor& row) {
                      dirs.push_back(proc::MkPath({m_root, row.getstring(0), row.getstring(1), row.getstring(2),
                                                   kFlowGroupDir}));
                      return true;
                    });
  // Only the stores themselves: a journal or a moved-aside copy beside them is no store to change.
  for (const std::string& dir : dirs)
    if (!proc::L_files_in_directory_log(dir, "^0\\.flw$", -1, [](const std::string& path) {
          sqlite3x::sqlite3_connection con(path);
          con.executenonquery(
              "CREATE TABLE IF NOT EXISTS ZFLOWBLOOM_INTF (BLK INTEGER PRIMARY KEY, SIZEBITS INTEGER, MURMURCNT "
              "INTEGER, BLOOM_URI VARCHAR, BLOOM_OFFSET INTEGER, BLOOM_SZ INTEGER)");
          con.executenonquery(
              "CREATE TABLE IF NOT EXISTS ZBUMPX_INTF  (BLK INTEGER PRIMARY KEY, FBLK_FROM NUMERIC, FBLK_TO NUMERIC, "
              "MURMURID INTEGER, BUCKETCNT INTEGER, OFFSET_COMPRESS INTEGER, OFFSET_URI VARCHAR, OFFSET_OFFSET "
              "INTEGER, OFFSET_SZ INTEGER, BUMPX_COMPRESS INTEGER, BUMPX_URI VARCHAR, BUMPX_OFFSET INTEGER, "
              "BUMPX_SZ INTEGER)");
          VELTLOG(INFO) << kMig << "Migrated ZFLOWBLOOM_INTF, ZBUMPX_INTF to DB=" << path;
          return true;
        }))
      VELTLOG(WARN) << "PrimedDBFactory: L_files returned false during MIGRATE ZFLOWBLOOM_INTF,ZBUMPX_INTF";
  for (const std::string& dir : dirs)
    if (!proc::L_files_in_directory_log(dir, "^0\\.trki$", -1, [](const std::string& path) {
          MigrateTrackers(path);
          return true;
        }))
      VELTLOG(WARN) << "PrimedDBFactory: L_files returned false during MIGRATE FLOWTRACKER ADD COLUMN TRACKER";
}

bool CPrimedFlushDB::RecordVersion() {
  try {
    sqlite3x::sqlite3_connection con(m_root + "/METASLICE.SQDB");
    con.executenonquery("DROP TABLE IF EXISTS VELTOR_DB_VERSION");
    con.executenonquery("CREATE TABLE VELTOR_DB_VERSION ( Version VARCHAR ) ");
    sqlite3x::sqlite3_command insert(con, "INSERT INTO  VELTOR_DB_VERSION VALUES ( ? )  ;");
    insert.bind(1, std::string(kVersion));
    insert.executenonquery();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kMig << "Unable to set the version number e=" << e.what();
    return false;
  }
  VELTLOG(INFO) << kMig << "Successful to version=" << kVersion;
  return true;
}

bool CPrimedFlushDB::ApplyMigrations() {
  if (!MiscUtils::ValidDir(m_root + "/persist") && !MiscUtils::ValidDir(m_root + "/oper") &&
      !MiscUtils::ValidDir(m_root + "/ref") && !MiscUtils::ValidDir(m_root + "/archive")) {
    VELTLOG(WARN) << "[MIG-FLUSHD] " << "Brand new context no (persist,oper,ref,archive) skipping migration check ";
    return true;
  }
  RecoverJournals(m_root + "/persist", 0);
  try {
    sqlite3x::sqlite3_connection con(m_root + "/METASLICE.SQDB");
    const std::string version =
        sqlite3x::sqlite3_command(con, "select Version from VELTOR_DB_VERSION  limit 1").executestring();
    if (version == kVersion) {
      VELTLOG(INFO) << kMig << "Veltor DB_version already current, skipping run v=" << version;
      return true;
    }
    VELTLOG(INFO) << kMig << "Veltor DB ver=" << version << ", system ver= " << kVersion << " running migration ";
  } catch (const std::exception&) {
    // No version recorded yet: every step runs.
  }
  MigratePersist();
  CreateCatalogTable("METRICS_SUMMARY",
                     "CREATE TABLE METRICS_SUMMARY  (ID INTEGER PRIMARY KEY AUTOINCREMENT, SLICE_ID INTEGER, "
                     "METRIC_NAME VARCHAR, METRIC_VALUE INTEGER)",
                     "METASLICE  - added Metrics summary table ");
  MigrateSlices();
  CreateCatalogTable("SLICE_TAGS",
                     "CREATE TABLE SLICE_TAGS  (ID INTEGER PRIMARY KEY AUTOINCREMENT, SLICE_ID INTEGER, TAG_VALUE VARCHAR)",
                     "METASLICE  - added SLICE_TAGS  table ");
  return RecordVersion();
}

// ---- Slices left by a crash ----

namespace {

struct SliceRow {
  std::string instance, name, status;
  int64_t firstFlush;
};

// No engine flush of a record is stamped in 1970's first day after its instance has later slices: such a slice
// holds the flush of an engine that had taken no record, stamped 0 plus its flush window.
constexpr int64_t kEpochDay = 86400;
// As long as the layout managers wait for the catalogue: a query daemon may be reading it.
constexpr int kCatalogBusyMs = 15000;

std::string SliceDirOf(const std::string& root, const std::string& instance, const std::string& name,
                       const std::string& status) {
  return status == "oper" ? proc::MkPath({root, "oper", instance, name}) : proc::MkPath({root, status, name});
}

}  // namespace

bool CPrimedFlushDB::SetAsideSlice(const CatalogRow& row) {
  const std::string dir = SliceDirOf(m_root, row.instance, row.name, row.status);
  const std::string kept = proc::MkPath({m_root, "tmp", "timeless-" + row.instance + "-" + row.name});
  const bool moved = MiscUtils::ValidDir(dir);
  if (moved && (!MiscUtils::EnsureDirExists(m_root + "/tmp") || rename(dir.c_str(), kept.c_str()) != 0)) {
    VELTLOG(ERROR) << "[PRIMEDFLUSHDB] " << "unable to set the slice " << dir << " stamped in 1970 aside as " << kept
                   << ": " << CPrintErrno(errno).text() << "; it stays in the catalogue";
    return false;
  }
  try {
    sqlite3x::sqlite3_connection con(m_root + "/METASLICE.SQDB");
    con.setbusytimeout(kCatalogBusyMs);
    sqlite3x::sqlite3_transaction trans(con);
    // The slice's row, and its summaries and tags in a catalogue that has them.
    const std::pair<const char*, const char*> keyed[] = {
        {"SLICES", "ID"}, {"METRICS_SUMMARY", "SLICE_ID"}, {"SLICE_TAGS", "SLICE_ID"}};
    for (const auto& [table, column] : keyed) {
      if (std::string(table) != "SLICES" && !ColumnExists(con, table, column)) continue;
      sqlite3x::sqlite3_command remove(con, std::string("DELETE FROM ") + table + " WHERE " + column + " = ?");
      remove.bind(1, static_cast<long long>(row.id));
      remove.executenonquery();
    }
    trans.commit();
  } catch (const std::exception& e) {
    if (moved) rename(kept.c_str(), dir.c_str());
    VELTLOG(ERROR) << "[PRIMEDFLUSHDB] " << "unable to take the slice " << dir << " stamped in 1970 out of the catalogue: "
                   << e.what();
    return false;
  }
  VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << "slice " << row.name << " of instance " << row.instance
                << " holds only flushes stamped in 1970's first day (" << row.first << " to " << row.last
                << ") and came after later slices of its instance: the flush of an engine that had taken no record. "
                << "Taken out of the catalogue; its files are kept in " << (moved ? kept : dir + " (missing)");
  return true;
}

void CPrimedFlushDB::SetAsideTimelessSlices() {
  std::vector<CatalogRow> timeless;
  std::map<std::string, CatalogRow> newestKept;  // by instance
  int64_t latestFirst = -1;  // the latest FIRST_FLUSH_TS of the instance's rows so far
  std::string instance;
  const bool listed = DBUtils::L_cursor(
      m_root + "/METASLICE.SQDB",
      "SELECT ID, OPERINSTANCE, NAME, STATUS, FIRST_FLUSH_TS, LAST_FLUSH_TS, SLICE_DUE_TS FROM SLICES "
      "ORDER BY OPERINSTANCE, ID",
      [&](sqlite3x::sqlite3_cursor& c) {
        const CatalogRow row{c.getint64(0), c.getstring(1), c.getstring(2), c.getstring(3),
                             c.getint64(4), c.getint64(5), c.getint64(6)};
        if (row.instance != instance) latestFirst = -1;
        instance = row.instance;
        if (row.last < kEpochDay && latestFirst >= row.due)
          timeless.push_back(row);
        else
          newestKept[row.instance] = row;
        latestFirst = std::max(latestFirst, row.first);
        return true;
      });
  if (!listed) return;
  std::set<std::string> displaced;  // instances whose newest slice was one set aside
  for (const CatalogRow& row : timeless)
    if (SetAsideSlice(row) && row.id > newestKept[row.instance].id) displaced.insert(row.instance);
  // The layer left its real slice for the one set aside and flagged it; it is the newest again, where the
  // flushes go on, so no hub task may pack it.
  for (const std::string& which : displaced) {
    const CatalogRow& row = newestKept[which];
    const std::string flag = SliceDirOf(m_root, row.instance, row.name, row.status) + "/s.archivable";
    if (MiscUtils::ValidFile(flag) && unlink(flag.c_str()) == 0)
      VELTLOG(INFO) << "[PRIMEDFLUSHDB] " << "removed " << flag << ": the slice is its instance's newest again";
  }
}

void CPrimedFlushDB::RecoverSlices() {
  SetAsideTimelessSlices();
  std::vector<SliceRow> rows;
  const bool listed = DBUtils::L_cursor(
      m_root + "/METASLICE.SQDB", "SELECT OPERINSTANCE, NAME, STATUS, FIRST_FLUSH_TS FROM SLICES ORDER BY OPERINSTANCE, ID",
      [&rows](sqlite3x::sqlite3_cursor& row) {
        rows.push_back({row.getstring(0), row.getstring(1), row.getstring(2), row.getint64(3)});
        return true;
      });
  if (!listed) {
    VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << "no slice catalogue to recover from";
    return;
  }
  const auto sliceDir = [this](const SliceRow& r) { return SliceDirOf(m_root, r.instance, r.name, r.status); };
  std::set<std::string> catalogued;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string dir = sliceDir(rows[i]);
    if (rows[i].status == "oper") catalogued.insert(dir);
    if (!MiscUtils::ValidDir(dir)) continue;
    // A crash while a slide wrote the old slice's stores leaves hot journals there, which read-only readers
    // cannot roll back. Only the slices a writer may have had open are walked: the two newest of the
    // instance and any not yet flagged (a slide writes the old slice's stores before its flags), so that a
    // start stays quick on a root of many slices.
    const bool newest = i + 2 >= rows.size() || rows[i + 2].instance != rows[i].instance;
    if (newest || !MiscUtils::ValidFile(dir + "/s.archivable")) {
      RecoverJournals(dir, -1);
      RemoveEmptyFlowStores(dir);
    }
    // A crash between a slice's row and its successor's flags leaves it unflagged, so its post-flush tasks
    // would never take it: every slice of an instance but its newest has been left.
    if (i + 1 < rows.size() && rows[i + 1].instance == rows[i].instance)
      FlagLeftSlice(dir, rows[i + 1].firstFlush, "[PRIMEDFLUSHDB] ", true);
  }
  RemoveOrphanSlices(catalogued);
}

void CPrimedFlushDB::RemoveEmptyFlowStores(const std::string& dir) {
  proc::L_files_in_directory_log(dir, "^0\\.flw$", -1, [](const std::string& store) {
    // After the journals' roll-back: a new store's crashed schema leaves it with no byte.
    if (MiscUtils::FileSize(store) != 0 || MiscUtils::ValidFile(store + "-journal")) return true;
    if (unlink(store.c_str()) == 0)
      VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << "removed the flow store without tables " << store;
    else
      VELTLOG(ERROR) << "[PRIMEDFLUSHDB] " << "unable to remove the flow store without tables " << store
                     << " e=" << CPrintErrno(errno).text();
    return true;
  });
}

void CPrimedFlushDB::RemoveOrphanSlices(const std::set<std::string>& catalogued) {
  // A crash between a slice directory's creation and its row leaves a directory that no reader finds.
  const std::string oper = m_root + "/oper";
  proc::L_files_in_directory_log(oper, "^[^/]*$", 0, [&](const std::string& instanceDir) {
    if (!MiscUtils::ValidDir(instanceDir)) return true;
    proc::L_files_in_directory_log(instanceDir, "^SLICE\\.[^/]*$", 0, [&](const std::string& slice) {
      if (!MiscUtils::ValidDir(slice) || catalogued.count(slice) != 0) return true;
      if (rmdir(slice.c_str()) == 0)
        VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << "removed the empty slice directory without a SLICES row " << slice;
      else
        VELTLOG(WARN) << "[PRIMEDFLUSHDB] " << "slice directory without a SLICES row left as it is " << slice
                      << " e=" << CPrintErrno(errno).text();
      return true;
    });
    return true;
  });
}
