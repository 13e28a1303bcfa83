#pragma once
// A forward reader over the rows of a sqlite3_command. Copies share one position; the statement is reset
// when the last open cursor over it closes (its bound values stay). Column indexes are 0-based.

#include <string>

namespace sqlite3x {

class sqlite3_command;

class sqlite3_cursor {
 public:
  sqlite3_cursor() = default;
  explicit sqlite3_cursor(sqlite3_command* cmd);
  sqlite3_cursor(const sqlite3_cursor& other);
  sqlite3_cursor& operator=(const sqlite3_cursor& other);
  ~sqlite3_cursor();

  void close();
  // True on a row, false at the end; any other SQLite result throws its error text.
  bool step();
  void reset();
  int colcount();

  bool isnull(int index);
  int getint(int index);
  long long getint64(int index);
  double getdouble(int index);
  std::string getstring(int index);  // empty for NULL
  // Pointers into SQLite's buffers, valid until the next step, reset or finalize.
  const char* getstring(int index, int& size);
  std::u16string getstring16(int index);
  std::string getblob(int index);
  const void* getblob(int index, int& size);
  std::string getcolname(int index);
  std::u16string getcolname16(int index);

 private:
  // Throws "sqlite3_cursor::<tag>(<index>): reader is closed" or "...: index out of range".
  void CheckColumn(const char* tag, int index) const;

  sqlite3_command* m_cmd = nullptr;
};

}  // namespace sqlite3x
