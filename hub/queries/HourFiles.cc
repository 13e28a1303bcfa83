/*
 * Finds the hourly files of a group and opens one for reading if its rows can touch the window.
 * EachHourFile works from names alone and opens nothing; ReadHourFile looks into one file and
 * passes on the connection.
 */
#include "hub/queries/HourFiles.h"

#include <sqlite3.h>

#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_cursor.h"
#include "common/sqlite3x_transaction.h"

namespace veltor::queries {

void EachHourFile(const CQueryBase& query, const CVeltTimeWindow& window, const std::string& group,
                  const std::string& suffix, const std::function<void(int32_t, int32_t, const std::string&)>& fn) {
  // The added backslash escapes only the first character of the suffix, which must be its dot:
  // ".res" gives "^\d+\.res$".
  const std::string pattern = "^\\d+\\" + suffix + "$";
  for (const auto& [slice, dir] : query.DBFilesForInterval(window, group)) {
    veltor::utils::proc::L_files_in_directory(dir, pattern, 0, [&](const std::string& path) {
      const size_t name = path.rfind('/') + 1;
      // Cuts the suffix off the name: "482113.res" has 10 characters, less 4 leaves "482113".
      fn(slice, std::stoi(path.substr(name, path.size() - name - suffix.size())), path);
      return true;
    });
  }
}

namespace {

// The BucketTS of the first or last row of the table; false when it has none.
bool EdgeBucket(sqlite3x::sqlite3_connection& con, const char* table, bool last, int64_t& ts) {
  // Reads one row from an end of the table instead of scanning it; this gives the time span as
  // long as rows are stored in time order.
  sqlite3x::sqlite3_command cmd(
      con, std::string("SELECT BucketTS from ") + table + " ORDER BY ROWID" + (last ? " DESC" : "") + " LIMIT 1");
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  if (!cursor.step()) return false;
  ts = cursor.getint64(0);
  return true;
}

}  // namespace

void ReadHourFile(const std::string& path, const CVeltTimeWindow& window, const char* table, const char* tag,
                  const std::function<void(sqlite3x::sqlite3_connection&)>& fn) {
  if (!MiscUtils::ValidFile(path) || MiscUtils::EmptyFile(path)) return;
  sqlite3x::sqlite3_connection con;
  con.open(path, SQLITE_OPEN_READONLY);
  con.setbusytimeout(CQueryBase::kSliceBusyMs);
  // Spans the two edge reads and fn, so they see the same state of the file.
  sqlite3x::sqlite3_transaction trans(con);
  int64_t first = 0, last = 0;
  if (!EdgeBucket(con, table, false, first) || !EdgeBucket(con, table, true, last)) {
    VELTLOG(WARN) << tag << "Getting time_rangs in shard: e=nothing to read " << path;
    return;
  }
  // Rows on the window's bounds are in it.
  if (last < window.from.tv_sec || first > window.to.tv_sec) return;
  fn(con);
}

}  // namespace veltor::queries
