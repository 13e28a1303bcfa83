#pragma once
// A scope guard over a transaction: rolled back on destruction unless commit() succeeded, so an early
// return or an exception (a failed commit included) never leaves the transaction open.

#include "common/sqlite3x_connection.h"

namespace sqlite3x {

class sqlite3_transaction {
 public:
  explicit sqlite3_transaction(sqlite3_connection& con, bool start = true);
  ~sqlite3_transaction();
  sqlite3_transaction(const sqlite3_transaction&) = delete;
  sqlite3_transaction& operator=(const sqlite3_transaction&) = delete;

  void begin();
  void begin_immediate();
  void begin_exclusive();
  // A failure throws and leaves the guard open, so the destructor still rolls back.
  void commit();
  void rollback();

 private:
  sqlite3_connection& m_con;
  bool m_open = false;
};

}  // namespace sqlite3x
