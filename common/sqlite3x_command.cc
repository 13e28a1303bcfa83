/*
 * Compiles one SQL statement, binds its parameters and runs it. Execution goes through an
 * sqlite3_cursor, whose release resets the statement so that it can be bound and run again. m_refs
 * counts the live cursors and is changed by sqlite3_cursor alone; m_columns, set when a statement
 * compiles, is the limit the cursor checks column indexes against. Failures in preparing, binding
 * and stepping surface as database_error.
 */
#include "common/sqlite3x_command.h"

namespace sqlite3x {

sqlite3_command::sqlite3_command(sqlite3_connection& con) : m_con(con) {}

sqlite3_command::sqlite3_command(sqlite3_connection& con, const char* sql, unsigned long len) : m_con(con) {
  prepare(sql, static_cast<int>(len));
}

sqlite3_command::sqlite3_command(sqlite3_connection& con, const std::string& sql) : m_con(con) { prepare(sql); }

sqlite3_command::sqlite3_command(sqlite3_connection& con, const std::u16string& sql) : m_con(con) {
  if (con.db() == nullptr) throw database_error("database is not open");
  const char16_t* tail = nullptr;
  // SQLite wants the length in bytes, not in UTF-16 units: "abc" has size 3 and is passed as 6.
  if (sqlite3_prepare16_v2(con.db(), sql.data(), static_cast<int>(sql.size() * 2), &m_stmt,
                           reinterpret_cast<const void**>(&tail)) != SQLITE_OK)
    throw database_error(con);
  m_columns = sqlite3_column_count(m_stmt);
}

sqlite3_command::~sqlite3_command() {
  try {
    finalize();
  } catch (const database_error&) {
    // sqlite3_finalize releases the statement even when it reports the last step's error.
  }
}

void sqlite3_command::prepare(const char* sql, int len) {
  // The old statement goes first; overwriting m_stmt would leak it, and an unfinalized statement
  // keeps sqlite3_close from succeeding.
  finalize();
  if (m_con.db() == nullptr) throw database_error("database is not open");
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(m_con.db(), sql, len, &m_stmt, &tail) != SQLITE_OK) {
    m_stmt = nullptr;
    throw database_error("sqlite3_command::prepare([%s]) failed. Reason=[%s]", sql, m_con.errormsg().c_str());
  }
  m_columns = sqlite3_column_count(m_stmt);
}

void sqlite3_command::prepare(const std::string& sql) { prepare(sql.c_str(), static_cast<int>(sql.size())); }

void sqlite3_command::finalize() {
  if (m_stmt == nullptr) return;
  const int rc = sqlite3_finalize(m_stmt);
  m_stmt = nullptr;  // released whatever the result says
  if (rc != SQLITE_OK) throw database_error(m_con);
}

// SQLite refuses to bind with SQLITE_MISUSE while a statement is between its first row and its
// reset, so an open cursor must be closed before new values are bound.
void sqlite3_command::Check(int rc) {
  if (rc != SQLITE_OK) throw database_error(m_con);
}

void sqlite3_command::bind(int index) { Check(sqlite3_bind_null(m_stmt, index)); }
void sqlite3_command::bind(int index, int value) { Check(sqlite3_bind_int(m_stmt, index, value)); }
void sqlite3_command::bind(int index, long long value) { Check(sqlite3_bind_int64(m_stmt, index, value)); }
void sqlite3_command::bind(int index, double value) { Check(sqlite3_bind_double(m_stmt, index, value)); }
void sqlite3_command::bind(int index, const char* text, int len) {
  Check(sqlite3_bind_text(m_stmt, index, text, len, SQLITE_TRANSIENT));
}
void sqlite3_command::bind(int index, const char16_t* text, int bytes) {
  Check(sqlite3_bind_text16(m_stmt, index, text, bytes, SQLITE_TRANSIENT));
}
void sqlite3_command::bind(int index, const void* data, int len) {
  Check(sqlite3_bind_blob(m_stmt, index, data, len, SQLITE_TRANSIENT));
}
void sqlite3_command::bind(int index, const std::string& text) {
  // data() of a std::string is not null even when empty, so an empty text is stored as '' and not
  // as NULL.
  Check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}
void sqlite3_command::bind_nocopy(int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the caller's pointer and read through it during the step.
  Check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
}
void sqlite3_command::bind(int index, const std::u16string& text) {
  Check(sqlite3_bind_text16(m_stmt, index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT));
}

sqlite3_cursor sqlite3_command::executecursor() { return sqlite3_cursor(this); }

void sqlite3_command::executenonquery() {
  // The cursor's destructor resets the statement on both ways out, after a normal step and when
  // step() throws.
  sqlite3_cursor cursor(this);
  cursor.step();
}

namespace {

// Opens a cursor positioned on the first row, or throws "nothing to read".
sqlite3_cursor FirstRow(sqlite3_command* cmd) {
  sqlite3_cursor cursor(cmd);
  if (!cursor.step()) throw database_error("nothing to read");
  // The returned cursor keeps m_refs above zero, so the row is still current while the caller
  // reads column 0. The reset comes when that temporary dies at the end of the caller's
  // expression.
  return cursor;
}

}  // namespace

int sqlite3_command::executeint() { return FirstRow(this).getint(0); }
long long sqlite3_command::executeint64() { return FirstRow(this).getint64(0); }
double sqlite3_command::executedouble() { return FirstRow(this).getdouble(0); }
std::string sqlite3_command::executestring() { return FirstRow(this).getstring(0); }
std::u16string sqlite3_command::executestring16() { return FirstRow(this).getstring16(0); }
std::string sqlite3_command::executeblob() { return FirstRow(this).getblob(0); }

const char* sqlite3_command::executestring(int& size) {
  // The copy is needed because the cursor inside executestring() has already reset the statement,
  // which ends the life of SQLite's own buffer.
  m_value = executestring();
  size = static_cast<int>(m_value.size());
  return m_value.c_str();
}

const void* sqlite3_command::executeblob(int& size) {
  m_value = executeblob();
  size = static_cast<int>(m_value.size());
  return m_value.data();
}

int sqlite3_command::colcount() {
  if (m_stmt == nullptr) throw database_error("sqlite3_command::colcount(): statement has not been prepared");
  return sqlite3_column_count(m_stmt);
}

// sqlite3_reset repeats the error of the last step, so false reports that earlier failure; the
// statement is rewound all the same.
bool sqlite3_command::reset() { return m_stmt == nullptr || sqlite3_reset(m_stmt) == SQLITE_OK; }

}  // namespace sqlite3x
