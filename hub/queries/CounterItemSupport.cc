#include "hub/queries/CounterItemSupport.h"

#include <sqlite3.h>

#include "common/FileUtils.h"
#include "common/sqlite3x.h"
#include "hub/queries/QueryValues.h"
#include "hub/stores/TrfCacheDB.h"
#include "hub/stores/TrfStreamerQ.h"

namespace veltor::queries {

uint32_t CounterBucketSeconds(const std::string& configDB, const std::string& group) {
  int64_t ms = 60000;
  sqlite3x::sqlite3_connection con;
  con.open(configDB, SQLITE_OPEN_READONLY);
  con.setbusytimeout(2000);
  sqlite3x::sqlite3_transaction trans(con);
  sqlite3x::sqlite3_command cmd(con, "SELECT BucketSizeMS FROM VELTOR_COUNTER_GROUPS WHERE CounterGUID = ?;");
  cmd.bind(1, group);
  sqlite3x::sqlite3_cursor cursor = cmd.executecursor();
  while (cursor.step()) ms = cursor.getint(0);
  return static_cast<uint32_t>(ms / 1000);
}

size_t ReadKeySamples(const std::string& dir, const std::string& key, const CVeltTimeWindow& window, int bucketSecs,
                      const veltor::trf::RecordFn& fn) {
  size_t items = 0;
  const auto counted = [&](const timeval& t, int n, const uint64_t* v) {
    fn(t, n, v);
    ++items;
  };
  const std::string cache = dir + "/kcache.0";
  if (MiscUtils::ValidFile(cache)) {
    veltor::trf::CTrfCacheDBR reader(cache);
    if (reader.HasKey(key.data(), key.size())) {
      reader.QueryKey(key.data(), key.size(), window, counted);
      VELTLOG(DEBUG) << "[QCI] Trf: Cache Hit - returned stats from cache " << dir << " items=" << items;
      return items;
    }
  }
  // A group directory that holds only other tables of the slice (toppers, keys) has no series to read.
  if (!MiscUtils::ValidFile(dir + "/bfilters.tbl")) {
    VELTLOG(DEBUG) << "[QCI] Trf: no traffic store in " << dir;
    return 0;
  }
  veltor::trf::CTrfStreamerQ streamer(dir);
  streamer.query_packed(window, key.data(), key.size(), bucketSecs, counted);
  VELTLOG(DEBUG) << "[QCI] Trf: Cache miss - returned stats " << dir << " items=" << items;
  return items;
}

void AddSummaryBucket(VRP::CounterItemResponse& out, int64_t time, int count, const int64_t* values) {
  if (out.totals().values_size() == 0) {
    for (VRP::StatsArray* block : {out.mutable_totals(), out.mutable_maximums(), out.mutable_minimums(),
                                   out.mutable_counts(), out.mutable_latest(), out.mutable_percentiles()})
      block->set_ts(time);
    for (int i = 0; i < count; ++i) {
      for (VRP::StatsArray* block : {out.mutable_totals(), out.mutable_maximums(), out.mutable_minimums(),
                                     out.mutable_latest()})
        block->add_values(values[i]);
      out.mutable_counts()->add_values(1);
    }
    return;
  }
  const int n = std::min(count, out.totals().values_size());
  for (int i = 0; i < n; ++i) {
    out.mutable_totals()->set_values(i, SatAdd(out.totals().values(i), values[i]));
    out.mutable_maximums()->set_values(i, std::max(out.maximums().values(i), values[i]));
    out.mutable_minimums()->set_values(i, std::min(out.minimums().values(i), values[i]));
    out.mutable_counts()->set_values(i, out.counts().values(i) + 1);
    out.mutable_latest()->set_values(i, values[i]);
  }
}

std::map<int64_t, VRP::StatsArray> MergeSeries(const VRP::CounterItemResponse& own, VRP::CounterItemResponse& shared) {
  std::map<int64_t, VRP::StatsArray> merged;
  for (const VRP::StatsArray& entry : own.stats()) merged.emplace(entry.ts(), entry);
  for (const VRP::StatsArray& entry : shared.stats()) {
    auto [at, fresh] = merged.try_emplace(entry.ts(), entry);
    if (!fresh) CombineInto(at->second, entry, [](int64_t a, int64_t b) { return SatAdd(a, b); });
  }
  shared.clear_stats();
  return merged;
}

}  // namespace veltor::queries
