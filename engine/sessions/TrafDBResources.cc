// The traffic database's resource and full-text-search operations: their records in Execute, the groups'
// lookup and their monitors. Members of CXTrafDB kept with the groups, so that the traffic database
// (engine/metering) does not include them.

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/metering/TrafficDB.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/ResourceGroup.h"

// FindGroup's null passes through static_cast unchanged, so callers test the result for a missing
// GUID. The cast is unchecked: it holds only while the groups stored under the Resource kind are
// CXResourceGroup objects.
CXResourceGroup* CXTrafDB::FindResourceGroup(const GUID& guid) const {
  return static_cast<CXResourceGroup*>(FindGroup(EGroupKind::Resource, guid));
}

CXFTSGroup* CXTrafDB::FindFTSGroup(const GUID& guid) const {
  return static_cast<CXFTSGroup*>(FindGroup(EGroupKind::FTS, guid));
}

// Misses share one timer, whatever their GUID, and it runs on record time rather than the clock.
// After a miss logged at 2000, one at 2030 is silent (30 <= 30) and one at 2031 is logged.
void CXTrafDB::UpdateResource(const GUID& guid, const PMS_RESOURCE_GROUP_UPDATE* rec) {
  if (CXResourceGroup* g = FindResourceGroup(guid)) {
    g->Update(rec);
    return;
  }
  const int64_t t = rec->head.tv.tv_sec;
  // The flag lets the first miss through whatever its time, as no earlier log time exists to
  // compare with.
  if (m_resourceMissLogged && t - m_lastResourceMissLog <= 30) return;
  m_resourceMissLogged = true;
  m_lastResourceMissLog = t;
  VELTLOG(WARN) << m_logPrefix << "TrafDB UpdateResource: Resource  GUID not found (user disabled?) "
                << GUIDToString(guid);
}

void CXTrafDB::UpdateFTS(const GUID& guid, const PMS_FTS_UPDATE* rec) {
  if (CXFTSGroup* g = FindFTSGroup(guid)) g->Update(rec);
}

// On a miss the monitor stays with the parameter and is destroyed on return.
void CXTrafDB::InstallResourceMonitor(const GUID& target, std::unique_ptr<IResourceMonitor> monitor) {
  if (CXResourceGroup* g = FindResourceGroup(target)) {
    g->InstallLuaMonitor(std::move(monitor));
    return;
  }
  VELTLOG(WARN) << m_logPrefix << "LUA: no resource group " << GUIDToString(target) << ", monitor not installed";
}

void CXTrafDB::InstallFTSMonitor(const GUID& target, std::unique_ptr<IFTSMonitor> monitor) {
  if (CXFTSGroup* g = FindFTSGroup(target)) {
    g->InstallLuaMonitor(std::move(monitor));
    return;
  }
  VELTLOG(WARN) << m_logPrefix << "LUA: no full-text group " << GUIDToString(target) << ", monitor not installed";
}

// One path may have monitors in both kinds, so FTS groups are searched too.
void CXTrafDB::UninstallResourceMonitors(const std::string& path) {
  for (auto& [guid, group] : Groups(EGroupKind::Resource))
    static_cast<CXResourceGroup&>(*group).UninstallLuaMonitor(path);
  for (auto& [guid, group] : Groups(EGroupKind::FTS)) static_cast<CXFTSGroup&>(*group).UninstallLuaMonitor(path);
}

// The result says whether the record type belongs here, not whether a group took it: an unknown
// GUID still gives true.
bool CXTrafDB::ExecuteResource(const PMS_BASE* rec) {
  switch (rec->msgtype) {
    case PM_RESOURCE_GROUP_UPDATE:
      UpdateResource(rec->guid, reinterpret_cast<const PMS_RESOURCE_GROUP_UPDATE*>(rec));
      return true;
    case PM_FTS_UPDATE:
      UpdateFTS(rec->guid, reinterpret_cast<const PMS_FTS_UPDATE*>(rec));
      return true;
    default:
      return false;
  }
}
