#pragma once
// SQLite helpers of the hub side: statement texts over numbered columns (C0,C1,...), packed time stamps,
// the synchronous mode and read-only catalogue reads (whole-database copies are in common/DBUtils.h).

#include <sqlite3.h>
#include <sys/time.h>

#include <cstdint>

#include <functional>
#include <string>

namespace sqlite3x {
class sqlite3_connection;
}

namespace DBUtils {

// Comma-separated items over the indexes start .. start + count - 1; empty for a count below 1.
std::string RepeatColumns(const std::string& prefix, int start, int count);     // C0,C1
std::string RepeatColumnSums(const std::string& prefix, int start, int count);  // SUM(C0),SUM(C1)
std::string RepeatAssignment(const std::string& prefix, int start, int count);  // C0=?,C1=?
std::string RepeatIncrement(const std::string& prefix, int start, int count);   // C0=C0 + ?,C1=C1 + ?
std::string RepeatQuestions(int n);                                              // ?,?

// Seconds in the upper 32 bits, microseconds in the lower 32; Int2Time gives them back.
int64_t Time2Int(const timeval& tv);
timeval Int2Time(int64_t v);

// 0 OFF, 1 NORMAL, anything else FULL. Throws sqlite3x::database_error.
void SetSyncMode(sqlite3x::sqlite3_connection& connection, int mode);

// The database has a table of that name (any case). Opens the file read-only, so a missing file stays
// missing; false for a file that is absent or not a database, and for an index or view of that name.
bool HasTable(const std::string& dbFile, const std::string& table);

// Runs `sql` on the file opened read-only and calls `row` for every row (its result is not used, the walk
// covers all rows). Throws std::runtime_error naming the file and SQLite's text on failure.
void L_cursor_throw(const std::string& dbFile, const std::string& sql, const std::function<bool(sqlite3_stmt*)>& row);

}  // namespace DBUtils
