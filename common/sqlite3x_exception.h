#pragma once
// The one exception type of the SQLite access layer, and the test for result codes that mean success.

#include <exception>
#include <string>

namespace sqlite3x {

class sqlite3_connection;

class database_error : public std::exception {
 public:
  // The message is the connection's current SQLite error text (empty while it is closed).
  explicit database_error(sqlite3_connection& con);
  // printf-style message; a text longer than the work buffer (at least 2048 bytes) is cut and ends in "...".
  // Outside text goes in through "%s", never as the format.
  explicit database_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~database_error() override = default;
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// True for SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
bool rc_is_okay(int rc);

}  // namespace sqlite3x
