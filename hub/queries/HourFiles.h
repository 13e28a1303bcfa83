#pragma once
// The hourly files of the resource and document groups: "<hour>.res" and "<hour>.fts" in each layer directory
// of a group, written by the flush daemon beside their SQLite journals.

#include <cstdint>
#include <functional>
#include <string>

#include "common/VeltTimeWindow.h"
#include "common/sqlite3x_connection.h"
#include "hub/vrpd/QueryBase.h"

namespace veltor::queries {

// Calls fn(slice id, hour, path) for every file named exactly "<hour><suffix>" in the group directories of the
// query's slices in the window, slice by slice. Throws what CQueryBase::DBFilesForInterval throws.
void EachHourFile(const CQueryBase& query, const CVeltTimeWindow& window, const std::string& group,
                  const std::string& suffix, const std::function<void(int32_t, int32_t, const std::string&)>& fn);

// Opens the file read-only (waiting for a flush daemon that holds it), inside a transaction that is rolled back,
// and calls fn with the connection when the BucketTS of the first and last rows of `table` (by ROWID) span a time
// that meets the window, both ends included. A missing or empty file, or a table without rows, is no data (the
// last logged at WARN with `tag`); any other fault throws.
void ReadHourFile(const std::string& path, const CVeltTimeWindow& window, const char* table, const char* tag,
                  const std::function<void(sqlite3x::sqlite3_connection&)>& fn);

}  // namespace veltor::queries
