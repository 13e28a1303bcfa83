#pragma once
// What the topper query and the topper trend query share about the slices' topper tables ("0.topi").

#include <cstdint>
#include <string>

#include "common/sqlite3x_connection.h"

namespace veltor::queries {

// The key under which every counter group's topper tables carry the group's total.
inline constexpr const char* kGroupTotals = "SYS:GROUP_TOTALS";

// The request's count plus one, the number of entries (ranks) every stage keeps: a negative count asks for
// nothing but the top entry, and a huge one cannot overflow the limit.
int64_t TopperKeep(int64_t maxitems);
// "TOPS_%02X" of the meter taken as a 32-bit number.
std::string TopperTableName(int64_t meter);
// A slice file, read-only, waited for while the flush daemon commits to it.
void OpenSliceFile(sqlite3x::sqlite3_connection& con, const std::string& path);
// True when the slice file holds the table: a file the flush daemon has only just created holds none yet,
// and what is not written yet is no data.
bool HasTable(sqlite3x::sqlite3_connection& con, const std::string& table);

}  // namespace veltor::queries
