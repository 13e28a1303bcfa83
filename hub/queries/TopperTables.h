#pragma once
// What the topper query and the topper trend query share about the slices' topper tables ("0.topi").

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/sqlite3x_connection.h"

namespace veltor::queries {

// The key under which every counter group's topper tables carry the group's total.
inline constexpr const char* kGroupTotals = "SYS:GROUP_TOTALS";

// A hash of key texts that finds a std::string entry by a std::string_view, so a row's key is copied only
// when it is new.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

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
