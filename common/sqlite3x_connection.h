#pragma once
// One open SQLite database file, and the generator of "create table" statements.
// Every failure throws sqlite3x::database_error. The layer sets no busy time-out of its own: a database that
// another process holds fails at once with "database is locked" until setbusytimeout is called. A connection,
// its commands and their cursors belong to one thread at a time.
//
// The execute forms that take SQL text are for fixed statements only; values from outside (names, paths,
// request fields) are bound through sqlite3_command::bind or the parameter forms of DBUtils.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sqlite3x_exception.h"

namespace sqlite3x {

class sqlite3_connection {
 public:
  sqlite3_connection();
  explicit sqlite3_connection(const std::string& path);
  sqlite3_connection(const std::string& path, int flags);
  explicit sqlite3_connection(const std::u16string& path);
  virtual ~sqlite3_connection();
  sqlite3_connection(const sqlite3_connection&) = delete;
  sqlite3_connection& operator=(const sqlite3_connection&) = delete;

  // Read-write, creating a missing file. Closes the current database first; "unable to open database %s".
  virtual void open(const char* path);
  void open(const std::string& path);
  // sqlite3_open_v2 with `flags`; "unable to open database %s: %s" with SQLite's reason, and the connection
  // is left closed.
  void open(const char* path, int flags);
  void open(const std::string& path, int flags);
  void open(const std::u16string& path);
  // Read-only and lock-free through the immutable URI form; the path may hold any character ("?", "#", "%").
  // name() stays the plain path.
  void open_readonly(const std::string& path);
  void close();

  sqlite3* db() const { return m_db; }
  std::string name() const { return m_name; }
  std::string errormsg() const;
  long long insertid();
  long long changed_rows();
  void setbusytimeout(int ms);

  void executenonquery(const char* sql);
  void executenonquery(const std::string& sql);
  void executenonquery(const std::u16string& sql);
  int executeint(const char* sql);
  int executeint(const std::string& sql);
  int executeint(const std::u16string& sql);
  long long executeint64(const char* sql);
  long long executeint64(const std::string& sql);
  long long executeint64(const std::u16string& sql);
  double executedouble(const char* sql);
  double executedouble(const std::string& sql);
  double executedouble(const std::u16string& sql);
  std::string executestring(const std::string& sql);
  std::string executestring(const std::u16string& sql);
  std::u16string executestring16(const std::string& sql);
  std::u16string executestring16(const std::u16string& sql);
  std::string executeblob(const std::string& sql);
  std::string executeblob(const std::u16string& sql);

  // sqlite3_exec: runs every statement of the text. Returns SQLite's result code (SQLITE_MISUSE while closed)
  // and never throws; SQLite's error text goes to `error`.
  int executecallback(const std::string& sql, int (*callback)(void*, int, char**, char**), void* context,
                      std::string& error);
  int executecallback(const std::string& sql, int (*callback)(void*, int, char**, char**), void* context);

 protected:
  // Runs after every successful open; when it throws, the connection is closed again.
  virtual void on_open() {}

 private:
  void RequireOpen() const;
  void AfterOpen();

  sqlite3* m_db = nullptr;
  std::string m_name;
};

// Builds "create table <name>(<def>,<def>...);". The name is written as it stands when it is a plain
// identifier and quoted otherwise, so no name can change the statement.
class table_generator {
 public:
  // Throws "table_generator() db table '%s' already exists." when a table of that name (compared as SQLite
  // compares identifiers) exists.
  table_generator(sqlite3_connection& con, const std::string& name);
  ~table_generator();
  table_generator(const table_generator&) = delete;
  table_generator& operator=(const table_generator&) = delete;

  // Adds one column definition, for example "a integer".
  table_generator& operator()(const std::string& column);
  void create();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace sqlite3x
