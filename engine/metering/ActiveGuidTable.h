#pragma once
// Up to 1024 GUIDs (the active counter and session groups, or a plug-in context's protocols), each with a
// slot number 0..1023 and a record kind, reached through six columns of 1024 16-bit cells indexed by the low
// 10 bits of the GUID's 16-bit words 0 to 5: a cell holds a slot, kVacant, or kTie (several GUIDs share it:
// look in the next column). A lookup compares the GUID it reaches with the stored one, so that a GUID that
// merely shares cells with an active one is not taken for it. Filled during set-up by its owner's thread;
// read-only afterwards, by any number of threads without locks.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "engine/messaging/PMSRecords.h"

namespace sqlite3x {
class sqlite3_connection;
}  // namespace sqlite3x

class CActiveGuidTable {
 public:
  static constexpr int kCapacity = 1024;
  static constexpr int kColumns = 6;
  static constexpr uint16_t kVacant = 0xF000;
  static constexpr uint16_t kTie = 0xE000;
  static constexpr uint32_t kCounterKind = PM_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;
  static constexpr uint32_t kSessionKind = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;

  CActiveGuidTable() { Clear(); }

  // Empties the table and loads it with LoadFromDatabase: from "ZYDASurgeConfig/App/ConfigDB" of `text` when
  // the text contains ".xml" (a missing key throws the reader's error), else from `text` as the path.
  void LoadFromConfig(const std::string& text);
  // Empties the table, then adds the active counter groups (kCounterKind) and the active session groups
  // (kSessionKind) of the configuration database, each list in byte order, and resolves the ties. A database
  // that cannot be opened or read throws the SQLite layer's error and leaves the table empty.
  void LoadFromDatabase(const std::string& path);
  // The same from an open connection, in a read transaction of its own (none may be open on it).
  void LoadFromConnection(sqlite3x::sqlite3_connection& db);
  // Empties the table, adds the list with kCounterKind and resolves the ties.
  void Rebuild(const std::vector<GUID>& guids);
  // Adds the list, sorted by its bytes and without duplicates, after the slots in use. GUIDs past the
  // capacity are refused, each with an ERROR line. Lookups need ResolveTies once every list is in.
  void AddGuids(const std::vector<GUID>& guids, uint32_t kind);
  // Rebuilds columns 1 to 5 from the GUIDs still tied in every column before; GUIDs left tied in all six
  // columns are logged and look up as absent.
  void ResolveTies();
  void Clear();

  // The slot of a GUID of the table, -1 otherwise. At most six cell reads and one comparison.
  int Lookup(const GUID& guid) const {
    const uint16_t* words = reinterpret_cast<const uint16_t*>(&guid);
    for (int c = 0; c < kColumns; ++c) {
      const uint16_t cell = m_cells[c][words[c] & (kCapacity - 1)];
      if (cell < 0x1000) return IsEqualIID(m_guids[cell], guid) ? cell : -1;
      if (cell != kTie) return -1;
    }
    return -1;
  }
  size_t size() const { return m_count; }
  const GUID& At(int slot) const { return m_guids[slot]; }
  uint32_t Kind(int slot) const { return m_kinds[slot]; }
  uint16_t Cell(int column, int row) const { return m_cells[column][row]; }

  // The slots, the cells and a summary per column, to standard output.
  void Dump() const;

 private:
  void Insert(int slot);
  int TieDepth(const GUID& guid) const;

  size_t m_count = 0;
  GUID m_guids[kCapacity];
  uint32_t m_kinds[kCapacity];
  uint16_t m_cells[kColumns][kCapacity];
};
