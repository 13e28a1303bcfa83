#pragma once
// A session tracker's threshold alert (one VELTOR_ST_TCAS row): during a flush of its tracker it remembers
// every flow whose metric is above the high water, the latest metric of each flow, and at the end of that
// flush raises one ALARM per flow in the flow-tracker alert group. There is no CLEAR: every flush starts
// afresh. Used by its tracker only, on the session group's flush path.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "engine/alerts/TCABase.h"
#include "engine/metering/SessTrackerTCA.h"

class CXTCASessTracker final : public CXTCABase, public ISessTrackerTCA {
 public:
  CXTCASessTracker() = default;

  bool Configure(sqlite3x::sqlite3_connection& db, sqlite3x::sqlite3_cursor& row) override;
  bool OnFlow(CXSessItem* flow, int64_t metric) override;
  // As OnFlow, for a flow given by its key text.
  bool OnFlowKey(const std::string& key, int64_t metric);
  void CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) override;

  size_t Pending() const { return m_crossings.size(); }

 private:
  // Flows above the high water by (hash of the key text, key text): one entry per flow, in hash order.
  std::map<std::pair<uint32_t, std::string>, int64_t> m_crossings;
};
