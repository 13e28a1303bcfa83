#pragma once
// QUERY_ALERTS_REQUEST: the alerts of one alert group in the "0.alert" stores of this instance's slices that meet the
// window widened by 60 seconds on each side and pass the alert filter, at most field 5 of them per instance (the
// statement's LIMIT, and the reading stops at the first store that fills the cap). Further modes: a RE2 search on
// DispatchMessage1 (the cap counts matches only), grouped by one column of a fixed list with a count per group, alerts
// named by dotted ids "slice.layer.row" (read by instance 0 alone), and an approximate count from the stores' row ids.
// Instances' alerts are appended; grouped rows of a later instance add their count into the first row of their value.
//
// A missing store is no data; any other store fault, a pattern that does not compile, a refused group-by name or a
// malformed id is an error reply naming it.

#include <cstdint>
#include <string>

#include "common/sqlite3x_cursor.h"
#include "hub/vrpd/QueryBase.h"

class CQueryAlerts : public CQueryBase {
 public:
  CQueryAlerts(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "a-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  void reduce_to(VRP::Message& reply);

  // The ALERTS column of a group-by name (or of a column name, any case); null when the name is refused.
  static const char* ColumnForName(const std::string& name);

 private:
  void GetApproxCount();
  void QueryByIDList();
  void FillAlertT(VRP::AlertT& alert, sqlite3x::sqlite3_cursor& row) const;
  void ResolveLabels(VRP::QueryAlertsResponse& resp);

  const VRP::QueryAlertsRequest& m_req;
};
