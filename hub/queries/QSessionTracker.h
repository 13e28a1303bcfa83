#pragma once
// SESSION_TRACKER_REQUEST: the sessions one session tracker kept in the slices of a window, read from the
// tracker's table (TRACKERS_xx of the tracker's number, given or looked up by name) in each layer's "0.trki".
// Each instance keeps the request's count plus one sessions with the largest values, one per session key
// (the newest row of a key that beats the running threshold), compared by key text; reduce_to merges the
// instances' lists, largest first, dropping none. A store without the file or the tracker's table (a
// tracker made later) has no rows; any other store fault is an error reply, never a partial list.

#include <cstdint>
#include <string>

#include "hub/vrpd/SessionQueryBase.h"

class CQSessionTracker : public CSessionQueryBase {
 public:
  CQSessionTracker(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  // Fills msgResponse for this instance; throws std::domain_error on failure.
  void operator()();
  // Merges msgResponse into the reply shared by the instances, called in instance order 0..n-1.
  void reduce_to(VRP::Message& reply);
  // The thread entry of parallel runs: operator() with a std::exception caught into csErrorText.
  void RunTask();
  void RunInThread() { RunTask(); }

  // "TRACKERS_%02X" up to 255, "TRACKERS_%03X" above, of the number taken as 32 bits.
  static std::string TrackerTable(int64_t tracker);
  // The ID of the last VELTOR_SESS_TRACKER_POLICIES row named `name`, -1 when none.
  int32_t TrackerIdForName(const std::string& name) const;

 private:
  const VRP::SessionTrackerRequest& m_req;
};
