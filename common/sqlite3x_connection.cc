/*
 * Owns a SQLite database handle, runs one-shot SQL on it and builds "create table" statements.
 * Opening closes any current handle, asks SQLite for a new one, gives back the failed handle on
 * error and otherwise passes through AfterOpen to the on_open hook. The execute forms check that
 * the database is open and hand the text to a temporary sqlite3_command, whose destruction
 * finalizes the statement. The executecallback forms bypass commands and report result codes.
 * table_generator checks the name when constructed, collects column definitions and sends the
 * finished statement in create().
 */
#include "common/sqlite3x_connection.h"

#include <cctype>

#include "common/sqlite3x_command.h"

namespace sqlite3x {

namespace {

// Characters that end the path part of a file: URI, or start an escape, in SQLite's URI parser.
std::string UriPath(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  // A path starting with "//" would otherwise be read as an authority.
  if (path.compare(0, 2, "//") == 0) out = "//";
  // '%' has to be escaped as well, or a name that already holds "%3F" would be decoded to "?". For
  // example "a?b#1%.db" becomes "a%3Fb%231%25.db".
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

sqlite3_connection::sqlite3_connection() = default;

sqlite3_connection::sqlite3_connection(const std::string& path) : m_name(path) { open(path.c_str()); }

sqlite3_connection::sqlite3_connection(const std::string& path, int flags) : m_name(path) { open(path, flags); }

sqlite3_connection::sqlite3_connection(const std::u16string& path) { open(path); }

sqlite3_connection::~sqlite3_connection() {
  try {
    close();
  } catch (const database_error&) {
    // A destructor must not throw; the handle is gone either way.
  }
}

// During a constructor of this class the derived part does not exist yet, so the base on_open runs
// there. A derived class that relies on its own override has to be default-constructed first and
// opened afterwards.
void sqlite3_connection::AfterOpen() {
  try {
    on_open();
  } catch (...) {
    close();
    throw;
  }
}

void sqlite3_connection::open(const char* path) {
  // If close() throws, the open stops here with the old handle and the old name still in place.
  close();
  m_name = path != nullptr ? path : "";
  if (sqlite3_open(path, &m_db) != SQLITE_OK) {
    sqlite3_close(m_db);  // SQLite hands back a handle even on failure
    m_db = nullptr;
    throw database_error("unable to open database %s", path != nullptr ? path : "<null>");
  }
  AfterOpen();
}

void sqlite3_connection::open(const std::string& path) { open(path.c_str()); }

void sqlite3_connection::open(const char* path, int flags) {
  close();
  m_name = path != nullptr ? path : "";
  if (sqlite3_open_v2(path, &m_db, flags, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before sqlite3_close frees it. The handle
    // is null only when SQLite could not allocate one.
    const std::string reason = m_db != nullptr ? sqlite3_errmsg(m_db) : "unknown error";
    sqlite3_close(m_db);
    m_db = nullptr;
    throw database_error("unable to open database %s: %s", path != nullptr ? path : "<null>", reason.c_str());
  }
  AfterOpen();
}

void sqlite3_connection::open(const std::string& path, int flags) { open(path.c_str(), flags); }

void sqlite3_connection::open(const std::u16string& path) {
  // Closing first, like every other form, so that a second open cannot leak the first handle.
  close();
  if (sqlite3_open16(path.c_str(), &m_db) != SQLITE_OK) {
    sqlite3_close(m_db);
    m_db = nullptr;
    throw database_error("unable to open database");
  }
  AfterOpen();
}

void sqlite3_connection::open_readonly(const std::string& path) {
  // immutable=1 makes SQLite skip locking and change detection, so the file must not be modified
  // by anyone while it is open. SQLITE_OPEN_URI is what makes SQLite parse the "file:" form and
  // its query part.
  open("file:" + UriPath(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  // open() has stored the whole URI as the name, so the plain path can be put in only after it
  // returns.
  m_name = path;
}

void sqlite3_connection::close() {
  if (m_db == nullptr) return;
  // sqlite3_close answers SQLITE_BUSY while a statement is still unfinalized. m_db is kept in that
  // case, so the connection goes on working and close() can be called again once the commands are
  // gone.
  if (sqlite3_close(m_db) != SQLITE_OK) throw database_error(*this);
  m_db = nullptr;
}

// SQLite keeps only the text of the latest call on the handle, so read it before making another
// one.
std::string sqlite3_connection::errormsg() const { return m_db != nullptr ? sqlite3_errmsg(m_db) : ""; }

void sqlite3_connection::RequireOpen() const {
  if (m_db == nullptr) throw database_error("database is not open");
}

long long sqlite3_connection::insertid() {
  RequireOpen();
  // The value is 0 as long as this connection has inserted no row.
  return sqlite3_last_insert_rowid(m_db);
}

long long sqlite3_connection::changed_rows() {
  RequireOpen();
  // Counts the rows of the latest completed INSERT, UPDATE or DELETE; a SELECT in between leaves
  // the number as it was.
  return sqlite3_changes(m_db);
}

void sqlite3_connection::setbusytimeout(int ms) {
  RequireOpen();
  // A value of zero or less turns waiting off again.
  if (sqlite3_busy_timeout(m_db, ms) != SQLITE_OK) throw database_error(*this);
}

// The const char* forms build a std::string first, so a null text fails as the standard library says.
void sqlite3_connection::executenonquery(const char* sql) { executenonquery(std::string(sql)); }
void sqlite3_connection::executenonquery(const std::string& sql) {
  RequireOpen();
  // The temporary command lives until the end of the statement, so the SQL is finalized before the
  // function returns and cannot hold up a later close(). Only the first statement of the text
  // runs; executecallback runs them all.
  sqlite3_command(*this, sql).executenonquery();
}
void sqlite3_connection::executenonquery(const std::u16string& sql) {
  RequireOpen();
  sqlite3_command(*this, sql).executenonquery();
}

int sqlite3_connection::executeint(const char* sql) { return executeint(std::string(sql)); }
int sqlite3_connection::executeint(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeint();
}
int sqlite3_connection::executeint(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeint();
}

long long sqlite3_connection::executeint64(const char* sql) { return executeint64(std::string(sql)); }
long long sqlite3_connection::executeint64(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeint64();
}
long long sqlite3_connection::executeint64(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeint64();
}

double sqlite3_connection::executedouble(const char* sql) { return executedouble(std::string(sql)); }
double sqlite3_connection::executedouble(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executedouble();
}
double sqlite3_connection::executedouble(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executedouble();
}

std::string sqlite3_connection::executestring(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executestring();
}
std::string sqlite3_connection::executestring(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executestring();
}

std::u16string sqlite3_connection::executestring16(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executestring16();
}
std::u16string sqlite3_connection::executestring16(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executestring16();
}

std::string sqlite3_connection::executeblob(const std::string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeblob();
}
std::string sqlite3_connection::executeblob(const std::u16string& sql) {
  RequireOpen();
  return sqlite3_command(*this, sql).executeblob();
}

int sqlite3_connection::executecallback(const std::string& sql, int (*callback)(void*, int, char**, char**),
                                        void* context, std::string& error) {
  if (m_db == nullptr) {  // sqlite3_exec on a null handle is undefined behaviour
    error = "database is not open";
    return SQLITE_MISUSE;
  }
  char* text = nullptr;
  // A callback that returns non-zero stops the run, and rc is then SQLITE_ABORT.
  const int rc = sqlite3_exec(m_db, sql.c_str(), callback, context, &text);
  // SQLite allocates the text only on an error, and the caller must free it with sqlite3_free.
  // After a success `error` keeps whatever it held before.
  if (text != nullptr) {
    error = text;
    sqlite3_free(text);
  }
  return rc;
}

int sqlite3_connection::executecallback(const std::string& sql, int (*callback)(void*, int, char**, char**),
                                        void* context) {
  std::string ignored;
  return executecallback(sql, callback, context, ignored);
}

// ---- table_generator

struct table_generator::Impl {
  // Borrowed, not owned: the connection has to outlive the generator's last create().
  sqlite3_connection* con;
  std::string name;
  std::vector<std::string> columns;
};

namespace {

// A plain identifier that is no keyword goes in as it stands; anything else is quoted with inner quotes
// doubled, which SQLite reads back as the very same name.
std::string TableName(const std::string& name) {
  // The cast matters because isalpha and isalnum are undefined for negative char values, which
  // bytes of non-ASCII text can be.
  bool plain = !name.empty() && (isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) plain = plain && (isalnum(static_cast<unsigned char>(c)) || c == '_');
  // sqlite3_keyword_check returns non-zero for a keyword, so my_table passes unchanged while order
  // falls through and becomes "order" in quotes.
  if (plain && sqlite3_keyword_check(name.data(), static_cast<int>(name.size())) == 0) return name;
  std::string quoted = "\"";
  for (char c : name) {
    // A quote inside the name is written twice: a"b turns into "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

table_generator::table_generator(sqlite3_connection& con, const std::string& name)
    : m_impl(std::make_unique<Impl>(Impl{&con, name, {}})) {
  // Equality under SQLite's own identifier rule (ASCII case folded); LIKE would let "_" and "%" in a name
  // match other tables.
  sqlite3_command count(con, "select count(*) from sqlite_master where type='table' and name=?1 collate nocase;");
  // Binding keeps the name out of the SQL text, so a quote in it is compared as an ordinary
  // character.
  count.bind(1, name);
  if (count.executeint() != 0) throw database_error("table_generator() db table '%s' already exists.", name.c_str());
}

table_generator::~table_generator() = default;

table_generator& table_generator::operator()(const std::string& column) {
  // The definition is kept verbatim and, unlike the table name, never quoted, so it must be fixed
  // text and not outside input.
  m_impl->columns.push_back(column);
  return *this;
}

// With the name t and the definitions "a integer" and "b text" the statement is: create table t(a
// integer,b text);. The columns are kept afterwards, so a second call sends the same text, which
// SQLite rejects while the table exists.
void table_generator::create() {
  if (m_impl->columns.empty())
    throw database_error(
        "table_generator::operator(): cannot create a table with no fields. Try using operator()(string) to add "
        "fields.");
  std::string sql = "create table " + TableName(m_impl->name) + "(";
  for (size_t i = 0; i < m_impl->columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += m_impl->columns[i];
  }
  sql += ");";
  m_impl->con->executenonquery(sql);
}

}  // namespace sqlite3x
