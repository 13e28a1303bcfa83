#pragma once
// The GUIDs of the active counter groups, then of the active session groups, each with a slot number
// 0..1023, reached through six columns of 1024 16-bit cells indexed by the low 10 bits of the GUID's 16-bit
// words 0 to 5: a cell holds a slot, kVacant, or kTie (several GUIDs share it: look in the next column). A
// lookup compares the GUID it reaches with the stored one, so that a GUID that merely shares cells with an
// active one is not taken for it. Loaded during set-up; read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Guid.h"

class CActiveGuidTable {
 public:
  static constexpr int kCapacity = 1024;
  static constexpr int kColumns = 6;
  static constexpr uint16_t kVacant = 0xF000;
  static constexpr uint16_t kTie = 0xE000;

  CActiveGuidTable() { Clear(); }

  // Empties the table, then adds the active counter groups and the active session groups of the
  // configuration database: "ZYDASurgeConfig/App/ConfigDB" of `path` when it names an XML file, else `path`
  // itself. A table that cannot be read
  // adds nothing (logged); a database that cannot be opened throws.
  void LoadFromConfig(const std::string& path);
  void Clear();
  // Sorts each list by its bytes, drops duplicates and assigns slots in that order (counter groups first);
  // GUIDs past the capacity are left out with an ERROR line, as are GUIDs whose cells all coincide with
  // another's.
  void Build(std::vector<GUID> counterGroups, std::vector<GUID> sessionGroups);

  // The slot of an active GUID, -1 otherwise. At most six cell reads and one comparison.
  int Lookup(const GUID& guid) const {
    const uint16_t* words = reinterpret_cast<const uint16_t*>(&guid);
    for (int c = 0; c < kColumns; ++c) {
      const uint16_t cell = m_cells[c][words[c] & (kCapacity - 1)];
      if (cell <= 0x0FFF) return IsEqualIID(m_guids[cell], guid) ? cell : -1;
      if (cell != kTie) return -1;
    }
    return -1;
  }
  size_t size() const { return m_count; }
  // Counter groups hold the slots below CounterCount(), session groups the rest.
  size_t CounterCount() const { return m_counterCount; }
  bool IsSessionSlot(int slot) const { return static_cast<size_t>(slot) >= m_counterCount; }
  const GUID& At(int slot) const { return m_guids[slot]; }

 private:
  uint16_t m_cells[kColumns][kCapacity];
  GUID m_guids[kCapacity];
  size_t m_count = 0;
  size_t m_counterCount = 0;
};
