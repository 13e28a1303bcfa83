#pragma once
// AGGREGATE_SESSIONS_REQUEST: the flows of one session group in a window counted per key (addresses,
// ports, protocol, exporters and interfaces, home-side ports, home and external hosts, conversations,
// custom conversations, flow tags), each group cut to the N largest keys by volume plus an "others" row.
// The flow store streams each block's matches into a CFlowAggregator, so no flow is held. Each instance's
// reply holds every key; reduce_to merges it with the reply's, and the last instance's cuts and labels. A slice without a flow store
// is skipped with an ERROR line; a store that cannot be read fails the request with its error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hub/stores/FlowAggregator.h"
#include "hub/vrpd/SessionQueryBase.h"

namespace re2 {
class RE2;
}

class CAggregateSessions : public CSessionQueryBase {
 public:
  using KeyTCount = VRP::AggregateSessionsResponse_KeyTCount;
  using CountList = google::protobuf::RepeatedPtrField<KeyTCount>;
  using MergeMap = std::map<std::string, SAggCount>;

  CAggregateSessions(const VRP::Message& request, const std::string& configFile, int32_t instance,
                     int32_t instances);
  ~CAggregateSessions() override;

  void operator()();
  void reduce_to(VRP::Message& reply);

  // Emits the n largest keys by volume (an "others" key takes a place but is not emitted there) and, when
  // the rest holds any flow, one "others" row with their totals.
  static void TopNWithOthers(const MergeMap& map, int64_t n, const std::function<void(const KeyTCount&)>& emit);
  // The custom conversation key of a flow: the request's parts joined by "/".
  std::string CustomConversationKey(const dbz::bumpz::CYSessItem& item) const;
  // The aggregator's grouping flags for the request's group-by names.
  static uint16_t GroupFlags(const google::protobuf::RepeatedPtrField<std::string>& names);

 private:
  void AggregateFlowStores(CFlowAggregator& aggregator, const dbz::bumpz::CYSessItem& tmpl,
                           const CVeltTimeWindow& window);
  // Merges the instance's list into the reply's, cuts it and resolves the kept keys in `group` (none when empty).
  void MergeField(const CountList& mine, CountList& reply, const char* group, bool attributes);

  const VRP::AggregateSessionsRequest& m_req;
  std::map<std::string, std::unique_ptr<re2::RE2>> m_customPatterns;
};
