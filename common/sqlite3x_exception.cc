/*
 * Fixes a database_error's text at construction, copied from the connection or formatted from
 * arguments, and sorts SQLite result codes into success and failure.
 */
#include "common/sqlite3x_exception.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/sqlite3x_connection.h"

namespace sqlite3x {

database_error::database_error(sqlite3_connection& con) : m_message(con.errormsg()) {}

database_error::database_error(const char* format, ...) {
  const size_t size = std::max<size_t>(2 * strlen(format), 2048);
  std::vector<char> buf(size);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf.data(), size, format, args);
  va_end(args);
  if (n < 0) {
    m_message = format;
    return;
  }
  // vsnprintf returns the full length it wanted; the four bytes copied are three dots and the
  // terminator.
  if (static_cast<size_t>(n) >= size) memcpy(buf.data() + size - 4, "...", 4);
  m_message = buf.data();
}

bool rc_is_okay(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }

}  // namespace sqlite3x
