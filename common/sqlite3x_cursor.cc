/*
 * Walks the rows of a command's statement and converts column values. A cursor holds only a
 * pointer to the command; the position lives in the SQLite statement, and the command's m_refs
 * tells when the last cursor has gone and the statement can be reset. Call step() first and read
 * columns only after it has returned true. The command must outlive its cursors, since even
 * closing one writes to its counter.
 */
#include "common/sqlite3x_cursor.h"

#include "common/sqlite3x_command.h"

namespace sqlite3x {

sqlite3_cursor::sqlite3_cursor(sqlite3_command* cmd) : m_cmd(cmd) {
  if (m_cmd != nullptr) ++m_cmd->m_refs;
}

sqlite3_cursor::sqlite3_cursor(const sqlite3_cursor& other) : m_cmd(other.m_cmd) {
  if (m_cmd != nullptr) ++m_cmd->m_refs;
}

sqlite3_cursor& sqlite3_cursor::operator=(const sqlite3_cursor& other) {
  // Without this test close() would clear m_cmd before it is copied, and the cursor would end up
  // closed.
  if (this == &other) return *this;
  // If both cursors share a command, the other one still holds its count, so this close does not
  // reset the statement under it.
  close();
  m_cmd = other.m_cmd;
  if (m_cmd != nullptr) ++m_cmd->m_refs;
  return *this;
}

sqlite3_cursor::~sqlite3_cursor() { close(); }

void sqlite3_cursor::close() {
  if (m_cmd == nullptr) return;
  // With two cursors open the first close takes the count from 2 to 1 and leaves the row alone;
  // the second reaches 0 and resets. m_stmt is null if the command was finalized in the meantime.
  if (--m_cmd->m_refs == 0 && m_cmd->m_stmt != nullptr) sqlite3_reset(m_cmd->m_stmt);
  m_cmd = nullptr;
}

bool sqlite3_cursor::step() {
  if (m_cmd == nullptr) throw database_error("sqlite3_cursor::step(): reader is closed");
  switch (sqlite3_step(m_cmd->m_stmt)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      throw database_error(m_cmd->m_con);
  }
}

void sqlite3_cursor::reset() {
  if (m_cmd == nullptr) throw database_error("sqlite3_cursor::reset(): reader is closed");
  // This rewinds every copy of the cursor, as they share the statement.
  if (!m_cmd->reset()) throw database_error("sqlite3_cursor::reset() db error: %s", m_cmd->m_con.errormsg().c_str());
}

int sqlite3_cursor::colcount() {
  if (m_cmd == nullptr) throw database_error("sqlite3_cursor::colcount(): reader is closed");
  return m_cmd->colcount();
}

void sqlite3_cursor::CheckColumn(const char* tag, int index) const {
  if (m_cmd == nullptr) throw database_error("sqlite3_cursor::%s(%d): reader is closed", tag, index);
  // SQLite leaves the result of a bad column index undefined, hence the check before each read.
  // With 3 columns, 0 to 2 pass.
  if (index < 0 || index >= m_cmd->m_columns)
    throw database_error("sqlite3_cursor::%s(%d): index out of range", tag, index);
}

bool sqlite3_cursor::isnull(int index) {
  CheckColumn("isnull", index);
  // Ask before calling a getter: after a type conversion SQLite no longer defines the reported
  // type.
  return sqlite3_column_type(m_cmd->m_stmt, index) == SQLITE_NULL;
}

int sqlite3_cursor::getint(int index) {
  CheckColumn("getint", index);
  // SQLite converts as needed: NULL gives 0, and a larger integer keeps its low 32 bits, so
  // 4294967297 reads as 1.
  return sqlite3_column_int(m_cmd->m_stmt, index);
}

long long sqlite3_cursor::getint64(int index) {
  CheckColumn("getint64", index);
  return sqlite3_column_int64(m_cmd->m_stmt, index);
}

double sqlite3_cursor::getdouble(int index) {
  CheckColumn("getdouble", index);
  return sqlite3_column_double(m_cmd->m_stmt, index);
}

std::string sqlite3_cursor::getstring(int index) {
  CheckColumn("string", index);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_cmd->m_stmt, index));
  if (text == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size. Using it keeps embedded zero bytes.
  return std::string(text, sqlite3_column_bytes(m_cmd->m_stmt, index));
}

const char* sqlite3_cursor::getstring(int index, int& size) {
  CheckColumn("string", index);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_cmd->m_stmt, index));
  size = sqlite3_column_bytes(m_cmd->m_stmt, index);
  // For NULL the pointer is null and size is 0, which sets it apart from an empty text.
  return text;
}

std::u16string sqlite3_cursor::getstring16(int index) {
  CheckColumn("wstring", index);
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(m_cmd->m_stmt, index));
  if (text == nullptr) return {};
  // The size comes in bytes, so 6 bytes make 3 units.
  return std::u16string(text, sqlite3_column_bytes16(m_cmd->m_stmt, index) / 2);
}

std::string sqlite3_cursor::getblob(int index) {
  CheckColumn("string", index);
  const auto* data = static_cast<const char*>(sqlite3_column_blob(m_cmd->m_stmt, index));
  // SQLite returns a null pointer for a zero-length blob too, so only isnull() can tell it from
  // NULL.
  if (data == nullptr) return {};
  return std::string(data, sqlite3_column_bytes(m_cmd->m_stmt, index));
}

const void* sqlite3_cursor::getblob(int index, int& size) {
  CheckColumn("string", index);
  const void* data = sqlite3_column_blob(m_cmd->m_stmt, index);
  size = sqlite3_column_bytes(m_cmd->m_stmt, index);
  return data;
}

std::string sqlite3_cursor::getcolname(int index) {
  CheckColumn("string", index);
  const char* name = sqlite3_column_name(m_cmd->m_stmt, index);
  // The name is null only if SQLite ran out of memory; building a string from null would be
  // undefined.
  return name != nullptr ? name : "";
}

std::u16string sqlite3_cursor::getcolname16(int index) {
  CheckColumn("wstring", index);
  const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(m_cmd->m_stmt, index));
  return name != nullptr ? name : u"";
}

}  // namespace sqlite3x
