/*
 * Bounds a topper request's entry count, turns a meter into its table's name, and opens a slice
 * file and checks it for such a table.
 */
#include "hub/queries/TopperTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/sqlite3x.h"
#include "hub/vrpd/QueryBase.h"

namespace veltor::queries {

int64_t TopperKeep(int64_t maxitems) {
  // The clamp comes before the addition, so the sum stays within 32 bits: -5 gives 1, 10 gives 11,
  // a huge count gives 2147483647.
  return std::clamp<int64_t>(maxitems, 0, std::numeric_limits<int32_t>::max() - 1) + 1;
}

std::string TopperTableName(int64_t meter) {
  char name[32];
  // Meter 10 gives TOPS_0A, and -1 gives TOPS_FFFFFFFF.
  snprintf(name, sizeof name, "TOPS_%02X", static_cast<unsigned>(static_cast<int32_t>(meter)));
  return name;
}

void OpenSliceFile(sqlite3x::sqlite3_connection& con, const std::string& path) {
  con.open(path, SQLITE_OPEN_READONLY);
  con.setbusytimeout(CQueryBase::kSliceBusyMs);
}

bool HasTable(sqlite3x::sqlite3_connection& con, const std::string& table) {
  sqlite3x::sqlite3_command cmd(con, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;");
  cmd.bind(1, table);
  sqlite3x::sqlite3_cursor rows = cmd.executecursor();
  return rows.step();
}

}  // namespace veltor::queries
