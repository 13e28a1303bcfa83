#pragma once
// A threshold-crossing alert of one session tracker, as the tracker uses it; the alert pipeline provides
// the implementation through CTrafficStatsEngine::Settings::sessTrackerTCAs. The tracker owns its alerts,
// one per VELTOR_ST_TCAS row of its policy id, and shows each the flows it ranks in a flush.

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "engine/messaging/PMSRecords.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class CXSessItem;

class ISessTrackerTCA {
 public:
  virtual ~ISessTrackerTCA() = default;

  // From a VELTOR_ST_TCAS row (id, Name, HandlerCLSID, veltor_sess_tracker_policy_id, HiWater, FilterString,
  // ConfigString, DisposalString, Priority); false when the row cannot be used.
  virtual bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) = 0;
  // A flow the tracker updated, with its metric (never 0).
  virtual bool OnFlow(CXSessItem* flow, int64_t metric) = 0;
  // Appends one "ALARM" record per flow above the high water since the last call, which the caller then
  // owns, and forgets those flows.
  virtual void CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) = 0;
};
