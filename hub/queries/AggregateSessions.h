#pragma once
// AGGREGATE_SESSIONS_REQUEST: the flows of one session group in a window counted per key (addresses,
// ports, protocol, exporters and interfaces, home-side ports, home and external hosts, conversations,
// custom conversations, flow tags), each group cut to the N largest keys by volume plus an "others" row.
// The flow store streams each block's matches into a CFlowAggregator, so no flow is held. Each instance
// holds its totals of every key; reduce_to merges them with the reply's, and the last instance's cuts and
// labels. A slice without a flow store
// is skipped with an ERROR line; a store that cannot be read fails the request with its error.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  using Ranked = std::pair<std::string_view, SAggCount>;

  CAggregateSessions(const VRP::Message& request, const std::string& configFile, int32_t instance,
                     int32_t instances);
  ~CAggregateSessions() override;

  void operator()();
  void reduce_to(VRP::Message& reply);

  // Emits the n largest keys by volume, equal volumes by key (an "others" key takes a place but is not
  // emitted there) and, when the rest holds any flow, one "others" row with their totals.
  static void TopNWithOthers(const MergeMap& map, int64_t n, const std::function<void(const KeyTCount&)>& emit);
  // The same over a list, which it reorders.
  static void TopNWithOthers(std::vector<Ranked>& list, int64_t n, const std::function<void(const KeyTCount&)>& emit);
  // The custom conversation key of a flow: the request's parts joined by "/".
  std::string CustomConversationKey(const dbz::bumpz::CYSessItem& item) const;
  // The aggregator's grouping flags for the request's group-by names.
  static uint16_t GroupFlags(const google::protobuf::RepeatedPtrField<std::string>& names);

 private:
  void AggregateFlowStores(CFlowAggregator& aggregator, const dbz::bumpz::CYSessItem& tmpl,
                           const CVeltTimeWindow& window);
  // Adds the reply's list into the instance's totals, which become the reply's list, cut and with the kept
  // keys resolved in `group` (none when empty) at the last instance.
  void MergeField(KeyCounts& mine, CountList& reply, const char* group, bool attributes);

  const VRP::AggregateSessionsRequest& m_req;
  std::map<std::string, std::unique_ptr<re2::RE2>> m_customPatterns;
  std::unique_ptr<CFlowAggregator> m_agg;  // the instance's totals, from operator() to reduce_to
};
