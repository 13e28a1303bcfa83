#pragma once
// QUERY_SESSIONS_REQUEST: the flows of one session group that match the request's filters in its window,
// or exactly the flows its ids name (instance 0 alone). Each instance merges the flows of its slices
// (pieces of one flow joined), stopping at the first slice that yields more than the maximum; reduce_to
// appends them to the reply, largest first by bytes, cut to the maximum. A slice without a flow store is
// skipped with an ERROR line; a store that cannot be read fails the request with its error, never a
// partial answer that looks whole.

#include <cstdint>
#include <string>

#include "hub/stores/SellColl.h"
#include "hub/vrpd/SessionQueryBase.h"

class CQuerySessions : public CSessionQueryBase {
 public:
  CQuerySessions(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  void operator()();
  void reduce_to(VRP::Message& reply);
  // The thread entry of parallel runs: operator() with a std::exception caught into csErrorText.
  void ThreadRun();
  void RunInThread() { ThreadRun(); }

  // The merged flows of this instance's slices.
  YSellColl QueryFlowStores(const dbz::bumpz::CYSessItem& tmpl, const CVeltTimeWindow& window);
  void QueryByIDList();

 private:
  const VRP::QuerySessionsRequest& m_req;
};
