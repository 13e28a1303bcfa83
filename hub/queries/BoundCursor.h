#pragma once
// A read of one SQLite file with bound parameters, for the queries whose conditions carry request values
// (CQueryBase::Proc_Cursor takes none). The file is opened read-only, waited for up to `busyMs`, read inside a
// transaction that is rolled back; a missing or empty file gives no rows. Any failure, the callback's
// included, is logged and thrown as std::domain_error "Error in proc cursor , check qs-xxx log <text>".

#include <functional>
#include <string>
#include <vector>

#include "common/sqlite3x_cursor.h"

void BoundCursor(const std::string& path, int busyMs, const std::string& sql, const std::vector<std::string>& params,
                 bool withRegexp, const std::function<void(sqlite3x::sqlite3_cursor&)>& fn);
// The same, stepping only while `fn` returns true, for reads that stop at a cap.
void BoundCursorWhile(const std::string& path, int busyMs, const std::string& sql,
                      const std::vector<std::string>& params, bool withRegexp,
                      const std::function<bool(sqlite3x::sqlite3_cursor&)>& fn);
