// The traffic database's session operations: the session records of Execute, the session groups' lookup
// and their Lua monitors. Members of CXTrafDB kept with the session groups, so that the traffic database
// (engine/metering) does not include them.

#include <cstring>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/metering/TrafficDB.h"
#include "engine/sessions/SessionGroup.h"

CXSessionGroup* CXTrafDB::FindSessionGroup(const GUID& guid) const {
  return static_cast<CXSessionGroup*>(FindGroup(EGroupKind::Session, guid));
}

// Shared by the plain and the multiplexed update. The flag goes up at the first miss and is not
// lowered here, so later misses, even for other GUIDs, return null silently.
CXSessionGroup* CXTrafDB::SessionGroupOfUpdate(const GUID& guid) {
  CXSessionGroup* group = FindSessionGroup(guid);
  if (group == nullptr && !m_sessionMissLogged) {
    VELTLOG(WARN) << m_logPrefix << "TrafDB UpdateSession : Session GUID not found (user disabled?) " << GUIDToString(guid);
    m_sessionMissLogged = true;
  }
  return group;
}

// Returns true for each type listed, even when its group does not exist, and false only for types
// that are not session records. msgtype alone decides which structure the record is cast to, so a
// case and its cast must change together.
bool CXTrafDB::ExecuteSession(const PMS_BASE* rec) {
  const timeval t{rec->tv.tv_sec, rec->tv.tv_usec};
  switch (rec->msgtype) {
    case PM_SESSION_GROUP_UPDATE_STAT: {
      CXSessionGroup* g = SessionGroupOfUpdate(rec->guid);
      if (g == nullptr) return true;
      // The short form carries a 64-byte key.
      const bool full = rec->msgsize >= sizeof(PMS_SESSION_GROUP_UPDATE_STAT);
      // Meter and value are read through the counter-group layout for both forms, which requires
      // the two structures to place those fields alike. Only the key is chosen by form.
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT*>(rec);
      const char* key = full ? reinterpret_cast<const PMS_SESSION_GROUP_UPDATE_STAT*>(rec)->key : r->key;
      // Update takes parallel arrays of meters and values with a count; a single pair is passed as
      // two locals and a count of 1.
      const int meter = r->meter;
      const long value = static_cast<long>(r->value);
      g->Update(key, &meter, &value, 1, t);
      return true;
    }
    case PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX: {
      CXSessionGroup* g = SessionGroupOfUpdate(rec->guid);
      if (g == nullptr) return true;
      auto* r = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
      // Only the first n entries are filled by UnpackMultiplex, so n has to travel with the
      // arrays; the rest stay uninitialised.
      int meters[PMS_MX_SLOTS];
      long values[PMS_MX_SLOTS];
      const size_t n = UnpackMultiplex(r, meters, values);
      g->UpdateHashed(r->key, r->keyword, meters, values, n, t);
      return true;
    }
    // From here on the cases look the group up directly, so a missing group is passed over without
    // using up the one warning of SessionGroupOfUpdate.
    case PM_SESSION_GROUP_UPDATE_STAT_AUXKEY: {
      auto* r = reinterpret_cast<const PMS_SESSION_GROUP_UPDATE_STAT_AUXKEY*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) {
        const int meter = r->meter;
        const long value = static_cast<long>(r->value);
        // Update may return null, in which case there is no flow to tag. The slot is fixed at 2
        // here, whereas PM_SESSION_GROUP_SET_AUXKEY takes it from the record.
        if (CXSessItem* flow = g->Update(r->key, &meter, &value, 1, t)) flow->SetAuxKey(2, r->auxkey);
      }
      return true;
    }
    case PM_SESSION_GROUP_UPDATE_STAT_WITH_DURATION: {
      auto* r = reinterpret_cast<const PMS_SESSION_GROUP_UPDATE_STAT_WITH_DURATION*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) {
        const int meter = r->meter;
        const long value = static_cast<long>(r->value);
        // The first and last times of the flow go along with the counts, apart from t, the time of
        // the record itself.
        g->UpdateWithDuration(r->key, &meter, &value, 1, t, r->first, r->last);
      }
      return true;
    }
    case PM_SESSION_GROUP_TERMINATE:
      if (CXSessionGroup* g = FindSessionGroup(rec->guid))
        g->Terminate(t, reinterpret_cast<const PMS_SESSION_GROUP_TERMINATE*>(rec)->key);
      return true;
    case PM_SESSION_GROUP_SET_STATE: {
      auto* r = reinterpret_cast<const PMS_SESSION_GROUP_SET_STATE*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) g->SetState(r->key, t, r->state);
      return true;
    }
    case PM_SESSION_GROUP_SET_AUXKEY: {
      auto* r = reinterpret_cast<const PMS_SESSION_GROUP_SET_AUXKEY*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) g->SetAuxKey(r->key, t, r->slot, r->auxkey);
      return true;
    }
    case PM_SESSION_DURATION_UPDATE: {
      auto* r = reinterpret_cast<const PMS_SESSION_DURATION_UPDATE*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) g->UpdateDuration(r->key, t, r->first, r->last);
      return true;
    }
    // Accepted without touching a group; the true keeps it apart from the types unknown to this
    // switch.
    case PM_SESSION_DURATION_UPDATE_MS:
      return true;
    case PM_STABBER_FLOW_ADD: {
      auto* r = reinterpret_cast<const PMS_STABBER_KEY*>(rec);
      // strnlen stops at the field's end, so a key that fills the field without a terminating zero
      // is copied whole and nothing behind it is read. The deletion below builds its key in the
      // same way, so equal fields give equal strings.
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) g->AddStabber(std::string(r->key, strnlen(r->key, sizeof r->key)), r->subscriber);
      return true;
    }
    case PM_STABBER_FLOW_DEL: {
      auto* r = reinterpret_cast<const PMS_STABBER_KEY*>(rec);
      if (CXSessionGroup* g = FindSessionGroup(rec->guid)) g->DelStabber(std::string(r->key, strnlen(r->key, sizeof r->key)));
      return true;
    }
    // False tells the caller that the record has not been handled and may belong to another family
    // of records.
    default:
      return false;
  }
}

// The group takes ownership only if it is found; otherwise the monitor is destroyed with the
// parameter after the warning.
void CXTrafDB::InstallSGFMMonitor(const GUID& target, std::unique_ptr<ISGMonitor> monitor) {
  if (CXSessionGroup* g = FindSessionGroup(target)) {
    g->InstallLuaMonitor(std::move(monitor));
    return;
  }
  VELTLOG(WARN) << m_logPrefix << "LUA: no session group " << GUIDToString(target) << ", monitor not installed";
}

// The script has no target of its own: it goes to the one group with the fixed GUID below. A null
// script is handed on to that group if it exists, and is ignored silently if it does not.
void CXTrafDB::InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script) {
  // Parsed once, on the first call, and kept for later ones.
  static const GUID kDefaultSessions = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
  if (CXSessionGroup* g = FindSessionGroup(kDefaultSessions)) {
    g->InstallFlowTracker(std::move(script));
  } else if (script != nullptr) {
    VELTLOG(WARN) << m_logPrefix << "LUA: no default session group, flow tracker script not installed";
    // Without a group the script is destroyed on return, so DetachSite has to be called while it
    // is still alive.
    script->DetachSite();
  }
}

// Each session group is asked, since scripts with the same path may be installed in several of
// them.
void CXTrafDB::UninstallSessionMonitors(const std::string& path) {
  for (auto& [guid, group] : m_groups[static_cast<int>(EGroupKind::Session)])
    static_cast<CXSessionGroup&>(*group).UninstallLuaMonitor(path);
}
