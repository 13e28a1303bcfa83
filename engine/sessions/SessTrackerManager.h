#pragma once
// The session trackers of one session group, by policy id. The trackers themselves come with their own
// issue; until then the manager holds none and every call below does nothing, so the group already drives
// it in the order its flush needs.

#include <sys/time.h>

#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"

namespace sqlite3x {
class sqlite3_connection;
}

class CXSessItem;

class CXSessTrackerManager {
 public:
  void LoadPolicies(sqlite3x::sqlite3_connection& db, const std::string& groupGuid) { (void)db, (void)groupGuid; }
  void ReloadTCAs(sqlite3x::sqlite3_connection& db) { (void)db; }
  void BeginBatchUpdate(const timeval& t) { (void)t; }
  void UpdateItem(CXSessItem* flow) { (void)flow; }
  void EndBatchUpdate() {}
  // Throws what the flush socket's sends throw.
  void FlushTrackers(const std::string& groupGuid, void* socket, const timeval& t) { (void)groupGuid, (void)socket, (void)t; }
  // Appends the pending threshold-alert records; the caller owns them.
  void CollectTCAAlerts(const timeval& t, std::vector<PMS_BASE*>& out) { (void)t, (void)out; }
  void OnMetronome(long a, long b, long c) { (void)a, (void)b, (void)c; }
  void OnStateMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  void InstallFlowTracker(void* script) { (void)script; }
  void UninstallFlowTracker(const std::string& path) { (void)path; }
};
