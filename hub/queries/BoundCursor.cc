#include "hub/queries/BoundCursor.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x_command.h"
#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_transaction.h"
#include "hub/vrpd/SqliteRegexp.h"

void BoundCursorWhile(const std::string& path, int busyMs, const std::string& sql,
                      const std::vector<std::string>& params, bool withRegexp,
                      const std::function<bool(sqlite3x::sqlite3_cursor&)>& fn) {
  if (!MiscUtils::ValidFile(path)) return;
  if (MiscUtils::EmptyFile(path)) {
    VELTLOG(WARN) << "[QB] Proc_Cursor skipping empty file : " << path;
    return;
  }
  try {
    sqlite3x::sqlite3_connection con;
    con.open(path, SQLITE_OPEN_READONLY);
    con.setbusytimeout(busyMs);
    if (withRegexp && AddSqliteRegexp(con.db()) != SQLITE_OK)
      throw std::runtime_error(std::string("add function regexp: ") + sqlite3_errmsg(con.db()));
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command cmd(con, sql);
    for (size_t i = 0; i < params.size(); ++i) cmd.bind(static_cast<int>(i + 1), params[i]);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    while (cursor.step() && fn(cursor)) {
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QB] Proc_Cursor Error : " << path << " cmd " << sql << " ex: " << e.what();
    throw std::domain_error(std::string("Error in proc cursor , check qs-xxx log ") + e.what());
  }
}

void BoundCursor(const std::string& path, int busyMs, const std::string& sql, const std::vector<std::string>& params,
                 bool withRegexp, const std::function<void(sqlite3x::sqlite3_cursor&)>& fn) {
  BoundCursorWhile(path, busyMs, sql, params, withRegexp, [&fn](sqlite3x::sqlite3_cursor& row) {
    fn(row);
    return true;
  });
}
