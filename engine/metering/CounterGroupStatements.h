#pragma once
// The statements of the counter groups' Init, each prepared at its first use and run again, with new
// bindings, for every group of one load: a preparation parses its text against the schema, which costs
// more than most of the runs. Belongs to the connection's thread and must not outlive the connection.

#include <memory>
#include <string>

#include "common/sqlite3x.h"

class CCounterGroupStatements {
 public:
  enum Slot { kMeterCount, kVars, kItemTCAs, kCrossKeys, kCards, kCardName, kParents, kSlotCount = kParents + 5 };

  explicit CCounterGroupStatements(sqlite3x::sqlite3_connection& db) : m_db(db) {}
  CCounterGroupStatements(const CCounterGroupStatements&) = delete;
  CCounterGroupStatements& operator=(const CCounterGroupStatements&) = delete;

  sqlite3x::sqlite3_connection& Connection() const { return m_db; }
  // The statement of `slot`, whose text is always `sql`. A preparation that throws is tried again at the
  // next use, as when every group prepared its own.
  sqlite3x::sqlite3_command& Get(int slot, const std::string& sql) {
    std::unique_ptr<sqlite3x::sqlite3_command>& command = m_commands[slot];
    if (!command) command = std::make_unique<sqlite3x::sqlite3_command>(m_db, sql);
    return *command;
  }

 private:
  sqlite3x::sqlite3_connection& m_db;
  std::unique_ptr<sqlite3x::sqlite3_command> m_commands[kSlotCount];
};
