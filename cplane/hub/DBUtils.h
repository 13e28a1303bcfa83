#pragma once
// Small SQLite helpers of the hub agent for reading a context's slice catalogue.

#include <sqlite3.h>

#include <functional>
#include <string>

namespace DBUtils {

// The database has a table of that name (any case). Opens the file read-only, so a missing file stays
// missing; false for a file that is absent or not a database, and for an index or view of that name.
bool HasTable(const std::string& dbFile, const std::string& table);

// Runs `sql` on the file opened read-only and calls `row` for every row (its result is not used, the walk
// covers all rows). Throws std::runtime_error naming the file and SQLite's text on failure.
void L_cursor_throw(const std::string& dbFile, const std::string& sql, const std::function<bool(sqlite3_stmt*)>& row);

}  // namespace DBUtils
