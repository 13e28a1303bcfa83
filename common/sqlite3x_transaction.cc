/*
 * Sends each transaction step as one SQL statement and updates m_open only after it returns, so a
 * failed begin leaves the destructor nothing to roll back.
 */
#include "common/sqlite3x_transaction.h"

namespace sqlite3x {

sqlite3_transaction::sqlite3_transaction(sqlite3_connection& con, bool start) : m_con(con) {
  if (start) begin();
}

sqlite3_transaction::~sqlite3_transaction() {
  if (!m_open) return;
  // Destructors are noexcept by default; an exception escaping here would end the program.
  try {
    rollback();
  } catch (const database_error&) {
    // Closing the connection rolls back whatever is still open.
  }
}

void sqlite3_transaction::begin() {
  m_con.executenonquery("begin");
  m_open = true;
}

void sqlite3_transaction::begin_immediate() {
  m_con.executenonquery("begin immediate");
  m_open = true;
}

void sqlite3_transaction::begin_exclusive() {
  m_con.executenonquery("begin exclusive");
  m_open = true;
}

void sqlite3_transaction::commit() {
  m_con.executenonquery("commit");
  m_open = false;
}

void sqlite3_transaction::rollback() {
  m_con.executenonquery("rollback");
  m_open = false;
}

}  // namespace sqlite3x
