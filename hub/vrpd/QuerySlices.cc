// The query base's view of the slice catalogue and of the data directories inside a slice.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/vrpd/QueryBase.h"

namespace cfg = veltor::utils::config;

namespace {

// SlicePathOfRow reads columns 1 to 3 by position and its callers read the ID from column 0, so
// the order here is fixed. No WHERE is included, as each caller appends its own.
constexpr const char* kSliceColumns = " SELECT ID, NAME,STATUS,OPERINSTANCE  FROM SLICES ";

// Only a path that does not exist counts as missing. Other stat failures, such as a denied
// directory, return false, so the later open fails and is reported instead of passing for no rows.
bool Missing(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Opens an existing database read-only: a reader must never leave a new empty database behind.
void OpenReadOnly(sqlite3x::sqlite3_connection& con, const std::string& path, int busyMs) {
  con.open(path, SQLITE_OPEN_READONLY);
  con.setbusytimeout(busyMs);
}

// fn runs while the read transaction is open, so a slow callback holds the database that long. An
// exception from fn unwinds the cursor, the command and the transaction in that order.
void StepRows(sqlite3x::sqlite3_connection& con, const std::string& sql, const CQueryBase::RowCallback& fn) {
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command cmd(con, sql);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  while (cursor.step()) fn(cursor);
  cursor.close();
}

// Replaces the content of memory with the whole file in one step (-1 means all pages). The file
// connection closes on return.
void CopyDatabase(sqlite3x::sqlite3_connection& memory, const std::string& path) {
  sqlite3x::sqlite3_connection file;
  OpenReadOnly(file, path, CQueryBase::kSliceBusyMs);
  sqlite3_backup* backup = sqlite3_backup_init(memory.db(), "main", file.db(), "main");
  if (backup != nullptr) {
    sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  // The step's own result need not be kept: SQLite leaves a failure of the backup's init, step or
  // finish on the destination connection, where this one test sees it.
  if (sqlite3_errcode(memory.db()) != SQLITE_OK)
    throw std::domain_error("Error in proc cursor copy , cant copy to in memory DB");
}

// The slices that hold records of the window: their own times, not only their flushes' stamps.
std::string Window(const std::string& catalogue, const CVeltTimeWindow& w) {
  // The text begins with WHERE, so callers add further conditions with AND.
  return " WHERE " + veltor::slicetime::CSliceSpan::OfFile(catalogue).Meets(w);
}

}  // namespace

// An empty or absent file means no rows. Any other failure, including an exception thrown by fn,
// is logged and rethrown as std::domain_error; rows already handed to fn are not taken back.
void CQueryBase::Proc_Cursor(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const {
  if (MiscUtils::EmptyFile(dbPath)) {
    VELTLOG(WARN) << "[QB] Proc_Cursor skipping empty file : " << dbPath;
    return;
  }
  if (Missing(dbPath)) {
    VELTLOG(DEBUG) << "[QB] Proc_Cursor no such file, no rows : " << dbPath;
    return;
  }
  try {
    sqlite3x::sqlite3_connection con;
    OpenReadOnly(con, dbPath, kSliceBusyMs);
    con.executenonquery("pragma synchronous=OFF;");
    StepRows(con, sql, fn);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] Proc_Cursor Error : " << dbPath << " cmd " << sql << " ex: " << e.what();
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
}

// Reads from a memory copy, so the file is already closed when the first row reaches fn and a long
// callback does not hold up its writers. The price is memory for the whole database on each call.
void CQueryBase::Proc_Cursor_Copy(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const {
  if (Missing(dbPath)) {
    VELTLOG(DEBUG) << "[QB] Proc_Cursor_Copy no such file, no rows : " << dbPath;
    return;
  }
  try {
    sqlite3x::sqlite3_connection memory(":memory:");
    CopyDatabase(memory, dbPath);
    StepRows(memory, sql, fn);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] Proc_Cursor_Copy Error : " << dbPath << " cmd " << sql << " ex: " << e.what();
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
}

// An oper slice lies one level deeper: instance 2 gives root/oper/2/name, while another status x
// gives root/x//name. The doubled slash names the same directory, but SlicePathForId writes a
// single one, so the two results must not be compared as text.
std::string CQueryBase::SlicePathOfRow(sqlite3x::sqlite3_cursor& row) const {
  const std::string name = row.getstring(1);
  const std::string status = row.getstring(2);
  const std::string instance = row.getstring(3);
  if (status == "oper") return csTrafficDBRoot + "/" + status + "/" + instance + "/" + name;
  return csTrafficDBRoot + "/" + status + "//" + name;
}

// Returns this object's operator instance only, unlike L_each_slice_for_interval, which passes the
// slices of all instances.
CQueryBase::SliceList CQueryBase::SlicesForInterval(const CVeltTimeWindow& window) const {
  const std::string sql = kSliceColumns + Window(CatalogPath(), window) +
                          " AND OPERINSTANCE = " + std::to_string(nOperInstance) + ";";
  SliceList slices;
  Proc_Cursor(CatalogPath(), sql, [&](sqlite3x::sqlite3_cursor& row) {
    slices.emplace_back(row.getint(0), SlicePathOfRow(row));
  });
  return slices;
}

// Yields one entry per layer directory that exists, so a slice id can repeat, and a slice without
// data of the group yields none.
CQueryBase::SliceList CQueryBase::DBFilesForInterval(const CVeltTimeWindow& window,
                                                     const std::string& groupGuid) const {
  const std::string name = GroupDirName(groupGuid);
  SliceList dirs;
  for (const auto& [id, slice] : SlicesForInterval(window)) {
    for (const auto& [probe, layer] : mapProbeLayer) {
      std::string path = slice + "/" + name + "/" + layer;
      if (MiscUtils::ValidDir(path)) dirs.emplace_back(id, std::move(path));
    }
  }
  return dirs;
}

// Does not throw on a database error: a missing catalogue, an unknown id and an SQL error are
// logged and give an empty path, which callers must test.
std::string CQueryBase::SlicePathForId(int32_t sliceId) const {
  const std::string catalog = CatalogPath();
  try {
    std::string path;
    if (!Missing(catalog)) {
      sqlite3x::sqlite3_connection con;
      OpenReadOnly(con, catalog, 5000);
      StepRows(con,
               " SELECT NAME,STATUS,OPERINSTANCE  FROM SLICES  WHERE id = " + std::to_string(sliceId) + " ;",
               [&](sqlite3x::sqlite3_cursor& row) {
                 // The first row wins. This query does not select the ID, so the columns are NAME
                 // 0, STATUS 1 and OPERINSTANCE 2, one lower than in SlicePathOfRow.
                 if (!path.empty()) return;
                 const std::string status = row.getstring(1);
                 path = csTrafficDBRoot + "/" + status + "/" +
                        (status == "oper" ? row.getstring(2) + "/" : std::string()) + row.getstring(0);
               });
    }
    if (path.empty()) VELTLOG(ERROR) << "[QB] Unable to locate slice for id " << sliceId;
    return path;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] SQL Error trying to overlay flush onto existing slices : " << e.what();
    return {};
  }
}

CQueryBase::SliceList CQueryBase::DBFilesForSliceId(int32_t sliceId, const std::string& groupGuid) const {
  const std::string name = GroupDirName(groupGuid);
  SliceList dirs;
  for (const auto& [probe, layer] : mapProbeLayer) {
    const std::string slice = SlicePathForId(sliceId);
    // With an empty slice the path below would start at the file system root.
    if (slice.empty()) continue;
    std::string path = slice + "/" + name + "/" + layer;
    if (MiscUtils::ValidDir(path)) dirs.emplace_back(sliceId, std::move(path));
  }
  return dirs;
}

CVeltTimeWindow CQueryBase::DataWindow() const {
  const std::string catalog = CatalogPath();
  CVeltTimeWindow window;
  if (Missing(catalog)) return window;
  try {
    sqlite3x::sqlite3_connection con;
    OpenReadOnly(con, catalog, kSliceBusyMs);
    StepRows(con, veltor::slicetime::CSliceSpan::Of(con.db()).CoverSql(),
             [&](sqlite3x::sqlite3_cursor& row) { window = CVeltTimeWindow(row.getint(0), row.getint(1)); });
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "[QB] SQL Error retrieving time window " << e.what();
    // A fresh window is returned, so a value set before the error is not passed off as the result.
    return CVeltTimeWindow();
  }
  return window;
}

void CQueryBase::L_each_slice_for_interval(const CVeltTimeWindow& window,
                                           const std::function<void(int32_t, const std::string&)>& fn) const {
  const std::string sql = kSliceColumns + Window(CatalogPath(), window) + " ;";
  Proc_Cursor_Copy(CatalogPath(), sql,
                   [&](sqlite3x::sqlite3_cursor& row) { fn(row.getint(0), SlicePathOfRow(row)); });
}

void CQueryBase::L_each_slice_without_metrics(const std::function<void(const std::string&)>& fn) const {
  // MAX over an empty table is NULL, and a comparison with NULL selects nothing; IFNULL makes it
  // 0, so every positive ID qualifies. With 41 as the highest summarised slice, those from 42 up
  // are passed, and a gap below 41 is not noticed.
  const std::string sql = std::string(kSliceColumns) +
                          " WHERE ID > (SELECT IFNULL(MAX(SLICE_ID),0)  FROM METRICS_SUMMARY);";
  Proc_Cursor_Copy(CatalogPath(), sql, [&](sqlite3x::sqlite3_cursor& row) { fn(SlicePathOfRow(row)); });
}

std::vector<SResolution> CQueryBase::LoadResolutions() const {
  std::vector<SResolution> list;
  cfg::ForEachChild(csConfigFile, "//DBTasks/Rebucketizer/Resolutions", "Resolution", [&](void* node) {
    const SResolution r{cfg::GetNodeChildInt(node, "ThresholdDays"), cfg::GetNodeChildInt(node, "ID"),
                        cfg::GetNodeChildInt(node, "BucketSize"), cfg::GetNodeChildInt(node, "TopperBucketSize")};
    // A bad entry is logged and dropped while the others still load. IDs must be positive because
    // ResolutionPath returns 0 for the unreduced directory.
    if (r.ID <= 0 || r.BucketSize < 60 || r.TopperBucketSize < 60) {
      VELTLOG(ERROR) << "[QB] Bucketizer parameters wrong - check id>0 trf and topperSecs > 60";
      return;
    }
    list.push_back(r);
  });
  // Longest threshold first, which ResolutionPath relies on when it takes the first match.
  std::sort(list.begin(), list.end(),
            [](const SResolution& a, const SResolution& b) { return a.ThresholdDays > b.ThresholdDays; });
  return list;
}

// An unknown id gives -1 in every field, which no entry accepted by LoadResolutions can have as
// its ID.
SResolution CQueryBase::ResolutionById(int32_t id, const std::vector<SResolution>& list) {
  for (const SResolution& r : list)
    if (r.ID == id) return r;
  return SResolution{-1, -1, -1, -1};
}

std::pair<std::string, int32_t> CQueryBase::ResolutionPath(const CVeltTimeWindow& window,
                                                           const std::string& groupDir,
                                                           const std::vector<SResolution>& list,
                                                           const std::string& file) const {
  const int64_t seconds = static_cast<int64_t>(window.to.tv_sec) - window.from.tv_sec;
  // For thresholds of 30 and 7 days, a 10-day window (864000 seconds) fails 2592000 and meets
  // 604800, so the 7-day copy is used. If its file is absent, the search goes on to shorter
  // thresholds and ends at the group directory itself with id 0. The 64-bit product keeps large
  // day counts from overflowing.
  for (const SResolution& r : list) {
    const std::string path = groupDir + "/resol." + std::to_string(r.ID);
    // The rebucketing task renames a copy's file into place when it is whole: a copy directory without the
    // file is one still being made, or one that failed.
    if (seconds >= static_cast<int64_t>(r.ThresholdDays) * 86400 && MiscUtils::ValidFile(path + "/" + file))
      return {path, r.ID};
  }
  return {groupDir, 0};
}
