/*
 * Compares two schemas read by the same routine: one from the creation script, run in an in-memory
 * database on first use and then kept, and one from the given file, read afresh on each call.
 * Names are compared in folded form but reported as the script spells them. The comparison goes in
 * the script's order and stops at the first gap, so an answer names one missing thing even when
 * several are missing. SQLite failures become exceptions, so "" comes only from a comparison that
 * ran to its end.
 */
#include "cplane/ConfigSchema.h"

#include <sqlite3.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace veltor::cplane {
namespace {

// sqlite3_open_v2 can hand back a handle even when it fails, so callers wrap the handle before
// they test the result code.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

// SQLite compares table and column names without regard to ASCII case.
std::string Folded(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

struct Table {
  std::string name;                  // as the script spells it
  std::vector<std::string> columns;  // in order, as spelt
};
using Schema = std::vector<Table>;  // in the order of creation

// sqlite3_errmsg describes the latest call on the handle, so the text has to be built before
// another call is made on it.
std::string Error(sqlite3* db, const std::string& what) { return what + ": " + sqlite3_errmsg(db); }

Schema ReadSchema(sqlite3* db, const std::string& what) {
  Schema schema;
  sqlite3_stmt* raw = nullptr;
  const char* tables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid";
  if (sqlite3_prepare_v2(db, tables, -1, &raw, nullptr) != SQLITE_OK) throw std::runtime_error(Error(db, what));
  // From here `list` owns the first statement, which leaves `raw` free to receive the second one
  // below.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> list(raw, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
    Table table;
    // The column text is valid only until the next step, hence the copy into a std::string.
    table.name = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0));
    schema.push_back(std::move(table));
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(Error(db, what));
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(Error(db, what));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> columns(raw, sqlite3_finalize);
  for (Table& table : schema) {
    // A statement that has been stepped must be reset before it is bound again; without this the
    // second table's bind would be refused.
    sqlite3_reset(columns.get());
    sqlite3_bind_text(columns.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW)
      table.columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0)));
    if (rc != SQLITE_DONE) throw std::runtime_error(Error(db, what));
  }
  return schema;
}

// The script run on an empty database in memory, once; lines beginning with '#' are dropped as the
// configuration agent drops them.
const Schema& Expected() {
  // The initialisation of a local static is thread-safe, and one that throws is tried again on the
  // next call.
  static const Schema schema = [] {
    std::istringstream in(ConfigCreationScript());
    std::string sql, line;
    while (std::getline(in, line))
      if (line.empty() || line[0] != '#') sql += line + "\n";
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open a database in memory");
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error("the configuration creation script fails: " + text);
    }
    return ReadSchema(db.get(), "configuration creation script");
  }();
  return schema;
}

}  // namespace

std::string ConfigSchemaMismatch(const std::string& dbFile) {
  // Fetched first, so a broken script is reported before the file is opened.
  const Schema& expected = Expected();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dbFile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK)
    throw std::runtime_error(dbFile + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  std::map<std::string, std::set<std::string>> found;  // folded names
  for (const Table& table : ReadSchema(db.get(), dbFile)) {
    std::set<std::string>& columns = found[Folded(table.name)];
    for (const std::string& column : table.columns) columns.insert(Folded(column));
  }
  for (const Table& table : expected) {
    const auto it = found.find(Folded(table.name));
    if (it == found.end()) return "no table " + table.name;
    for (const std::string& column : table.columns)
      if (!it->second.contains(Folded(column))) return "table " + table.name + " has no column " + column;
  }
  return "";
}

}  // namespace veltor::cplane
