// The query base's view of counter-group derivation, crosskey parts, label resolvers and meter types, read
// from the configuration database on every call so that a configuration change is seen by the next lookup.

#include <sqlite3.h>

#include <set>
#include <stdexcept>

#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/vrpd/QueryBase.h"

namespace {

constexpr const char* kDerivationTables[] = {"VELTOR_COUNTER_GROUP_FILTERS", "VELTOR_COUNTER_GROUP_KEYSETS",
                                             "VELTOR_COUNTER_GROUP_STATVALS", "VELTOR_COUNTER_GROUP_RULESETS"};

// The query daemon only reads the configuration; a missing database must not be created.
void OpenConfig(sqlite3x::sqlite3_connection& con, const std::string& path) { con.open(path, SQLITE_OPEN_READONLY); }

// The first column of the first row of `sql` with the group bound, empty for no row or NULL.
std::string FirstText(sqlite3x::sqlite3_connection& con, const std::string& sql, const std::string& group) {
  sqlite3x::sqlite3_command cmd(con, sql);
  cmd.bind(1, group);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  return cursor.step() ? cursor.getstring(0) : std::string();
}

}  // namespace

std::string CQueryBase::ParentCounterGUID(const std::string& group) const {
  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  for (const char* table : kDerivationTables) {
    try {
      std::string parent =
          FirstText(con, std::string("SELECT ParentCounterGUID FROM ") + table + " WHERE CounterGUID = ?;", group);
      if (!parent.empty()) return parent;
    } catch (const std::exception&) {
      // A configuration without this kind of derived group lacks the table: try the next kind.
    }
  }
  return group;
}

SCrosskeyParents CQueryBase::CrosskeyParents(const std::string& group) const {
  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  try {
    sqlite3x::sqlite3_command cmd(con,
                                  "SELECT CounterGUID, ParentCounterGUID, CrosskeyCounterGUID, "
                                  "CrosskeyThirdCounterGUID FROM VELTOR_COUNTER_GROUP_CROSSKEYS "
                                  "WHERE CounterGUID = ?;");
    cmd.bind(1, group);
    sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
    if (!cursor.step()) return {};
    SCrosskeyParents parents;
    parents.parent = cursor.getstring(1);
    parents.crosskey = cursor.getstring(2);
    parents.third = cursor.getstring(3);
    return parents;
  } catch (const std::exception&) {
    return {};  // no crosskey table: no crosskey group
  }
}

bool CQueryBase::IsCrosskeyGroup(const std::string& group) const { return !CrosskeyParents(group).parent.empty(); }

std::string CQueryBase::RootCounterGUID(const std::string& group) const {
  // A crosskey group's root is its part-1 group's root, which may be a crosskey group again: a loop there
  // would never end, so it is refused.
  std::string start = group;
  std::set<std::string> seen;
  for (std::string parent; !(parent = CrosskeyParents(start).parent).empty();) {
    if (!seen.insert(start).second) {
      VELTLOG(ERROR) << "[QB_ROOTGUID] crosskey group " << group << " is, through its parents, its own ancestor ("
                     << start << ")";
      throw std::runtime_error("crosskey group " + group + " is its own ancestor");
    }
    start = parent;
  }
  std::string current = start;
  for (int lookup = 0; lookup < 3; ++lookup) {
    std::string parent = ParentCounterGUID(current);
    if (parent == current) return current;
    current = std::move(parent);
  }
  return start;
}

std::string CQueryBase::ResolverCounterGUID(const std::string& group) const {
  std::string root = RootCounterGUID(group);
  if (root != group) return root;
  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  try {
    std::string resolver =
        FirstText(con, "SELECT ResolverCounterGUID FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID = ?;", group);
    if (!resolver.empty()) return resolver;
  } catch (const std::exception&) {
    // no resolver table: the group resolves its own labels
  }
  return group;
}

std::vector<int32_t> CQueryBase::CounterVarTypes(const std::string& group) const {
  sqlite3x::sqlite3_connection con;
  OpenConfig(con, csConfigDB);
  sqlite3x::sqlite3_command cmd(con,
                                "SELECT VarType FROM VELTOR_CTL_COUNTERVARS WHERE ItemGUID = ? ORDER BY SubItem ASC;");
  cmd.bind(1, group);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  std::vector<int32_t> types;
  while (cursor.step()) types.push_back(cursor.getint(0));
  return types;
}
