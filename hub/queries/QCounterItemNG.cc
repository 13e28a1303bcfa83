/*
 * Builds one key's series with a value per meter type in a bucket, zero buckets at the edges of
 * gaps, and a volume per meter. For a directory, operator() first stores the store's interval in
 * m_intervalSecs, then lets AddSample fill m_buckets and the volumes, then calls MarkGaps;
 * AddSample scales by that interval, so the order matters. Emission and percentiles wait until the
 * directories are done, because samples from several of them can fall on one second. reduce_to
 * rebuilds the summary from the merged series, or combines the summaries when there is none.
 */
#include "hub/queries/QCounterItemNG.h"

#include <algorithm>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/queries/CounterItemSupport.h"
#include "hub/queries/QueryValues.h"
#include "hub/stores/TrfCacheDB.h"
#include "hub/stores/TrfIntervalFileR.h"
#include "idl/PBufUtils.h"

namespace {

// The meter type whose samples AddSample multiplies by the interval length to get a volume; other
// types are summed as they are.
constexpr int32_t kRateCounter = 4;

using veltor::queries::SatAdd;

int64_t Sum(int64_t a, int64_t b) { return SatAdd(a, b); }

using veltor::queries::CombineInto;

int64_t Max(int64_t a, int64_t b) { return std::max(a, b); }
int64_t Min(int64_t a, int64_t b) { return std::min(a, b); }

}  // namespace

// The reference points into the request, which must live as long as this object.
CQCounterItemNG::CQCounterItemNG(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                 int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.counter_item_ng_request()) {}

uint32_t CQCounterItemNG::GetBucketSize(const std::string& group) const {
  return veltor::queries::CounterBucketSeconds(csConfigDB, group);
}

// The file test comes first, so a directory without a cache answers false and nothing is opened.
// The key goes in with its length and may hold any byte.
bool CQCounterItemNG::KeyInCache(const std::string& dir, const std::string& key) {
  const std::string cache = dir + "/kcache.0";
  return MiscUtils::ValidFile(cache) && veltor::trf::CTrfCacheDBR(cache).HasKey(key.data(), key.size());
}

void CQCounterItemNG::operator()() {
  const std::string& group = m_req.counter_group();
  CScopedTimeLog timer("Thr-Task - CQCounterItemNG        ", " %s k=%s l=%s", group.c_str(),
                       m_req.key().key().c_str(), m_req.key().label().c_str());
  CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  const std::string key = veltor::queries::BeginCounterItem(*this, m_req, window, msgResponse);
  if (!IsOwnInstanceKey(key)) {
    VELTLOG(DEBUG) << "[QCI] Skipping wrong color for " << key << " : key color=" << KeyHash(key)
                   << ",  currentinstancecolor=" << nOperInstance;
    return;
  }

  const std::vector<SResolution> resolutions = LoadResolutions();
  // Needed before the first sample, as the number of types sets the width of the buckets and of
  // the volumes block.
  m_meterTypes = CounterVarTypes(ResolverCounterGUID(group));
  const int bucketSecs = static_cast<int>(GetBucketSize(group));
  for (const auto& [slice, groupDir] : DBFilesForInterval(window, group)) {
    if (!PathMatchesProbe(*pProbeFilter, groupDir)) continue;
    const std::string dir = ResolutionPath(window, groupDir, resolutions, "bfilters.tbl").first;
    try {
      // A group directory that holds only other tables of the slice (toppers, keys) has no series to read.
      if (!MiscUtils::ValidFile(dir + "/bfilters.tbl")) {
        VELTLOG(DEBUG) << "[QCI] Trf: no traffic store in " << dir;
        continue;
      }
      {
        // The block ends the table's life before ReadKeySamples works on the same directory.
        veltor::trf::TrfOffsetsR table;
        table.OpenBloomFilters(dir);
        m_intervalSecs = table.Header().interval_secs;
      }
      veltor::queries::ReadKeySamples(dir, key, window, bucketSecs,
                                      [this](const timeval& t, int n, const uint64_t* v) { AddSample(t, n, v); });
      // Uses this directory's own interval. A later directory may still bring samples for a marked
      // second; AddSample then adds them to the zeros. A read that throws skips this step but
      // keeps the samples added so far.
      MarkGaps(m_intervalSecs);
    } catch (const std::exception& e) {
      VELTLOG(WARN) << "[QCI] Trf: error reading time series " << dir << " err=" << e.what();
    }
  }

  const int64_t percentile = m_req.get_percentile();
  for (const auto& [second, values] : m_buckets) {
    EmitBucket(timeval{static_cast<time_t>(second), 0}, static_cast<int>(values.size()), values.data());
    if (percentile == 0 || values.empty()) continue;
    // Estimators grow to the widest bucket. The zero buckets from MarkGaps are inserted like real
    // ones and so pull low percentiles towards 0.
    if (m_estimators.size() < values.size()) m_estimators.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) m_estimators[i].Insert(values[i]);
  }
  if (percentile != 0) {
    VRP::StatsArray* block = msgResponse.mutable_counter_item_response()->mutable_percentiles();
    if (!block->has_ts()) block->set_ts(m_buckets.empty() ? 0 : m_buckets.begin()->first);
    // A positive percentile adds one value per meter; without buckets there are no estimators, and
    // the block holds just its time.
    if (percentile > 0)
      for (const CPercentileStreamer& estimator : m_estimators) block->add_values(estimator.Quantile(percentile));
  }
}

// One sample feeds two results: the bucket of its second and the running volumes, which span the
// whole window.
void CQCounterItemNG::AddSample(const timeval& time, int count, const uint64_t* raw) {
  // The stores keep values as unsigned; a negative meter value (a counter that an SNMP agent reset) reads
  // back as its two's complement.
  int64_t values[veltor::trf::kMaxValues];
  // Keeps the copy within the fixed array; values beyond kMaxValues are dropped.
  count = std::min(count, veltor::trf::kMaxValues);
  bool scrubbed = false;
  for (int i = 0; i < count; ++i) {
    values[i] = static_cast<int64_t>(raw[i]);
    if (values[i] < 0) {
      // Zeroed before the sums are made, so a reset counter cannot take away from what other
      // samples added.
      values[i] = 0;
      scrubbed = true;
    }
  }
  if (scrubbed) VELTLOG(DEBUG) << "[QCI] Trf: Scrubbed a spurious negative maybe SNMP ";

  const size_t meters = m_meterTypes.size();
  std::vector<int64_t>& bucket = m_buckets[static_cast<int64_t>(time.tv_sec)];
  // Sized by the meter types and not by the sample, so buckets from different stores have the same
  // width. With 3 types, a sample of 5 values adds its first three, and one of 2 leaves the third
  // at its present sum.
  if (bucket.empty()) bucket.assign(meters, 0);
  const size_t n = std::min(bucket.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) bucket[i] = SatAdd(bucket[i], values[i]);

  VRP::StatsArray* volumes = msgResponse.mutable_counter_item_response()->mutable_volumes();
  // The index must be below the number of meter types; a meter that the sample lacks counts as 0.
  const auto volume = [&](size_t i) {
    const int64_t v = i < static_cast<size_t>(count) ? values[i] : 0;
    if (m_meterTypes[i] != kRateCounter) return v;
    int64_t scaled;
    // A rate of 200 over a 60 s interval gives 12000. Negative values are already 0 here, so an
    // overflow can only go upwards and the upper limit is the right stop.
    return __builtin_mul_overflow(v, static_cast<int64_t>(m_intervalSecs), &scaled) ? INT64_MAX : scaled;
  };
  // The first sample creates the block with one value per meter, which gives later samples their
  // places to add to.
  if (volumes->values_size() == 0) {
    volumes->set_ts(0);
    for (size_t i = 0; i < meters; ++i) volumes->add_values(volume(i));
    return;
  }
  // The smallest of the three sizes keeps the index inside the sample, the block and the type
  // list.
  const size_t m = std::min({static_cast<size_t>(count), static_cast<size_t>(volumes->values_size()), meters});
  for (size_t i = 0; i < m; ++i) volumes->set_values(static_cast<int>(i), SatAdd(volumes->values(static_cast<int>(i)), volume(i)));
}

// Puts a zero bucket one interval after the last sample before a gap and one interval before the
// first sample after it, so a drawn line drops to 0 instead of sloping across. With an interval of
// 60 and buckets at 100, 160 and 400, the zeros go to 220 and 340.
void CQCounterItemNG::MarkGaps(uint32_t intervalSecs) {
  if (intervalSecs == 0 || m_buckets.empty()) return;
  const int64_t n = intervalSecs;
  // Collected first and inserted after the loop; inserting during the walk would make the new
  // buckets neighbours in the comparison.
  std::vector<int64_t> gaps;
  for (auto it = m_buckets.begin(); it != m_buckets.end(); ++it) {
    const int64_t t = it->first;
    // The first bucket is compared with itself, so nothing is marked before the series begins.
    const int64_t p = it == m_buckets.begin() ? t : std::prev(it)->first;
    if (t - p > n) gaps.push_back(t - n);
    const auto next = std::next(it);
    if (next != m_buckets.end() && next->first - t > n) gaps.push_back(t + n);
  }
  const size_t width = m_buckets.begin()->second.size();
  // A second that already has a bucket keeps it. Between 100 and 220 with an interval of 60, both
  // sides ask for 160, and one bucket is made.
  for (int64_t t : gaps) m_buckets.try_emplace(t, width, 0);
}

void CQCounterItemNG::EmitBucket(const timeval& time, int count, const int64_t* values) {
  VRP::CounterItemResponse* out = msgResponse.mutable_counter_item_response();
  if (m_req.volumes_only() == 0) {
    VRP::StatsArray* entry = out->add_stats();
    entry->set_ts(time.tv_sec);
    for (int i = 0; i < count; ++i) entry->add_values(values[i]);
  }
  // Runs for both forms: a series reply carries the summary too, and volumes_only just leaves out
  // the entries above.
  veltor::queries::AddSummaryBucket(*out, time.tv_sec, count, values);
}

void CQCounterItemNG::reduce_to(VRP::Message& reply) {
  const VRP::CounterItemResponse& own = msgResponse.counter_item_response();
  const bool series = m_req.volumes_only() == 0;
  VRP::CounterItemResponse* shared = reply.mutable_counter_item_response();
  // Whether the shared reply is still empty is judged by the form asked for; if so, this
  // instance's reply is taken over whole.
  if (series ? shared->stats_size() == 0 : !shared->has_totals()) {
    reply.MergeFrom(msgResponse);
    return;
  }
  if (series ? own.stats_size() == 0 : !own.has_totals()) return;

  std::map<int64_t, VRP::StatsArray> merged = veltor::queries::MergeSeries(own, *shared);
  if (merged.empty()) {
    if (!shared->has_totals()) {
      *shared->mutable_totals() = own.totals();
      *shared->mutable_maximums() = own.maximums();
      *shared->mutable_minimums() = own.minimums();
      *shared->mutable_counts() = own.counts();
    } else {
      CombineInto(*shared->mutable_totals(), own.totals(), Sum);
      CombineInto(*shared->mutable_maximums(), own.maximums(), Max);
      CombineInto(*shared->mutable_minimums(), own.minimums(), Min);
      CombineInto(*shared->mutable_counts(), own.counts(), Sum);
    }
  } else {
    // A reference into the map, read again after the loop; this holds because the loop copies
    // entries into the reply and does not move them out.
    const VRP::StatsArray& first = merged.begin()->second;
    VRP::StatsArray totals = first, maximums = first, minimums = first, counts = first;
    // The count of a meter is the number of merged buckets, zero buckets included: 5 seconds give
    // 5 for each meter.
    for (int i = 0; i < counts.values_size(); ++i) counts.set_values(i, static_cast<int64_t>(merged.size()));
    bool head = true;
    for (auto& [second, entry] : merged) {
      // The blocks started as copies of the first bucket, so adding it again would count it twice.
      if (!head) {
        CombineInto(totals, entry, Sum);
        CombineInto(maximums, entry, Max);
        CombineInto(minimums, entry, Min);
      }
      head = false;
      *shared->add_stats() = entry;
    }
    *shared->mutable_totals() = totals;
    *shared->mutable_maximums() = maximums;
    *shared->mutable_minimums() = minimums;
    *shared->mutable_counts() = counts;
    // One latest value per meter, as each instance's own block holds: those of the last merged bucket.
    VRP::StatsArray latest = merged.rbegin()->second;
    // Carries the first bucket's time although the values are the last bucket's.
    latest.set_ts(first.ts());
    *shared->mutable_latest() = latest;
  }
  // Volumes add up over the instances; they are not rebuilt from the series, whose values are not
  // scaled by the interval.
  if (own.has_volumes()) {
    if (shared->volumes().values_size() > 0)
      CombineInto(*shared->mutable_volumes(), own.volumes(), Sum);
    else
      *shared->mutable_volumes() = own.volumes();
  }
  if (own.has_percentiles()) {
    // Tests for values and not for the block, since a block may hold just a time. Where both sides
    // have values the larger one per meter stays, which is not the percentile of the joined
    // samples.
    if (shared->percentiles().values_size() > 0)
      CombineInto(*shared->mutable_percentiles(), own.percentiles(), Max);
    else
      *shared->mutable_percentiles() = own.percentiles();
  }
}
