/*
 * Gives GUIDs small slot numbers and fills the cells through which Lookup finds them again without
 * a search. GUIDs come from the configuration database or from a caller's list; AddGuids sorts
 * them, assigns slots and enters them in all the columns, and ResolveTies then rebuilds the later
 * columns so that GUIDs sharing a cell can be told apart. The loading methods run these steps in
 * that order from an empty table. A caller of AddGuids has to finish with ResolveTies itself.
 */
#include "engine/metering/ActiveGuidTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace {

constexpr const char* kTag = "[ACTIVEGUIDS] ";

const uint16_t* Words(const GUID& guid) { return reinterpret_cast<const uint16_t*>(&guid); }
// The capacity is a power of two, so the mask keeps the low 10 bits: the word 0x3344 leads to row
// 0x344, which is 836.
int Row(const GUID& guid, int column) { return Words(guid)[column] & (CActiveGuidTable::kCapacity - 1); }

std::vector<GUID> ActiveGuids(sqlite3x::sqlite3_connection& db, const char* sql) {
  sqlite3x::sqlite3_command cmd(db, sql);
  // The limit holds for one query, so counters and sessions together can still exceed the table;
  // AddGuids deals with that.
  cmd.bind(1, CActiveGuidTable::kCapacity);
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  std::vector<GUID> out;
  while (cur.step()) {
    const std::string text = cur.getstring(0);
    GUID g;
    if (MiscUtils::ParseGUIDString(text, g))
      out.push_back(g);
    else
      VELTLOG(ERROR) << kTag << "active group with an invalid GUID left out: " << text;
  }
  return out;
}

}  // namespace

void CActiveGuidTable::Clear() {
  // Cells cannot be cleared to zero, because 0 is a valid slot.
  for (auto& column : m_cells) std::fill(std::begin(column), std::end(column), kVacant);
  std::memset(m_guids, 0, sizeof m_guids);
  std::memset(m_kinds, 0, sizeof m_kinds);
  m_count = 0;
}

void CActiveGuidTable::LoadFromConfig(const std::string& text) {
  // Comes before the path is looked up, so an error thrown there leaves no old entries behind.
  Clear();
  LoadFromDatabase(text.find(".xml") != std::string::npos
                       ? veltor::utils::config::GetString(text, "ZYDASurgeConfig/App/ConfigDB")
                       : text);
}

void CActiveGuidTable::LoadFromDatabase(const std::string& path) {
  Clear();
  sqlite3x::sqlite3_connection db(path);
  // Waits up to 5 seconds for a database locked by another connection before giving up.
  db.setbusytimeout(5000);
  LoadFromConnection(db);
}

void CActiveGuidTable::LoadFromConnection(sqlite3x::sqlite3_connection& db) {
  Clear();
  // Only reads: the guard rolls the transaction back when the load ends.
  sqlite3x::sqlite3_transaction transaction(db);
  // Both lists are read before either is added, so an error in the second query leaves the table
  // empty and not half filled.
  std::vector<GUID> counters = ActiveGuids(
      db, " SELECT CounterGUID FROM   VELTOR_COUNTER_GROUPS WHERE LOWER(ROWSTATUS) = 'active'  LIMIT ? ; ");
  std::vector<GUID> sessions = ActiveGuids(
      db, " SELECT SessionGUID FROM   VELTOR_SESSION_GROUPS WHERE LOWER(ROWSTATUS) = 'active'  LIMIT ? ; ");
  AddGuids(counters, kCounterKind);
  AddGuids(sessions, kSessionKind);
  ResolveTies();
}

void CActiveGuidTable::Rebuild(const std::vector<GUID>& guids) {
  Clear();
  AddGuids(guids, kCounterKind);
  ResolveTies();
}

void CActiveGuidTable::AddGuids(const std::vector<GUID>& guids, uint32_t kind) {
  std::vector<GUID> sorted(guids);
  // Sorting brings duplicates together for std::unique and makes the slots independent of the
  // order of the input.
  std::sort(sorted.begin(), sorted.end(), [](const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) < 0; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const GUID& a, const GUID& b) { return IsEqualIID(a, b); }),
               sorted.end());
  for (const GUID& g : sorted) {
    if (m_count == kCapacity) {
      VELTLOG(ERROR) << kTag << "more than " << kCapacity << " active GUIDs: " << GUIDToString(g)
                     << " is refused, its updates are dropped";
      // Goes on instead of stopping, so that the other refused GUIDs are logged too.
      continue;
    }
    const int slot = static_cast<int>(m_count++);
    m_guids[slot] = g;
    m_kinds[slot] = kind;
    Insert(slot);
  }
}

void CActiveGuidTable::Insert(int slot) {
  for (int c = 0; c < kColumns; ++c) {
    uint16_t& cell = m_cells[c][Row(m_guids[slot], c)];
    // A tie stays a tie, and entering the same slot twice also makes one. That is why ResolveTies
    // empties a column before it refills it.
    cell = cell == kVacant ? static_cast<uint16_t>(slot) : kTie;
  }
}

// Gives the first column after column 0 whose cell is not a tie, vacant cells included, as found
// in a column just emptied.
int CActiveGuidTable::TieDepth(const GUID& guid) const {
  if (m_cells[0][Row(guid, 0)] != kTie) return 0;
  for (int c = 1; c < kColumns; ++c)
    if (m_cells[c][Row(guid, c)] != kTie) return c;
  // All six cells are ties. ResolveTies may then skip the GUID, as its cell in the current column
  // is a tie already.
  return 0;
}

void CActiveGuidTable::ResolveTies() {
  // Column c ends up holding only the GUIDs tied in every column before it; re-inserting them elsewhere
  // only turns their own cells of earlier columns (ties already) and of later ones (rebuilt next) into ties.
  for (int c = 1; c < kColumns; ++c) {
    std::fill(std::begin(m_cells[c]), std::end(m_cells[c]), kVacant);
    for (size_t s = 0; s < m_count; ++s)
      if (TieDepth(m_guids[s]) >= c) Insert(static_cast<int>(s));
  }
  // Looks up what was stored: a GUID whose six cells are all ties yields -1 and is reported.
  for (size_t s = 0; s < m_count; ++s)
    if (Lookup(m_guids[s]) != static_cast<int>(s))
      VELTLOG(ERROR) << kTag << GUIDToString(m_guids[s])
                     << " cannot be told apart from another active GUID; its updates are dropped";
}

void CActiveGuidTable::Dump() const {
  printf("Active GUIDS:  %d\n", static_cast<int>(m_count));
  printf("MAX    GUIDS:  %d\n", kCapacity);
  printf("GUID positions\n---- ---------\n");
  for (size_t s = 0; s < m_count; ++s) printf("%d\t%s\n", static_cast<int>(s), GUIDToString(m_guids[s]).c_str());
  printf("Tie Bytes\n--- -----\n");
  for (int row = 0; row < kCapacity; ++row) {
    bool used = false;
    // Rows vacant in all six columns are left out of the listing.
    for (int c = 0; c < kColumns; ++c) used |= m_cells[c][row] != kVacant;
    if (!used) continue;
    printf("%02X\t\t", row);
    for (int c = 0; c < kColumns; ++c) {
      const uint16_t cell = m_cells[c][row];
      if (cell == kVacant)
        printf("----\t");
      else if (cell == kTie)
        printf("xxxx\t");
      else
        printf("%04X\t", cell);
    }
    printf("\n");
  }
  printf("Tie column summary \n--- ------ ------- \n");
  for (int c = 0; c < kColumns; ++c) {
    // For each column the three counts add up to 1024.
    int vacant = 0, clash = 0, hit = 0;
    for (uint16_t cell : m_cells[c]) {
      if (cell == kVacant)
        ++vacant;
      else if (cell == kTie)
        ++clash;
      else
        ++hit;
    }
    printf(" At  Column  %d     Vacant = %03d   Clash = %03d     Hit=%03d\n", c, vacant, clash, hit);
  }
}
