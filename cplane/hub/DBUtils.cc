#include "cplane/hub/DBUtils.h"

#include <memory>
#include <stdexcept>

namespace DBUtils {

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

DbPtr OpenReadOnly(const std::string& dbFile) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dbFile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(dbFile + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), 5000);  // the flush daemon may be writing the catalogue
  return db;
}

}  // namespace

void L_cursor_throw(const std::string& dbFile, const std::string& sql, const std::function<bool(sqlite3_stmt*)>& row) {
  DbPtr db = OpenReadOnly(dbFile);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(dbFile + ": " + sqlite3_errmsg(db.get()));
  StmtPtr st(raw);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) row(st.get());
  if (rc != SQLITE_DONE) throw std::runtime_error(dbFile + ": " + sqlite3_errmsg(db.get()));
}

bool HasTable(const std::string& dbFile, const std::string& table) {
  try {
    bool found = false;
    DbPtr db = OpenReadOnly(dbFile);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE", -1,
                           &raw, nullptr) != SQLITE_OK)
      return false;
    StmtPtr st(raw);
    sqlite3_bind_text(st.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    found = sqlite3_step(st.get()) == SQLITE_ROW;
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace DBUtils
