#include "engine/metering/ActiveGuidTable.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/ConfigUtils.h"
#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace {

bool ByBytes(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) < 0; }

// A table that cannot be read gives no GUIDs: the traffic database's own load then reports it.
std::vector<GUID> ActiveGuids(sqlite3x::sqlite3_connection& db, const char* sql) {
  std::vector<GUID> out;
  try {
    sqlite3x::sqlite3_command cmd(db, sql);
    sqlite3x::sqlite3_cursor cur = cmd.executecursor();
    while (cur.step()) {
      GUID g;
      if (MiscUtils::ParseGUIDString(cur.getstring(0), g)) out.push_back(g);
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[ACTIVEGUIDS] " << e.what();
  }
  return out;
}

}  // namespace

void CActiveGuidTable::Clear() {
  for (auto& column : m_cells) std::fill(std::begin(column), std::end(column), kVacant);
  memset(m_guids, 0, sizeof m_guids);
  m_count = 0;
  m_counterCount = 0;
}

void CActiveGuidTable::LoadFromConfig(const std::string& path) {
  Clear();
  const std::string db = path.find(".xml") != std::string::npos
                             ? veltor::utils::config::GetString(path, "ZYDASurgeConfig/App/ConfigDB")
                             : path;
  sqlite3x::sqlite3_connection con(db);
  con.setbusytimeout(5000);
  auto counters = ActiveGuids(con, "SELECT CounterGUID FROM VELTOR_COUNTER_GROUPS WHERE LOWER(RowStatus)='active';");
  auto sessions = ActiveGuids(con, "SELECT SessionGUID FROM VELTOR_SESSION_GROUPS WHERE LOWER(RowStatus)='active';");
  Build(std::move(counters), std::move(sessions));
}

void CActiveGuidTable::Build(std::vector<GUID> counterGroups, std::vector<GUID> sessionGroups) {
  Clear();
  for (auto* list : {&counterGroups, &sessionGroups}) {
    std::sort(list->begin(), list->end(), ByBytes);
    list->erase(std::unique(list->begin(), list->end(), [](const GUID& a, const GUID& b) { return IsEqualIID(a, b); }),
                list->end());
    for (const GUID& g : *list) {
      if (m_count == kCapacity) {
        VELTLOG(ERROR) << "[ACTIVEGUIDS] more than " << kCapacity << " active groups; left out " << GUIDToString(g);
        continue;
      }
      m_guids[m_count++] = g;
    }
    if (list == &counterGroups) m_counterCount = m_count;
  }
  // Column by column, the GUIDs still sharing a cell go on to the next column.
  std::vector<int> pending(m_count);
  for (size_t i = 0; i < m_count; ++i) pending[i] = static_cast<int>(i);
  for (int c = 0; c < kColumns && !pending.empty(); ++c) {
    std::map<int, std::vector<int>> byCell;
    for (int slot : pending)
      byCell[reinterpret_cast<const uint16_t*>(&m_guids[slot])[c] & (kCapacity - 1)].push_back(slot);
    pending.clear();
    for (auto& [cell, slots] : byCell) {
      if (slots.size() == 1) {
        m_cells[c][cell] = static_cast<uint16_t>(slots[0]);
      } else {
        m_cells[c][cell] = kTie;
        pending.insert(pending.end(), slots.begin(), slots.end());
      }
    }
  }
  for (int slot : pending)
    VELTLOG(ERROR) << "[ACTIVEGUIDS] group " << GUIDToString(m_guids[slot])
                   << " cannot be told apart from another active group; its records are dropped";
}
