// The query base's key attributes (KEY_ATTRIBUTES of the resolver's persist database), the validity window
// of a key, the key-to-instance ownership and two small catalogue helpers.

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/vrpd/QueryBase.h"
#include "hub/vrpd/SqliteRegexp.h"
#include "sdk/VeltorHash.h"

namespace {

constexpr uint32_t kInstanceSeed = 0x465CF14;
constexpr const char* kGroupTotals = "SYS:GROUP_TOTALS";

}  // namespace

void CQueryBase::SetKeyAttributes(const std::string& group, VRP::KeyT& key) const {
  const std::string db = PersistDBPath(ResolverCounterGUID(group));
  if (MiscUtils::EmptyFile(db)) {
    VELTLOG(WARN) << "[QB] Proc_Cursor skipping empty file : " << db;
    return;
  }
  if (!MiscUtils::ValidFile(db)) return;  // no persist database yet: no attributes
  try {
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, "SELECT ATTR_NAME, ATTR_VALUE FROM KEY_ATTRIBUTES WHERE KEY = ?;");
    cmd.bind(1, key.key());
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) {
      VRP::KeyT_NameValueT* attr = key.add_attributes();
      attr->set_attr_name(cursor.getstring(0));
      attr->set_attr_value(cursor.getstring(1));
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] Proc_Cursor Error : " << db << " ex: " << e.what();
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
}

void CQueryBase::SetKeyAttributesBulk(const std::string& group, KeyList& keys) const {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> found;
  try {
    const std::string db = UsablePersistDB(group);
    if (db.empty()) {
      VELTLOG(WARN) << "[QB_RESOLVEKEY-D] "
                    << " No key label mapping info - cant resolve to userlabel   ";
      return;
    }
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    std::vector<const std::string*> texts;
    for (const VRP::KeyT& key : keys) texts.push_back(&key.key());
    StepKeyRows(con, "SELECT KEY, ATTR_NAME, ATTR_VALUE FROM KEY_ATTRIBUTES", "KEY", texts,
                [&](sqlite3x::sqlite3_cursor& row) {
                  found[row.getstring(0)].emplace_back(row.getstring(1), row.getstring(2));
                });
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "SETKEYATTRIBUTES_BULK:DB Error in key look up :  " << e.what();
  }
  for (VRP::KeyT& key : keys) {
    const auto it = found.find(key.key());
    if (it == found.end()) continue;
    for (const auto& [name, value] : it->second) {
      VRP::KeyT_NameValueT* attr = key.add_attributes();
      attr->set_attr_name(name);
      attr->set_attr_value(value);
    }
  }
}

CVeltTimeWindow CQueryBase::ClipTimeWin(const CVeltTimeWindow& window, const std::string& group,
                                        const std::string& key) const {
  const std::string db = PersistDBPath(group);
  if (!MiscUtils::ValidFile(db) || MiscUtils::EmptyFile(db)) {
    VELTLOG(WARN) << "[QB_CLIPTIMEWIN] "
                  << " No key label mapping info - cant find persistent DB";
    return window;
  }
  // Only a valid_from attribute narrows the window: a key without one is valid for all time.
  CVeltTimeWindow valid = window;
  try {
    sqlite3x::sqlite3_connection con;
    OpenPersist(con, db);
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con,
                                  "SELECT ATTR_VALUE FROM KEY_ATTRIBUTES WHERE KEY = ? AND ATTR_NAME = 'valid_from';");
    cmd.bind(1, key);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) {
      const auto from = static_cast<uint32_t>(std::stoll(cursor.getstring(0)));
      valid = window;
      valid.Clip(CVeltTimeWindow(CVeltTime(from, 0), window.to));
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_CLIPTIMEWIN] "
                   << " Error reading key attributes " << e.what();
  }
  return valid;
}

int32_t CQueryBase::KeyHash(const std::string& key) const {
  const uint32_t h = veltor::MurmurHash2(key.data(), key.size(), kInstanceSeed);
  // The remainder, as the pipeline routes records: a mask would starve instances of a count that is not a
  // power of two.
  const uint32_t instances = nOperInstances > 1 ? static_cast<uint32_t>(nOperInstances) : 1;
  return static_cast<int32_t>(((h >> 8) & 0xFFFF) % instances);
}

bool CQueryBase::IsOwnInstanceKey(const std::string& key) const {
  return key == kGroupTotals || KeyHash(key) == nOperInstance;
}

bool CQueryBase::TableExists(const std::string& dbPath, const std::string& table) const {
  try {
    if (MiscUtils::EmptyFile(dbPath)) {
      VELTLOG(WARN) << "[QB] Proc_Cursor skipping empty file : " << dbPath;
      return false;
    }
    sqlite3x::sqlite3_connection con;
    con.open(dbPath, SQLITE_OPEN_READONLY);
    con.setbusytimeout(2000);
    sqlite3x::sqlite3_command cmd(con, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;");
    cmd.bind(1, table);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    return cursor.step() && !cursor.getstring(0).empty();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB_TABLEEXISST] "
                   << " Error check if table exists sqlite_master " << e.what();
    return false;
  }
}

void CQueryBase::Proc_CursorRegexp(const std::string& dbPath, const std::string& sql, const RowCallback& fn) const {
  if (MiscUtils::EmptyFile(dbPath)) {
    VELTLOG(WARN) << "[QB] Proc_Cursor skipping empty file : " << dbPath;
    return;
  }
  try {
    sqlite3x::sqlite3_connection con;
    con.open(dbPath, SQLITE_OPEN_READONLY);
    if (const int rc = AddSqliteRegexp(con.db()); rc != SQLITE_OK) {
      VELTLOG(ERROR) << "[QB] add function "
                     << "c=" << sqlite3_errcode(con.db()) << ","
                     << "x=" << sqlite3_extended_errcode(con.db()) << ","
                     << "m=" << sqlite3_errmsg(con.db()) << ","
                     << "s=" << sqlite3_errstr(rc);
      return;
    }
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, sql);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) fn(cursor);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] Proc_Cursor Error : " << dbPath << " cmd " << sql << " ex: " << e.what();
  }
}

CVeltTimeWindow CQueryBase::LastSliceWindow() const {
  try {
    sqlite3x::sqlite3_connection con;
    con.open(CatalogPath(), SQLITE_OPEN_READONLY);
    con.setbusytimeout(2000);
    sqlite3x::sqlite3_command cmd(con, "SELECT FIRST_FLUSH_TS, LAST_FLUSH_TS FROM SLICES ORDER BY ID DESC LIMIT 1; ");
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    if (cursor.step()) return CVeltTimeWindow(cursor.getint(0), cursor.getint(1));
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "[QB] SQL Error retrieving time window " << e.what();
  }
  return CVeltTimeWindow();
}
