#pragma once
// COUNTER_ITEM_NG_REQUEST: one key's series of one counter group over a window, answered as the counter item
// query answers (COUNTER_ITEM_RESPONSE), but with the summary blocks always filled, long windows read from
// the coarsest re-bucketed copy ("resol.<ID>") they allow, rate counters (meter type 4) scaled by the store's
// interval length into volumes (block 11), negative samples counted as 0, and gaps in the series marked with
// zero buckets. volumes_only 0 is the series and the summary, 1 the summary alone; other values and a
// percentile above 100 are error replies. A store that cannot be read is skipped with a WARN line.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/queries/PercentileStreamer.h"
#include "hub/vrpd/QueryBase.h"

class CQCounterItemNG : public CQueryBase {
 public:
  CQCounterItemNG(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();
  // Merges msgResponse into the reply shared by the instances, in instance order.
  void reduce_to(VRP::Message& reply);

  uint32_t GetBucketSize(const std::string& group) const;
  // One bucket: a series entry (volumes_only 0) and, always, the summary blocks.
  void EmitBucket(const timeval& time, int count, const int64_t* values);
  // One sample into its second's bucket and into the rate volumes; negative values count as 0.
  void AddSample(const timeval& time, int count, const uint64_t* values);
  // True when dir/kcache.0 is a file that holds the key.
  static bool KeyInCache(const std::string& dir, const std::string& key);

 private:
  using Buckets = std::map<int64_t, std::vector<int64_t>>;
  // Zero buckets where the series skips more than one interval of `intervalSecs`.
  void MarkGaps(uint32_t intervalSecs);

  const VRP::CounterItemNGRequest& m_req;
  Buckets m_buckets;
  std::vector<int32_t> m_meterTypes;
  uint32_t m_intervalSecs = 0;  // of the directory being read
  std::vector<CPercentileStreamer> m_estimators;
};
