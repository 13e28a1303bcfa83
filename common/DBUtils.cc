#include "common/DBUtils.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace DBUtils {

namespace {

bool IsLocked(const std::exception& e) { return strstr(e.what(), "database is locked") != nullptr; }

void BindParams(sqlite3x::sqlite3_command& cmd, const std::vector<QueryParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<int64_t>(&params[i])) cmd.bind(index, static_cast<long long>(*n));
    if (const auto* s = std::get_if<std::string>(&params[i])) cmd.bind(index, *s);
  }
}

void BindValues(sqlite3x::sqlite3_command& cmd, const std::vector<BindValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const BindValue& v = values[i];
    switch (v.type) {
      case BIND_INT: cmd.bind(index, static_cast<int>(v.value.i)); break;
      case BIND_INT64: cmd.bind(index, static_cast<long long>(v.value.i64)); break;
      case BIND_DOUBLE: cmd.bind(index, v.value.d); break;
      case BIND_TEXT: cmd.bind(index, v.text); break;
      default: break;  // left unbound: NULL
    }
  }
}

// One reading attempt. The objects go in the order connection, transaction, command, cursor, so that an
// exception destroys them in reverse: the transaction is rolled back before the connection closes.
void ReadOn(sqlite3x::sqlite3_connection& con, const std::string& sql, const std::vector<QueryParam>* params,
            const RowCallback& fn) {
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command cmd(con, sql);
  if (params != nullptr) BindParams(cmd, *params);
  {
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step()) fn(cursor);
  }
  trans.rollback();
}

void ReadOnce(const std::string& db, const std::string& sql, const std::vector<QueryParam>* params,
              const RowCallback& fn, std::optional<int> busy_ms) {
  sqlite3x::sqlite3_connection con;
  con.open(db.c_str(), SQLITE_OPEN_READWRITE);  // an existing file only
  if (busy_ms) con.setbusytimeout(*busy_ms);
  ReadOn(con, sql, params, fn);
}

// Each attempt waits inside SQLite for another connection's lock to go, so that a lock held for a moment (a
// commit of another process or thread) costs that moment rather than a fixed pause; five attempts still wait
// 10 s in all for a lock that stays.
constexpr int kLockedCursorWaitMs = 2000;

// `attempt` reads once with the attempt's wait as its busy time-out.
template <class Attempt>
bool LockedCursor(const std::string& sql, const Attempt& attempt) {
  for (int counter = 4;; --counter) {
    try {
      attempt();
      return true;
    } catch (const std::exception& e) {
      if (!IsLocked(e)) {
        VELTLOG(ERROR) << "[DBUTILS] SQL Error n L_cursor " << sql << " Message = " << e.what();
        return false;
      }
      VELTLOG(WARN) << "[DBUTILS] L_cursor database is locked fo4 " << sql << " retrying attempt = " << counter;
      if (counter == 0) {
        VELTLOG(ERROR) << "[DBUTILS] L_cursor gave up, database still locked after 5 attempts: " << sql;
        return false;
      }
    }
  }
}

int RawCursor(const std::string& db, const std::string& sql, const std::vector<QueryParam>* params,
              const RowCallback& fn, int busy_ms) {
  try {
    ReadOnce(db, sql, params, fn, busy_ms);
    return 0;
  } catch (const std::exception& e) {
    if (IsLocked(e)) {
      VELTLOG(WARN) << "[DBUTILS] L_cursor database is locked fo4 " << sql;
      return 1;
    }
    VELTLOG(ERROR) << "[DBUTILS] L_cursor_raw error: " << sql << " " << e.what();
    throw;
  }
}

QueryResult RetryCursor(const std::string& db, const std::string& sql, const std::vector<QueryParam>* params,
                        const RowCallback& fn, int busy_ms, int max_attempts) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    try {
      const RowCallback copy = fn;
      const int rc = params != nullptr ? L_cursor_raw(db, sql, *params, copy, busy_ms)
                                       : L_cursor_raw(db, sql, copy, busy_ms);
      if (rc == 0) return {true, "Success"};
    } catch (const std::exception& e) {
      return {false, std::string("Error: ") + e.what()};
    }
  }
  return {false, "Failed to execute query after " + std::to_string(max_attempts) +
                     " attempts due to database lock"};
}

}  // namespace

bool L_cursor(const std::string& db, const std::string& sql, RowCallback fn) {
  return LockedCursor(sql, [&] { ReadOnce(db, sql, nullptr, fn, kLockedCursorWaitMs); });
}

bool L_cursor(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params, RowCallback fn) {
  return LockedCursor(sql, [&] { ReadOnce(db, sql, &params, fn, kLockedCursorWaitMs); });
}

bool L_cursor(sqlite3x::sqlite3_connection& con, const std::string& sql, RowCallback fn) {
  return LockedCursor(sql, [&] {
    con.setbusytimeout(kLockedCursorWaitMs);
    ReadOn(con, sql, nullptr, fn);
  });
}

void ExecuteNonQuery(const std::string& db, const std::string& sql, int busy_ms, int max_attempts,
                     const std::vector<BindValue>& values) {
  auto pause = std::chrono::milliseconds(100);
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    try {
      sqlite3x::sqlite3_connection con(db);
      con.setbusytimeout(busy_ms);
      sqlite3x::sqlite3_transaction trans(con);
      sqlite3x::sqlite3_command cmd(con, sql);
      BindValues(cmd, values);
      cmd.executenonquery();
      trans.commit();
      return;
    } catch (const std::exception& e) {
      if (!IsLocked(e)) {
        VELTLOG(ERROR) << "[DBUTILS] SQL Error in ExecuteNonQuery (non-retryable): " << e.what();
        throw;
      }
      VELTLOG(WARN) << "[DBUTILS] Database locked, retrying ExecuteNonQuery (attempt " << attempt << "/"
                    << max_attempts << "): " << e.what();
      if (attempt == max_attempts) {
        VELTLOG(ERROR) << "[DBUTILS] Failed to execute query after " << max_attempts
                       << " attempts due to database lock";
        throw;
      }
    }
    std::this_thread::sleep_for(pause);  // resumes after a signal for the time left
    pause += std::chrono::milliseconds(100);
  }
}

int L_cursor_raw(const std::string& db, const std::string& sql, RowCallback fn, int busy_ms) {
  return RawCursor(db, sql, nullptr, fn, busy_ms);
}

int L_cursor_raw(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params,
                 RowCallback fn, int busy_ms) {
  return RawCursor(db, sql, &params, fn, busy_ms);
}

QueryResult L_cursor_retry(const std::string& db, const std::string& sql, RowCallback fn, int busy_ms,
                           int max_attempts) {
  return RetryCursor(db, sql, nullptr, fn, busy_ms, max_attempts);
}

QueryResult L_cursor_retry(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params,
                           RowCallback fn, int busy_ms, int max_attempts) {
  return RetryCursor(db, sql, &params, fn, busy_ms, max_attempts);
}

bool IsSoundDatabase(const std::string& db) {
  // An empty file opens as an empty database and passes the check, but holds no configuration.
  struct stat st;
  if (stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::string verdict;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return verdict == "ok";
}

namespace {

// SQLite's reason as the user reads it, naming the file.
std::string Reworded(const std::string& path, const std::string& reason) {
  static const struct {
    const char* reason;
    const char* words;
  } kWords[] = {
      {"file is not a database", " is not a database"},
      {"database disk image is malformed", " is damaged: its pages do not read as a database"},
      {"database is locked", " is locked by another process"},
      {"attempt to write a readonly database", " cannot be written: it is read-only"},
      {"unable to open database file", " cannot be opened"},
      {"database or disk is full", " cannot grow: the disk is full"},
      {"disk I/O error", ": input/output error"},
  };
  // SQLite says a refused write as an I/O error, or as a full disk when it was the file-size limit.
  if (reason == "disk I/O error" || reason == "database or disk is full")
    if (const std::string why = MiscUtils::WriteLimitReached(path); !why.empty()) return path + ": " + why;
  for (const auto& w : kWords)
    if (reason == w.reason) return path + w.words;
  for (const char* table : {"no such table: ", "no such table "})
    if (reason.rfind(table, 0) == 0) return path + " has no table " + reason.substr(strlen(table));
  if (reason.rfind("no such column: ", 0) == 0) return path + " has no column " + reason.substr(16);
  return path + ": " + reason;
}

}  // namespace

std::string DatabaseFileError(const std::string& path, std::vector<std::string> tables) {
  if (const std::string why = MiscUtils::RegularFileError(path); !why.empty()) return path + ": " + why;
  // SQLite takes an empty file for an empty database.
  if (MiscUtils::EmptyFile(path)) return path + " is empty";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string why;
  std::vector<std::string> found;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    // A database another process holds locked is a database: the caller's reader waits for it.
    const bool locked = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    if (locked) tables = {};
    if (rc != SQLITE_DONE && !locked) why = Reworded(path, sqlite3_errmsg(db));
  } else {
    why = Reworded(path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  sqlite3_close(db);
  if (!why.empty()) return why;
  for (const std::string& table : tables) {
    const bool present = std::any_of(found.begin(), found.end(),
                                     [&table](const std::string& name) { return strcasecmp(name.c_str(), table.c_str()) == 0; });
    if (!present) return path + " has no table " + table;
  }
  return "";
}

std::string DatabaseErrorText(const std::string& path, const std::string& what) {
  std::string reason = what;
  // "sqlite3_command::prepare([<statement>]) failed. Reason=[<reason>]", "unable to open database <path>: <reason>"
  if (const size_t at = what.rfind("Reason=["); at != std::string::npos) {
    reason = what.substr(at + 8);
    if (!reason.empty() && reason.back() == ']') reason.pop_back();
  } else if (what.rfind("unable to open database", 0) == 0) {
    const size_t colon = what.rfind(": ");
    reason = colon == std::string::npos ? "unable to open database file" : what.substr(colon + 2);
  }
  return Reworded(path, reason);
}

int loadOrSaveDb(sqlite3* db, const char* fileName, int save) {
  sqlite3* file = nullptr;
  int rc = sqlite3_open_v2(fileName, &file, save ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3* to = save ? file : db;
    sqlite3* from = save ? db : file;
    if (sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main")) {
      sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
    }
    rc = sqlite3_errcode(to);
  }
  sqlite3_close(file);
  return rc;
}

}  // namespace DBUtils
