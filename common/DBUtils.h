#pragma once
// Short-lived database routines for files that several processes share. Each call opens its own connection
// (the L_cursor form given one excepted), runs one statement inside a transaction and closes everything
// again, and treats SQLite's "database is locked" as a reason to try again. No state is kept between calls,
// so any thread of any process may call them. Values from outside go in as bound parameters ("?" in the
// SQL), never spliced into the text.
//
// Readers (L_cursor, L_cursor_raw, L_cursor_retry) open an existing database only: a missing file is an
// error, never a new empty database. Their transaction always ends in a rollback.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_cursor.h"

namespace DBUtils {

// Called once per result row, with the cursor on that row. Its result is ignored: every row is delivered. An
// attempt that fails part-way is repeated from the first row, so a retried query may deliver rows again.
using RowCallback = std::function<bool(sqlite3x::sqlite3_cursor&)>;

enum BIND_TYPE_T : int32_t {
  BIND_INT = 0,
  BIND_INT64 = 1,
  BIND_DOUBLE = 2,
  BIND_TEXT = 3,
};

// One parameter of ExecuteNonQuery; a type outside BIND_TYPE_T leaves the parameter NULL.
struct BindValue {
  BIND_TYPE_T type;
  union {
    int32_t i;
    int64_t i64;
    double d;
  } value;
  std::string text;
};

// One parameter of the reader forms; std::monostate leaves it NULL.
using QueryParam = std::variant<std::monostate, int64_t, std::string>;

struct QueryResult {
  bool success;
  std::string message;  // "Success", "Error: <text>" or the lock give-up text
};

// Parameters bind in vector order: element i to "?" number i + 1.

// Up to five attempts, each waiting up to 2 s inside SQLite for the lock to go (no pause between them). True
// once every row was delivered; false on any other error and when the database stayed locked, so that a caller
// never goes on as if an empty result had been read. Errors are logged, never thrown.
bool L_cursor(const std::string& db, const std::string& sql, RowCallback fn);
bool L_cursor(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params, RowCallback fn);
// The same reading on a connection the caller holds and keeps, outside any transaction of its own: its busy
// time-out is left at the attempts' wait. For a thread that reads and writes one file in many steps.
bool L_cursor(sqlite3x::sqlite3_connection& con, const std::string& sql, RowCallback fn);

// Runs a write statement and commits it, with `busy_ms` of SQLite waiting per attempt and pauses of 100 ms,
// 200 ms, ... between up to `max_attempts` locked attempts. Throws the last error when it gives up, and any
// other error at once. Does nothing when max_attempts <= 0. Creates the database file when it is missing.
void ExecuteNonQuery(const std::string& db, const std::string& sql, int busy_ms, int max_attempts,
                     const std::vector<BindValue>& values);

// One attempt with a busy time-out: 0 when the rows were delivered, 1 when the database was locked; any other
// error is logged and thrown.
int L_cursor_raw(const std::string& db, const std::string& sql, RowCallback fn, int busy_ms);
int L_cursor_raw(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params,
                 RowCallback fn, int busy_ms);

// Up to `max_attempts` L_cursor_raw calls with no pause of their own (the busy time-out is the wait).
QueryResult L_cursor_retry(const std::string& db, const std::string& sql, RowCallback fn, int busy_ms,
                           int max_attempts);
QueryResult L_cursor_retry(const std::string& db, const std::string& sql, const std::vector<QueryParam>& params,
                           RowCallback fn, int busy_ms, int max_attempts);

// Whether the file is a sound, non-empty SQLite database: opened read-only, "PRAGMA quick_check" answers
// "ok". For files that come from outside before they replace a database. Never throws.
bool IsSoundDatabase(const std::string& db);

// Why `path` cannot be read as an SQLite database that holds every table of `tables`, in words that name the
// file: "<path>: not a regular file" (a FIFO would hold the open), "<path>: No such file or directory",
// "<path> is empty", "<path> is not a database", "<path> has no table X"; empty when it can. Opened
// read-only, never created. A database another process holds locked past a short wait is taken as it is (its
// reader waits for it). A tool checks a database it is handed with this before it relies on it, so that
// neither a statement nor the access layer's wording reaches its user.
std::string DatabaseFileError(const std::string& path, std::vector<std::string> tables);
// The same words for an error the access layer threw (`what`) while `path` was in use: SQLite's reason
// without the statement and the layer's prefix ("<path> is not a database", "<path> has no table X",
// "<path> is damaged: its pages do not read as a database", "<path> is locked by another process").
std::string DatabaseErrorText(const std::string& path, const std::string& what);

// Copies the whole "main" database from `db` into the file (save non-zero) or from the file into `db`
// (SQLite's online backup); the SQLite result code of the destination. The file is opened read-only for a
// load, so a missing file stays missing and gives SQLITE_CANTOPEN.
int loadOrSaveDb(sqlite3* db, const char* fileName, int save);

}  // namespace DBUtils
