#pragma once
// What the two counter item queries (CQCounterItem, CQCounterItemNG) share: the request's checks, key and
// window, the group's bucket length, and the read of one group directory's samples for a key.

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "common/VeltLogger.h"
#include "hub/stores/TrfIntervalFileR.h"
#include "hub/vrpd/QueryBase.h"

namespace veltor::queries {

// Refuses a percentile above 100, a volumes_only other than 0 or 1, a key with neither key nor label and a
// request without a window (std::domain_error); sets the reply's
// command, group and key (label resolved, attributes on request) and clips the window to the key's
// valid_from. Returns the key. `Request` is either counter item request; both have the same fields.
template <class Request>
std::string BeginCounterItem(CQueryBase& query, const Request& req, CVeltTimeWindow& window, VRP::Message& reply) {
  if (req.get_percentile() > 100) {
    VELTLOG(ERROR) << "[QCI] Invalid value for get_percentile found in VRP request value=" << req.get_percentile()
                   << " must be in range 1..100 inclusive";
    throw std::domain_error("Invalid percentile requested, must be in range [1..100]");
  }
  const int64_t mode = req.volumes_only();
  if (mode != 0 && mode != 1) {
    VELTLOG(ERROR) << "[QCI] Trf: unknown value for volumes_only " << mode;
    throw std::domain_error("Invalid volumes_only " + std::to_string(mode) + ", must be 0 (series) or 1 (summary)");
  }
  if (!req.key().has_key() && !req.key().has_label()) throw std::domain_error("key: either key or label must be set");
  if (!req.has_time_interval()) throw std::domain_error("a time interval is required");
  const std::string& group = req.counter_group();
  reply.set_command(VRP::Message::COUNTER_ITEM_RESPONSE);
  VRP::CounterItemResponse* out = reply.mutable_counter_item_response();
  out->set_counter_group(group);

  std::string key;
  if (req.key().has_label()) {
    key = query.KeyForLabel(group, req.key().label());
  } else {
    key = req.key().key();
    if (!key.empty() && key[0] == '$') key.erase(0, 1);
  }
  window = query.ClipTimeWin(window, group, key);

  VRP::KeyT* replyKey = out->mutable_key();
  replyKey->set_key(key);
  if (query.IsCrosskeyGroup(group)) {
    query.ResolveCrosskeyKey(group, *replyKey);
  } else {
    query.ResolveKey(group, *replyKey);
    if (req.get_key_attributes()) query.SetKeyAttributes(group, *replyKey);
  }
  return key;
}

// The group's bucket length in seconds from the configuration database; 60 without a row.
uint32_t CounterBucketSeconds(const std::string& configDB, const std::string& group);

// The key's samples in the window from one group directory: from "kcache.0" when it holds the key, else
// from the traffic-interval store. Returns the samples read; a directory without "bfilters.tbl" has none.
// The store's errors propagate.
size_t ReadKeySamples(const std::string& dir, const std::string& key, const CVeltTimeWindow& window, int bucketSecs,
                      const veltor::trf::RecordFn& fn);

// Element by element over the values both blocks have.
template <class Combine>
void CombineInto(VRP::StatsArray& into, const VRP::StatsArray& from, Combine combine) {
  const int n = std::min(into.values_size(), from.values_size());
  for (int i = 0; i < n; ++i) into.set_values(i, combine(into.values(i), from.values(i)));
}

// One bucket into the summary blocks (sums, maxima, minima, counts, latest values); the first bucket also
// stamps them and the percentile block with its time.
void AddSummaryBucket(VRP::CounterItemResponse& out, int64_t time, int count, const int64_t* values);

// The series entries of both replies by time, those of one time added, and the shared reply's entries
// cleared.
std::map<int64_t, VRP::StatsArray> MergeSeries(const VRP::CounterItemResponse& own, VRP::CounterItemResponse& shared);

}  // namespace veltor::queries
