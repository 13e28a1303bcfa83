#pragma once
// DELETE_ALERTS_REQUEST: deletes from the "0.alert" stores of one alert group every ALERTS row that matches
// the request's filter (the alert filter, plus DispatchMessage1 LIKE field 21), in the slices of every
// operator instance that meet the window widened by 60 seconds on each side. Run once; the reply is
// OK_RESPONSE "delete ok".
//
// Each store is changed in its own transaction, waiting for a flush daemon that holds it
// (CQueryBase::kSliceBusyMs); a store that fails ends the request with an error reply, and the stores
// committed before it keep their deletions.

#include <cstdint>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CDeleteAlerts : public CQueryBase {
 public:
  CDeleteAlerts(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "a-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills msgResponse; throws std::domain_error on a missing window, an unresolvable key or a store fault.
  void operator()();

 private:
  const VRP::DeleteAlertsRequest& m_req;
};
