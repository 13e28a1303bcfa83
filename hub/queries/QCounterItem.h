#pragma once
// COUNTER_ITEM_REQUEST: one key's series of one counter group over a window, or its summary (sums, maxima,
// minima, bucket counts, latest values), with a percentile per meter on request. Run once per operator
// instance; an instance reads its own slices only, and nothing when the key hashes to another instance.
// Samples come from each store's key cache when it holds the key, else from its traffic-interval files;
// samples of one second are added together.
//
// A request that cannot be answered whole is an error reply: an unknown volumes_only, a percentile above
// 100, a store or configuration database that fails while read, buckets wider than the first one when
// percentiles are asked.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/queries/PercentileStreamer.h"
#include "hub/vrpd/QueryBase.h"

class CQCounterItem : public CQueryBase {
 public:
  CQCounterItem(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills msgResponse for this instance. Throws std::domain_error for a request it refuses or a store it
  // cannot read, and lets the key resolution's errors pass.
  void operator()();
  // Merges msgResponse into the reply shared by the instances, in instance order.
  void reduce_to(VRP::Message& reply);

  // The group's bucket length in seconds from the configuration database; 60 without a row.
  uint32_t GetBucketSize(const std::string& group) const;
  // One bucket into msgResponse: a series entry (volumes_only 0) or the summary blocks (1).
  void EmitBucket(const timeval& time, int count, const int64_t* values);

 private:
  using Buckets = std::map<int64_t, std::vector<int64_t>>;
  void ReadDirectory(const std::string& dir, const std::string& key, const CVeltTimeWindow& window, Buckets& buckets);

  const VRP::CounterItemRequest& m_req;
  std::vector<CPercentileStreamer> m_estimators;
};
