// The traffic database's alert operations: the alert records of Execute, the alert groups' lookup and their
// monitors. Members of CXTrafDB kept with the alert groups, so that the traffic database (engine/metering)
// does not include them.

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/metering/TrafficDB.h"

// The cast relies on the Alert kind holding nothing but CXAlertGroup objects. An unknown GUID
// gives null.
CXAlertGroup* CXTrafDB::FindAlertGroup(const GUID& guid) const {
  return static_cast<CXAlertGroup*>(FindGroup(EGroupKind::Alert, guid));
}

// Appends to out without clearing it. The pointers stay owned by the database's group map.
void CXTrafDB::ListAlertGroups(std::vector<CXAlertGroup*>& out) const {
  for (const auto& [guid, group] : Groups(EGroupKind::Alert)) out.push_back(static_cast<CXAlertGroup*>(group.get()));
}

// Shared lookup of the UpdateAlert overloads: a missing group is logged at each record, and the
// null result makes the overload drop that record.
CXAlertGroup* CXTrafDB::AlertGroupOfUpdate(const GUID& guid) const {
  CXAlertGroup* group = FindAlertGroup(guid);
  if (group == nullptr)
    VELTLOG(WARN) << m_logPrefix << "TrafDB UpdateAlert: Alert GUID not found (user disabled?) " << GUIDToString(guid);
  return group;
}

void CXTrafDB::UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE* rec) {
  if (CXAlertGroup* g = AlertGroupOfUpdate(guid)) g->Update(rec);
}

void CXTrafDB::UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE_TCA* rec) {
  if (CXAlertGroup* g = AlertGroupOfUpdate(guid)) g->Update(rec);
}

void CXTrafDB::UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE_BL* rec) {
  if (CXAlertGroup* g = AlertGroupOfUpdate(guid)) g->Update(rec);
}

// An unknown GUID is ignored without a log line, unlike in the update path.
void CXTrafDB::SubscribeAlerts(const GUID& guid, void* context) {
  if (CXAlertGroup* g = FindAlertGroup(guid)) g->AddStabber(context);
}

void CXTrafDB::UnsubscribeAlerts(const GUID& guid) {
  if (CXAlertGroup* g = FindAlertGroup(guid)) g->DelStabber();
}

// Ownership of the monitor moves to the group. When no group has the GUID, the monitor is
// destroyed on return and the warning is the sole trace.
void CXTrafDB::InstallAlertMonitor(const GUID& target, std::unique_ptr<IAlertMonitor> monitor) {
  if (CXAlertGroup* g = FindAlertGroup(target)) {
    g->InstallLuaMonitor(std::move(monitor));
    return;
  }
  VELTLOG(WARN) << m_logPrefix << "LUA: no alert group " << GUIDToString(target) << ", monitor not installed";
}

// The path is handed to each alert group, as the database does not record which group holds
// monitors of that script.
void CXTrafDB::UninstallAlertMonitors(const std::string& path) {
  for (auto& [guid, group] : Groups(EGroupKind::Alert)) static_cast<CXAlertGroup&>(*group).UninstallLuaMonitor(path);
}

// The result tells whether the record is of an alert type, not whether it reached a group: an
// update for an unknown GUID still gives true.
bool CXTrafDB::ExecuteAlert(const PMS_BASE* rec) {
  switch (rec->msgtype) {
    case PM_ALERT_UPDATE: {
      auto* r = reinterpret_cast<const PMS_ALERT_UPDATE*>(rec);
      // This type is routed by its own group field; the other types here use the GUID in the
      // header.
      UpdateAlert(r->group, r);
      return true;
    }
    case PM_ALERT_UPDATE_TCA:
      UpdateAlert(rec->guid, reinterpret_cast<const PMS_ALERT_UPDATE_TCA*>(rec));
      return true;
    case PM_ALERT_UPDATE_BL:
      UpdateAlert(rec->guid, reinterpret_cast<const PMS_ALERT_UPDATE_BL*>(rec));
      return true;
    case PM_STABBER_ALERT_ADD:
      SubscribeAlerts(rec->guid, reinterpret_cast<const PMS_STABBER_ALERT*>(rec)->subscriber);
      return true;
    case PM_STABBER_ALERT_DEL:
      UnsubscribeAlerts(rec->guid);
      return true;
    default:
      return false;
  }
}
