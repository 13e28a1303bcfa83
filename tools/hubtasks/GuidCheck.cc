/*
 * Reads counter-group GUIDs from a SQLite database and feeds them to the active-GUID table in list
 * order, looking up the earlier ones again after each addition. ReadGuids fills two lists that
 * share an index, and CheckGuidList keeps them in step as it removes offenders. With the fix
 * option and a database named, each offender is also handed to DisableGuid, which opens a
 * connection of its own for the update.
 */
#include "tools/hubtasks/GuidCheck.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "common/DBUtils.h"
#include "common/KeyTexts.h"
#include "common/TextUtils.h"
#include "common/sqlite3x.h"
#include "engine/metering/ActiveGuidTable.h"

namespace veltor::hubtasks {

namespace {

constexpr int kBusyMs = 15000;

bool RegistryForm(const std::string& t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // Counting the opening brace as index 0, dashes at 9, 14, 19 and 24 leave digit groups of 8,
    // 4, 4, 4 and 12.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// A counter group's name as the reports echo it: the database's bytes, escaped.
std::string NameAt(const GuidList& list, size_t i) {
  return i < list.names.size() ? MiscUtils::PrintableText(list.names[i]) : "";
}

GuidList ReadGuidRows(const std::string& database, const std::string& sql);

// The cell that ended a lookup of `g`: the first that is not a tie, or column 5's.
uint16_t EndingCell(const CActiveGuidTable& table, const GUID& g) {
  const auto* words = reinterpret_cast<const uint16_t*>(&g);
  uint16_t cell = 0;
  for (int c = 0; c < CActiveGuidTable::kColumns; ++c) {
    // The mask keeps the low bits of word c as the index in column c; it equals a remainder only
    // while kCapacity is a power of two.
    cell = table.Cell(c, words[c] & (CActiveGuidTable::kCapacity - 1));
    if (cell != CActiveGuidTable::kTie) break;
  }
  return cell;
}

void DisableGuid(const std::string& database, const std::string& guid) {
  try {
    sqlite3x::sqlite3_connection con(database);
    con.setbusytimeout(kBusyMs);
    sqlite3x::sqlite3_command cmd(con, "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS='Inactive' WHERE CounterGUID = ?");
    cmd.bind(1, guid);
    cmd.executenonquery();
  } catch (const std::exception& e) {
    fprintf(stderr, "SQL Error: Disabling guid %s: %s\n", guid.c_str(),
            MiscUtils::PrintableText(DBUtils::DatabaseErrorText(database, e.what())).c_str());
  }
}

}  // namespace

GuidList ReadGuids(const std::string& database, const std::string& sql) {
  try {
    return ReadGuidRows(database, sql);
  } catch (const sqlite3x::database_error& e) {
    throw std::runtime_error(DBUtils::DatabaseErrorText(database, e.what()));
  }
}

namespace {

GuidList ReadGuidRows(const std::string& database, const std::string& sql) {
  GuidList list;
  std::set<std::string> distinct;
  sqlite3x::sqlite3_connection con;
  con.open_readonly(database);
  // Set before the statement is prepared, since preparing reads the schema and can itself meet a
  // lock.
  con.setbusytimeout(kBusyMs);
  sqlite3x::sqlite3_command cmd(con, sql);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  while (cur.step()) {
    const std::string text = cur.getstring(0);
    if (!RegistryForm(text))
      throw std::runtime_error("COUNTERGUID not in registry form: " + MiscUtils::PrintableText(text));
    GUID g;
    ParseGUIDStringOrThrow(text, g);
    // Duplicates count once towards the limit, but each row still goes into the list.
    distinct.insert(GUIDToString(g));
    // The engine's table refuses what it cannot hold: a check past it would report nothing true.
    if (distinct.size() > CActiveGuidTable::kCapacity)
      throw std::runtime_error("more than " + std::to_string(CActiveGuidTable::kCapacity) +
                               " distinct counter-group GUIDs: the active-GUID table cannot hold them");
    list.guids.push_back(g);
    list.names.push_back(cur.getstring(1));
  }
  return list;
}

}  // namespace

bool CheckGuidList(GuidList& list, const GuidCheckOptions& options) {
  bool clean = true;
  CActiveGuidTable table;
  for (size_t n = 0; n < list.guids.size();) {
    if (!options.quiet)
      printf("%zu adding guid %s %s\n", n, GUIDToString(list.guids[n]).c_str(), NameAt(list, n).c_str());
    table.Rebuild(std::vector<GUID>(list.guids.begin(), list.guids.begin() + static_cast<long>(n) + 1));
    bool clash = false;
    // With n at 0 there is nothing earlier to lose, so the first GUID is always kept.
    for (size_t j = 0; j < n; ++j) {
      if (table.Lookup(list.guids[j]) >= 0) continue;
      const std::string offender = GUIDToString(list.guids[n]), lost = GUIDToString(list.guids[j]);
      fprintf(stderr, "*** GUID CLASH DETECTED *** \n");
      fprintf(stderr, "OFFENDING GUID %s %s\n", offender.c_str(), NameAt(list, n).c_str());
      fprintf(stderr, "Details \n");
      fprintf(stderr, " Position imax=%zu, j=%zu\n", n, j);
      fprintf(stderr, " Error adding GUID %s %s\n", lost.c_str(), NameAt(list, j).c_str());
      fprintf(stderr, " Invalid block %u %s\n", static_cast<unsigned>(EndingCell(table, list.guids[j])), lost.c_str());
      if (options.fix && !options.database.empty()) {
        DisableGuid(options.database, offender);
        printf("Disabled %s in config \n", NameAt(list, n).c_str());
      }
      // The next GUID moves into position n, so n must not advance: if B hides A in the list A, B,
      // C, then B goes and C is tried at index 1 beside A.
      list.guids.erase(list.guids.begin() + static_cast<long>(n));
      if (n < list.names.size()) list.names.erase(list.names.begin() + static_cast<long>(n));
      clash = true;
      clean = false;
      // After the erase, n refers to a GUID the table was not built with, so this scan cannot go
      // on.
      break;
    }
    if (!clash) ++n;
  }
  fflush(stdout);
  return clean;
}

}  // namespace veltor::hubtasks
