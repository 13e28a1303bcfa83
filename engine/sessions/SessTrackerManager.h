#pragma once
// The session trackers of one session group, by policy id (VELTOR_SESS_TRACKER_POLICIES rows of the group
// whose RowStatus is "Active"). Every broadcast runs in ascending policy id. Used only by its session group,
// one call at a time.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/sessions/FlowTrackerScript.h"
#include "engine/sessions/SessTrackers.h"

namespace sqlite3x {
class sqlite3_connection;
}

class CXSessItem;

class CXSessTrackerManager {
 public:
  // Creates and configures the group's trackers; a tracker whose settings are rejected is installed all the
  // same. `tcas` makes the trackers' threshold alerts (empty: none). Database errors throw.
  bool LoadPolicies(sqlite3x::sqlite3_connection& db, const std::string& groupGuid,
                    const ITrafDBOwner::SessTrackerTCAFactory& tcas = {});
  // A new, unconfigured tracker for a built-in CLSID ({00000000-0000-0000-0000-0000000000NN}), or null.
  static std::unique_ptr<CXTopSessTracker> CreateBuiltinTracker(const GUID& clsid);

  void ReloadTCAs(sqlite3x::sqlite3_connection& db);
  void BeginBatchUpdate(const timeval& t);
  void UpdateItem(CXSessItem* flow);
  void EndBatchUpdate();
  // Flushes, stamped `t`, every tracker due by `due` (the flush's due time, ITrafDBOwner::FlushDueTime).
  // Throws what the flush socket's sends throw.
  bool FlushTrackers(const std::string& groupGuid, void* socket, const timeval& t, const timeval& due);
  // Appends the pending threshold-alert records; the caller owns them.
  bool CollectTCAAlerts(const timeval& t, std::vector<PMS_BASE*>& out);
  void OnMetronome(int64_t a, int64_t b, int64_t c);
  void OnStateMessage(const std::string& id, const std::string& text);
  // The first script tracker of the script's path keeps it; a script no tracker keeps is detached and freed.
  void InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script);
  void UninstallFlowTracker(const std::string& path);

  bool TracksFlow(uint32_t policyId, CXSessItem* flow) const;
  uint32_t CommitIntervalOf(uint32_t policyId) const;
  CXTopSessTracker* Find(uint32_t policyId) const;
  size_t size() const { return m_trackers.size(); }

 private:
  std::map<uint32_t, std::unique_ptr<CXTopSessTracker>> m_trackers;
};
