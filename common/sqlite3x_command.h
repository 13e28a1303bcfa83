#pragma once
// One prepared statement on a connection, with bound parameters. Parameter indexes are 1-based, as in SQLite,
// and SQLite copies every bound value but those of bind_nocopy. The command must not outlive its connection.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sqlite3x_connection.h"
#include "common/sqlite3x_cursor.h"

namespace sqlite3x {

class sqlite3_command {
 public:
  explicit sqlite3_command(sqlite3_connection& con);
  sqlite3_command(sqlite3_connection& con, const char* sql, unsigned long len);
  sqlite3_command(sqlite3_connection& con, const std::string& sql);
  sqlite3_command(sqlite3_connection& con, const std::u16string& sql);
  ~sqlite3_command();
  sqlite3_command(const sqlite3_command&) = delete;
  sqlite3_command& operator=(const sqlite3_command&) = delete;

  // Compiles the first statement of the text (the rest is ignored), replacing a current one. Throws
  // "sqlite3_command::prepare([%s]) failed. Reason=[%s]".
  void prepare(const char* sql, int len);
  void prepare(const std::string& sql);
  void finalize();

  void bind(int index);  // NULL
  void bind(int index, int value);
  void bind(int index, long long value);
  void bind(int index, double value);
  void bind(int index, const char* text, int len);  // len -1: up to the terminator
  void bind(int index, const char16_t* text, int bytes);
  void bind(int index, const void* data, int len);  // blob
  void bind(int index, const std::string& text);     // embedded zero bytes included
  void bind(int index, const std::u16string& text);
  // Not copied, for a row written at once: the text must stay unchanged until the next execute on this
  // command has returned, and the parameter is bound again before any later execute.
  void bind_nocopy(int index, std::string_view text);

  sqlite3_cursor executecursor();
  // Steps once and resets: the command can run again with the same or new bound values.
  void executenonquery();
  // Column 0 of the first row; "nothing to read" when there is none.
  int executeint();
  long long executeint64();
  double executedouble();
  std::string executestring();
  std::u16string executestring16();
  std::string executeblob();
  // Column 0 of the first row, copied into the command: the pointer stays valid until the next execute
  // call on this command.
  const char* executestring(int& size);
  const void* executeblob(int& size);

  int colcount();
  bool reset();
  sqlite3_stmt* handle() const { return m_stmt; }

 private:
  friend class sqlite3_cursor;
  void Check(int rc);

  sqlite3_connection& m_con;
  sqlite3_stmt* m_stmt = nullptr;
  uint32_t m_refs = 0;
  int32_t m_columns = 0;
  std::string m_value;  // the copy behind executestring(int&) and executeblob(int&)
};

}  // namespace sqlite3x
