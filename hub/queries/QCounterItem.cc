/*
 * Answers for one key by adding up its samples per second over the group's directories and then
 * emitting the sums in time order. ReadDirectory fills a local bucket map, EmitBucket turns a
 * bucket into a series entry or feeds it to the summary, and the estimators see the same buckets,
 * so percentiles are taken over the sums and not over single samples. reduce_to then joins the
 * instances' replies, by second for a series and block by block for a summary.
 */
#include "hub/queries/QCounterItem.h"

#include <algorithm>
#include <stdexcept>

#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/queries/CounterItemSupport.h"
#include "hub/queries/QueryValues.h"
#include "idl/PBufUtils.h"

namespace {

void AppendValues(VRP::StatsArray& block, int count, const int64_t* values) {
  for (int i = 0; i < count; ++i) block.add_values(values[i]);
}

using veltor::queries::CombineInto;

// Saturating, so a long window stops at the 64-bit limit instead of wrapping to the other sign.
int64_t Sum(int64_t a, int64_t b) { return veltor::queries::SatAdd(a, b); }

}  // namespace

CQCounterItem::CQCounterItem(const VRP::Message& request, const std::string& configFile, int32_t instance,
                             int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.counter_item_request()) {}

void CQCounterItem::operator()() {
  const std::string& group = m_req.counter_group();
  CScopedTimeLog timer("Thr-Task - CQCounterItem        ", " %s k=%s l=%s", group.c_str(), m_req.key().key().c_str(),
                       m_req.key().label().c_str());
  CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  const int64_t percentile = m_req.get_percentile();
  // The key returned here, not the one in the request, is hashed and read below.
  const std::string key = veltor::queries::BeginCounterItem(*this, m_req, window, msgResponse);
  VRP::CounterItemResponse* out = msgResponse.mutable_counter_item_response();

  // Tested after the reply has been started and before a store is opened, so an instance that does
  // not own the key costs no slice reads.
  if (!IsOwnInstanceKey(key)) {
    VELTLOG(DEBUG) << "[QCI] Skipping wrong color for " << key << " : key color=" << KeyHash(key)
                   << ",  currentinstancecolor=" << nOperInstance;
    return;
  }

  // Ordered by second, which gives the series its time order and makes begin() the earliest
  // bucket.
  Buckets buckets;
  for (const auto& [slice, dir] : DBFilesForInterval(window, group)) {
    if (PathMatchesProbe(*pProbeFilter, dir)) ReadDirectory(dir, key, window, buckets);
  }

  for (const auto& [second, values] : buckets) {
    const timeval time{static_cast<time_t>(second), 0};
    EmitBucket(time, static_cast<int>(values.size()), values.data());
    if (percentile == 0) continue;
    // The earliest bucket fixes the number of estimators. After a first bucket of 3 meters, one of
    // 5 throws below, while one of 2 is accepted and leaves the third estimator without that
    // sample.
    if (m_estimators.empty()) m_estimators.resize(values.size());
    // A bucket wider than the first one has meters without an estimator: no percentile can be answered
    // for them, and answering for the others alone would pass a partial reply off as whole.
    if (values.size() > m_estimators.size())
      throw std::domain_error("Percentile requested over buckets of " + std::to_string(m_estimators.size()) +
                              " and " + std::to_string(values.size()) + " meters");
    for (size_t i = 0; i < values.size(); ++i) m_estimators[i].Insert(values[i]);
  }

  if (percentile != 0) {
    VRP::StatsArray* block = out->mutable_percentiles();
    // The block is stamped with the earliest bucket's second, or 0 when there was no data, unless
    // it already has a time.
    if (!block->has_ts()) block->set_ts(buckets.empty() ? 0 : buckets.begin()->first);
    if (percentile > 0)
      for (const CPercentileStreamer& estimator : m_estimators) block->add_values(estimator.Quantile(percentile));
  }
}

void CQCounterItem::ReadDirectory(const std::string& dir, const std::string& key, const CVeltTimeWindow& window,
                                  Buckets& buckets) {
  const auto add = [&buckets](const timeval& time, int count, const uint64_t* values) {
    // A single lookup both finds the second's bucket and tells whether it is new; a new one takes
    // the sample's values as they are.
    auto [bucket, fresh] = buckets.try_emplace(static_cast<int64_t>(time.tv_sec));
    if (fresh) {
      bucket->second.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) bucket->second.push_back(static_cast<int64_t>(values[i]));
      return;
    }
    // The first sample of a second fixes the bucket's width: a sample of 5 values added to a
    // bucket of 3 changes three sums, and its last two values are dropped.
    const size_t n = std::min(bucket->second.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < n; ++i) bucket->second[i] = veltor::queries::SatAdd(bucket->second[i], values[i]);
  };
  try {
    // Samples added before an exception stay in the buckets.
    veltor::queries::ReadKeySamples(dir, key, window, static_cast<int>(GetBucketSize(m_req.counter_group())), add);
  } catch (const std::exception& e) {
    // One damaged store (a table torn by a crash) must not hide the other layers' and slices' samples.
    VELTLOG(WARN) << "[QCI] Trf: error reading time series " << dir << " err=" << e.what();
  }
}

uint32_t CQCounterItem::GetBucketSize(const std::string& group) const {
  return veltor::queries::CounterBucketSeconds(csConfigDB, group);
}

void CQCounterItem::EmitBucket(const timeval& time, int count, const int64_t* values) {
  VRP::CounterItemResponse* out = msgResponse.mutable_counter_item_response();
  if (m_req.volumes_only() == 0) {
    VRP::StatsArray* entry = out->add_stats();
    entry->set_ts(time.tv_sec);
    AppendValues(*entry, count, values);
    return;
  }
  veltor::queries::AddSummaryBucket(*out, time.tv_sec, count, values);
}

void CQCounterItem::reduce_to(VRP::Message& reply) {
  const VRP::CounterItemResponse& own = msgResponse.counter_item_response();
  const bool series = m_req.volumes_only() == 0;
  VRP::CounterItemResponse* shared = reply.mutable_counter_item_response();
  // The reply counts as empty by the form asked for: no series entries, or no totals block. The
  // first instance with something to say is then taken over whole, percentiles included.
  if (series ? shared->stats_size() == 0 : !shared->has_totals()) {
    reply.MergeFrom(msgResponse);
    return;
  }
  if (series ? own.stats_size() == 0 : !own.has_totals()) return;

  // The loop appends the merged entries to the shared reply and takes stats_size() 0 as its first
  // round, so it relies on MergeSeries having emptied the shared series.
  std::map<int64_t, VRP::StatsArray> merged = veltor::queries::MergeSeries(own, *shared);
  VRP::StatsArray totals;
  for (auto& [second, entry] : merged) {
    if (shared->stats_size() == 0) {
      // Copies the first entry for its time and width, then zeroes the values, because that entry
      // is added like the others just below.
      totals = entry;
      for (int i = 0; i < totals.values_size(); ++i) totals.set_values(i, 0);
    }
    // Has to come before the entry is moved into the reply.
    CombineInto(totals, entry, Sum);
    *shared->add_stats() = std::move(entry);
  }
  if (series) {
    if (shared->stats_size() == 0)
      shared->clear_totals();
    else
      *shared->mutable_totals() = totals;
    return;
  }
  // Without a series the blocks are joined one by one: sums and counts add up, extremes take the
  // larger or smaller value.
  CombineInto(*shared->mutable_totals(), own.totals(), Sum);
  CombineInto(*shared->mutable_maximums(), own.maximums(), [](int64_t a, int64_t b) { return std::max(a, b); });
  CombineInto(*shared->mutable_minimums(), own.minimums(), [](int64_t a, int64_t b) { return std::min(a, b); });
  CombineInto(*shared->mutable_counts(), own.counts(), Sum);
  if (own.has_percentiles())
    CombineInto(*shared->mutable_percentiles(), own.percentiles(), [](int64_t a, int64_t b) { return std::max(a, b); });
}
