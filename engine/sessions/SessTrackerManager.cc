/*
 * Builds session trackers from policy rows and passes the session group's calls on to them.
 * LoadPolicies turns a row's CLSID text into a built-in tracker, gives it the alert factory,
 * configures it from the same row and files it under its policy id. The broadcasts then walk that
 * map, and the lookups answer for a single id. The map is the only state, so keeping batch and
 * flush calls in order is left to the caller.
 */
#include "engine/sessions/SessTrackerManager.h"

#include <cctype>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"

namespace {

// The registry form, strictly: 38 characters, braces, dashes after digits 8, 12, 16 and 20, hex digits.
bool ParseRegistryGuid(const std::string& text, GUID& out) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // The brace takes index 0, so eight digits end at index 8 and the first dash sits at 9; each
    // group of four digits then moves the next dash on by five, to 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return TryParseGUIDString(text, out);
}

}  // namespace

std::unique_ptr<CXTopSessTracker> CXSessTrackerManager::CreateBuiltinTracker(const GUID& clsid) {
  // A built-in CLSID is zero in all but its last byte, which selects the tracker. The text is
  // hexadecimal and the cases are decimal: a CLSID ending in 0B selects case 11. Any other CLSID
  // is switched on as -1, a value no byte can have, and so reaches the default.
  bool builtin = clsid.Data1 == 0 && clsid.Data2 == 0 && clsid.Data3 == 0;
  for (int i = 0; i < 7; ++i) builtin = builtin && clsid.Data4[i] == 0;
  // Joins the given tracker with a fresh key filter. LoadPolicies later reaches both through First
  // and Filter.
  auto pair = [](std::unique_ptr<CXTopSessTracker> first) {
    return std::make_unique<CXSTPair>(std::move(first), std::make_unique<CXSTKeyFilter>());
  };
  switch (builtin ? clsid.Data4[7] : -1) {
    case 1: return std::make_unique<CXSTVolume>();
    case 2: return std::make_unique<CXSTDuration>();
    case 3: return std::make_unique<CXSTHomeNets>();
    case 4: return std::make_unique<CXSTKeyFilter>();
    case 5: return std::make_unique<CXSTKeyInvFilter>();
    case 6: return std::make_unique<CXSTRoguelist>();
    case 9: return std::make_unique<CXSTRangeVolume>();
    case 10: return std::make_unique<CXSTLua>();
    case 11: return pair(std::make_unique<CXSTHomeNetsSimple>("IN"));
    case 12: return pair(std::make_unique<CXSTHomeNetsSimple>("OUT"));
    case 13: return pair(std::make_unique<CXSTHomeNetsSimple>("INPAY"));
    case 14: return pair(std::make_unique<CXSTHomeNetsSimple>("OUTPAY"));
    case 15: return pair(std::make_unique<CXSTDuration>());
    case 255: return std::make_unique<CXSTFilterFail>();
    default: break;
  }
  VELTLOG(ERROR) << "Sess Tracker , unknown BUILTIN tracker id " << GUIDToString(clsid);
  return nullptr;
}

bool CXSessTrackerManager::LoadPolicies(sqlite3x::sqlite3_connection& db, const std::string& groupGuid,
                                        const ITrafDBOwner::SessTrackerTCAFactory& tcas) {
  sqlite3x::sqlite3_command cmd(db,
                                "SELECT id, TrackerCLSID, TrackerName, CommitIntervalSecs, Count, ConfigString "
                                "FROM   VELTOR_SESS_TRACKER_POLICIES WHERE  SessionGroupID = ? AND RowStatus = ?;");
  cmd.bind(1, groupGuid);
  cmd.bind(2, std::string("Active"));
  sqlite3x::sqlite3_cursor cur = cmd.executecursor();
  // Counts only rows for which no tracker could be made. Such a row is logged and skipped, and the
  // remaining rows are still loaded.
  int failed = 0;
  while (cur.step()) {
    const std::string text = cur.getstring(1);
    GUID clsid{};
    std::unique_ptr<CXTopSessTracker> tracker;
    if (ParseRegistryGuid(text, clsid)) {
      tracker = CreateBuiltinTracker(clsid);
    } else {
      VELTLOG(ERROR) << "Sess Tracker , unknown BUILTIN tracker id " << text;
    }
    if (tracker == nullptr) {
      VELTLOG(ALERT) << "Session Trackers : Skipping GUID " << text;
      ++failed;
      continue;
    }
    // Set before Configure, so the factory is already in place when the tracker reads its policy.
    tracker->SetTCAFactory(tcas);
    // The two members of a pair are trackers of their own, so each is handed the factory as well
    // as the pair.
    if (auto* p = dynamic_cast<CXSTPair*>(tracker.get())) {
      p->First().SetTCAFactory(tcas);
      p->Filter().SetTCAFactory(tcas);
    }
    // The cursor still stands on this policy's row, so Configure can read the row's columns from
    // it; it must not step the cursor, or the id read below would come from another row.
    tracker->Configure(db, cur);
    const uint32_t id = static_cast<uint32_t>(cur.getint64(0));
    // An id already in the map keeps its present tracker, and the new one is freed at the end of
    // this pass. Loading again therefore adds missing policies but does not replace existing ones.
    m_trackers.try_emplace(id, std::move(tracker));
  }
  // Skipped rows raise the line to WARN, but the result stays true and the group runs with the
  // trackers it has. The count is the size of the whole map.
  if (failed == 0)
    VELTLOG(INFO) << "Session Trackers : Successfully configured =" << m_trackers.size() << " failed=" << 0;
  else
    VELTLOG(WARN) << "Session Trackers : Successfully configured =" << m_trackers.size() << " failed=" << failed;
  return true;
}

void CXSessTrackerManager::ReloadTCAs(sqlite3x::sqlite3_connection& db) {
  for (auto& [id, t] : m_trackers) t->ReloadTCAs(db);
}

void CXSessTrackerManager::BeginBatchUpdate(const timeval& t) {
  for (auto& [id, tr] : m_trackers) tr->BeginBatchUpdate(t);
}

void CXSessTrackerManager::UpdateItem(CXSessItem* flow) {
  for (auto& [id, t] : m_trackers) t->UpdateItem(flow);
}

void CXSessTrackerManager::EndBatchUpdate() {
  for (auto& [id, t] : m_trackers) t->EndBatchUpdate();
}

bool CXSessTrackerManager::FlushTrackers(const std::string& groupGuid, void* socket, const timeval& t,
                                         const timeval& due) {
  // `due` decides whether a tracker is flushed, while `t` is the stamp it writes. The first
  // failure ends the walk: trackers with lower ids have been flushed, those with higher ids are
  // not asked.
  for (auto& [id, tr] : m_trackers)
    if (tr->IsFlushDue(due) && !tr->Flush(groupGuid, socket, t)) return false;
  return true;
}

bool CXSessTrackerManager::CollectTCAAlerts(const timeval& t, std::vector<PMS_BASE*>& out) {
  for (auto& [id, tr] : m_trackers) tr->CollectTCAAlerts(t, out);
  return true;
}

void CXSessTrackerManager::OnMetronome(int64_t a, int64_t b, int64_t c) {
  for (auto& [id, t] : m_trackers) t->OnMetronome(a, b, c);
}

void CXSessTrackerManager::OnStateMessage(const std::string& id, const std::string& text) {
  for (auto& [n, t] : m_trackers) t->OnStateMessage(id, text);
}

void CXSessTrackerManager::InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) {
  for (auto& [id, t] : m_trackers) {
    // The script is passed from tracker to tracker: one that keeps it returns null, any other
    // hands it back. A null script stops the walk, so no later tracker is offered one that has
    // been taken.
    if (script == nullptr) return;
    script = t->InstallFlowTracker(std::move(script));
  }
  if (script != nullptr) script->DetachSite();
}

void CXSessTrackerManager::UninstallFlowTracker(const std::string& path) {
  // Goes to all trackers, since the manager does not record which one kept the script.
  for (auto& [id, t] : m_trackers) t->UninstallFlowTracker(path);
}

// The tracker stays owned by the map; callers must not free it.
CXTopSessTracker* CXSessTrackerManager::Find(uint32_t policyId) const {
  const auto it = m_trackers.find(policyId);
  return it == m_trackers.end() ? nullptr : it->second.get();
}

bool CXSessTrackerManager::TracksFlow(uint32_t policyId, CXSessItem* flow) const {
  CXTopSessTracker* t = Find(policyId);
  // An unknown policy id and a metric of zero or less both give false.
  return t != nullptr && t->GetMetric(flow) > 0;
}

uint32_t CXSessTrackerManager::CommitIntervalOf(uint32_t policyId) const {
  const CXTopSessTracker* t = Find(policyId);
  // Zero stands for an unknown id, so a caller can't tell it from a tracker whose interval is
  // zero.
  return t == nullptr ? 0 : t->CommitIntervalSecs();
}
