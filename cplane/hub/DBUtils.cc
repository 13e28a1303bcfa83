#include "cplane/hub/DBUtils.h"

#include <memory>

#include "common/sqlite3x.h"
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

std::string Repeat(int start, int count, const std::function<std::string(int)>& item) {
  std::string text;
  for (int i = start; i < start + count; ++i) text += (i == start ? "" : ",") + item(i);
  return text;
}

}  // namespace

std::string RepeatColumns(const std::string& prefix, int start, int count) {
  return Repeat(start, count, [&](int i) { return prefix + std::to_string(i); });
}

std::string RepeatColumnSums(const std::string& prefix, int start, int count) {
  return Repeat(start, count, [&](int i) { return "SUM(" + prefix + std::to_string(i) + ")"; });
}

std::string RepeatAssignment(const std::string& prefix, int start, int count) {
  return Repeat(start, count, [&](int i) { return prefix + std::to_string(i) + "=?"; });
}

std::string RepeatIncrement(const std::string& prefix, int start, int count) {
  return Repeat(start, count, [&](int i) {
    const std::string column = prefix + std::to_string(i);
    return column + "=" + column + " + ?";
  });
}

std::string RepeatQuestions(int n) {
  return Repeat(0, n, [](int) { return std::string("?"); });
}

int64_t Time2Int(const timeval& tv) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(tv.tv_sec)) << 32) |
                              static_cast<uint32_t>(tv.tv_usec));
}

timeval Int2Time(int64_t v) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(v >> 32);
  tv.tv_usec = static_cast<int32_t>(static_cast<uint32_t>(v & 0xffffffff));
  return tv;
}

void SetSyncMode(sqlite3x::sqlite3_connection& connection, int mode) {
  connection.executenonquery(mode == 0   ? "pragma synchronous=OFF;"
                             : mode == 1 ? "pragma synchronous=NORMAL;"
                                         : "pragma synchronous=FULL;");
}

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
