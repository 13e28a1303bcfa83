/*
 * Finds a counter group's top keys by reading one meter's table from the 0.topi files of the
 * slices in the window. operator() chooses between a windowed statement and one for the latest
 * bucket, passes the best entries of a file through a shared add callback into one map, cuts that
 * map again and writes the survivors to msgResponse. The label and percentile passes then work on
 * those survivors in place, so they depend on the cut being done. reduce_to folds one instance's
 * msgResponse into the shared reply; it needs instance order, because the last instance turns the
 * summed group average into a mean.
 */
#include "hub/queries/QCounterGroupTopper.h"

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "common/FileUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/queries/PercentileStreamer.h"
#include "hub/queries/QueryValues.h"
#include "hub/queries/RankedToppers.h"
#include "hub/queries/TopperTables.h"
#include "hub/vrpd/SqliteRegexp.h"
#include "idl/PBufUtils.h"

namespace {

using veltor::queries::HasTable;
using veltor::queries::kGroupTotals;
using veltor::queries::OpenSliceFile;
using veltor::queries::TextHash;

// SQLite parses the REGEXP operator but has no function behind it, so one is registered on the
// connection before the statement is prepared. A failure is logged and not thrown, since a
// statement without a key filter runs without the function.
void RegisterRegexp(sqlite3x::sqlite3_connection& con, const std::string& sql) {
  const int rc = AddSqliteRegexp(con.db());
  if (rc == SQLITE_OK) return;
  VELTLOG(ERROR) << "[QTOP] add function " << "c=" << sqlite3_errcode(con.db()) << ","
                 << "x=" << sqlite3_extended_errcode(con.db()) << "," << "m=" << sqlite3_errmsg(con.db()) << ","
                 << "s=" << sqlite3_errstr(rc) << sql;
}

using Wide = __int128;

// A sum past the 64-bit limits answers the limit it passed.
int64_t Saturated(Wide v) {
  // Both comparisons are made in 128 bits, so the cast below sees a value that fits. A sum of
  // 2^63, for example, answers 2^63 - 1.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// One key's bucket values in one slice file, or its entries merged over the files. Sums are kept wide, so
// they neither wrap nor lose their order; averages are exact quotients, truncated toward zero.
struct KeyTotals {
  Wide sum = 0;
  // The extremes start at the opposite limits, so the first value replaces both, negative values
  // included.
  int64_t max = std::numeric_limits<int64_t>::min();
  int64_t min = std::numeric_limits<int64_t>::max();
  Wide avgSum = 0;  // merged: the sum of the files' averages
  // Rows read for the key in a file's map, entries added in the merged map. It is at least 1 once
  // an entry has been filled, which the divisions by it rely on.
  int64_t count = 0;
};

using TotalsMap = std::unordered_map<std::string, KeyTotals, TextHash, std::equal_to<>>;

// Looks the key up as a view and builds a string when the key is new, so repeated keys cost no
// allocation. The reference stays valid over later insertions, as a rehash of an unordered_map
// does not move its elements.
KeyTotals& TotalsOf(TotalsMap& totals, std::string_view key) {
  auto at = totals.find(key);
  if (at == totals.end()) at = totals.emplace(std::string(key), KeyTotals{}).first;
  return at->second;
}

// The `keep` entries with the largest sums (smallest for a bottom list), ties by key, handed to `add` in
// that order.
template <class Add>
void BestOf(const TotalsMap& totals, int64_t keep, bool bottom, Add add) {
  using Entry = const TotalsMap::value_type*;
  // Pointers are sorted instead of copied entries; the map must stay unchanged until the last add
  // call has returned.
  std::vector<Entry> order;
  order.reserve(totals.size());
  for (const auto& entry : totals) order.push_back(&entry);
  // With 3 entries and a keep of 11 the cut is the end of the list, and the whole list is sorted
  // and handed over.
  const auto cut = order.begin() + std::min<int64_t>(keep, static_cast<int64_t>(order.size()));
  // Puts the entries before the cut in order and leaves those after it in no particular order,
  // which is enough as they are not read.
  std::partial_sort(order.begin(), cut, order.end(), [bottom](Entry a, Entry b) {
    if (a->second.sum != b->second.sum) return bottom ? a->second.sum < b->second.sum : a->second.sum > b->second.sum;
    // Keys are unique within the map, so this makes the order total and the result independent of
    // the hash order.
    return a->first < b->first;
  });
  for (auto it = order.begin(); it != cut; ++it) add((*it)->first, (*it)->second);
}

// The (Key, StatVal) rows of a statement grouped by key as SUM, MAX, MIN and AVG group them, and the `keep`
// best handed to `add` as (key, sum, max, min, average). Grouping here rather than in SQLite reads each row
// once instead of sorting the file's rows by key.
template <class Add>
void AggregateRows(sqlite3x::sqlite3_connection& con, sqlite3x::sqlite3_command& cmd, int64_t keep, bool bottom,
                   Add add, int64_t& rowsRead) {
  TotalsMap totals;
  // Room for 65536 keys up front spares the rehashes of a growing table; a file with more keys
  // still works.
  totals.reserve(1 << 16);
  sqlite3_stmt* stmt = cmd.handle();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rowsRead;
    // The text is fetched before its byte count, the order in which SQLite guarantees that both
    // describe the same UTF-8 form. The memory belongs to SQLite and lasts until the next step;
    // TotalsOf copies it when it adds a key.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // A NULL key is counted under the empty key.
    const std::string_view key(text != nullptr ? text : "",
                               text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(stmt, 0)) : 0);
    const int64_t value = sqlite3_column_int64(stmt, 1);
    KeyTotals& t = TotalsOf(totals, key);
    t.sum += value;
    t.max = std::max(t.max, value);
    t.min = std::min(t.min, value);
    ++t.count;
  }
  // The loop ends on any result but a row, so this separates the end of the table from a failed
  // read. Without it a damaged file would yield totals over part of its rows.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("topper rows: ") + sqlite3_errmsg(con.db()));
  sqlite3_reset(stmt);
  BestOf(totals, keep, bottom, [&](const std::string& key, const KeyTotals& t) {
    // The quotient lies between the key's smallest and largest value, so it fits 64 bits. Values 5
    // and 8 give 13 / 2 = 6, and -5 and -8 give -6.
    add(key, t.sum, t.max, t.min, static_cast<int64_t>(t.sum / t.count));
  });
}

}  // namespace

// m_req refers into the request, which therefore has to outlive this object.
CQCounterGroupTopper::CQCounterGroupTopper(const VRP::Message& request, const std::string& configFile,
                                           int32_t instance, int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.counter_group_topper_request()) {}

int64_t CQCounterGroupTopper::Keep() const { return veltor::queries::TopperKeep(m_req.maxitems()); }

std::string CQCounterGroupTopper::TableName() const { return veltor::queries::TopperTableName(m_req.meter()); }

std::vector<SResolution> CQCounterGroupTopper::TopperResolutions(std::vector<SResolution> list) {
  std::erase_if(list, [](const SResolution& r) {
    // operator() divides a copy's values by TopperBucketSize / 300 in whole numbers: 3600 gives
    // 12, while 299 would give 0 and a division by zero.
    if (r.TopperBucketSize >= 300) return false;
    VELTLOG(ERROR) << "[QTOP] Resolution ID=" << r.ID << " refused: TopperBucketSize " << r.TopperBucketSize
                   << " is below 300 s, its topper copies are not read";
    return true;
  });
  return list;
}

void CQCounterGroupTopper::operator()() {
  const std::string& group = m_req.counter_group();
  const int meter = static_cast<int>(m_req.meter());
  CScopedTimeLog timer("Thr-Task - CQCounterGroupTopper ", " %s %d ", group.c_str(), meter);
  GroupDirName(group);  // a GUID that cannot name a directory is the request's fault, not the database's
  const char* order = Bottom() ? "ASC" : "DESC";
  const std::string keep = std::to_string(Keep());
  // Reset here so that RowsRead() describes the latest run when the object is used again.
  m_rowsRead = 0;

  // The slice files' entries merged by key: SUM, MAX and MIN of theirs and the mean of their averages.
  TotalsMap merged;
  const std::string table = TableName();
  std::string pattern;
  std::string filter;
  // Checks the pattern before a slice file is opened, so a bad one is reported with its field name
  // and not as a database error. The pattern is bound as a parameter later and does not become
  // part of the SQL text.
  const auto compileFilter = [&](const std::string& text, const char* what, const char* condition) {
    const RE2 re(text, RE2::Quiet);
    if (!re.ok()) throw std::domain_error(std::string("Invalid RE2 regex in ") + what + " VRP field " + re.error());
    pattern = text;
    // The group total's row passes whatever the pattern is, so the reply can still carry the total
    // of the whole group beside the filtered keys.
    filter = std::string(" AND (Key = '") + kGroupTotals + "' OR " + condition + ")";
  };
  // When both filters are set, key_filter applies and inverse_key_filter is ignored.
  if (!m_req.key_filter().empty())
    compileFilter(m_req.key_filter(), "key_filter", "Key REGEXP ?");
  else if (!m_req.inverse_key_filter().empty())
    compileFilter(m_req.inverse_key_filter(), "inverse_key_filter", "NOT (Key REGEXP ?)");

  CVeltTimeWindow window;
  std::string sliceSql;
  if (m_req.has_time_interval()) {
    window = CPBufUtils::ToTimewin(m_req.time_interval());
    // Widened before the SQL is built and the slices are picked, so both work with the same
    // bounds.
    window.Expand(60);
    // Grouped by AggregateRows: the file's top sums by key, as GROUP BY Key ORDER BY SUM(StatVal) LIMIT keep.
    sliceSql = "SELECT Key, StatVal FROM " + table + " WHERE BucketTS BETWEEN " + std::to_string(window.from.tv_sec) +
               " AND " + std::to_string(window.to.tv_sec) + filter + ";";
  } else {
    // Without an interval a file contributes its newest bucket, provided that it is not older than
    // 600 s before the window's end: with an end of 10000, buckets from 9400 on qualify. StatVal
    // is selected four times because, within one bucket, it stands for the sum, the maximum, the
    // minimum and the average that add expects.
    window = LastSliceWindow();
    sliceSql = "SELECT Key, StatVal, StatVal, StatVal, StatVal FROM " + table +
               " WHERE BucketTS = (SELECT MAX(BucketTS) FROM " + table + " WHERE BucketTS >= " +
               std::to_string(static_cast<int64_t>(window.to.tv_sec) - 600) + ")" + filter + " ORDER BY StatVal " +
               order + " LIMIT " + keep + ";";
  }

  // Covers the resolution list, the slice files and the label and percentile passes, so a failure
  // in one of them ends in the same error.
  try {
    const std::vector<SResolution> resolutions = TopperResolutions(LoadResolutions());
    for (const auto& [slice, dir] : DBFilesForInterval(window, group)) {
      // The copies' bottom tables stay empty: bottom lists are always read from the slice's own files.
      const auto [path, resolution] =
          Bottom() ? std::make_pair(dir, int32_t{0}) : ResolutionPath(window, dir, resolutions, "0.topi");
      // The slice's own files need no scaling. A copy with a TopperBucketSize of 3600 s has scale
      // 12, so its bucket value of 1200 counts as 100 per 300 s in the maximum, minimum and
      // average; sums are not scaled, as a longer bucket does not change a total.
      const int64_t scale = resolution < 1 ? 1 : ResolutionById(resolution, resolutions).TopperBucketSize / 300;
      const std::string file = path + "/0.topi";
      if (!PathMatchesProbe(*pProbeFilter, file) || !MiscUtils::ValidFile(file)) continue;
      CScopedTimeLog insertTimer("Topper Insert", " %s %d ", group.c_str(), meter);
      sqlite3x::sqlite3_connection con;
      OpenSliceFile(con, file);
      // Has to come before cmd is constructed, as SQLite looks functions up while it prepares a
      // statement.
      RegisterRegexp(con, sliceSql);
      sqlite3x::sqlite3_transaction trans(con);  // a read snapshot, rolled back
      if (!HasTable(con, table)) continue;
      sqlite3x::sqlite3_command cmd(con, sliceSql);
      // The filter holds the statement's one parameter; without a filter there is nothing to bind.
      if (!pattern.empty()) cmd.bind(1, pattern);
      const auto add = [&](std::string_view key, Wide sum, int64_t max, int64_t min, int64_t avg) {
        KeyTotals& t = TotalsOf(merged, key);
        t.sum += sum;
        t.max = std::max(t.max, max / scale);
        t.min = std::min(t.min, min / scale);
        // Files weigh the same whatever their row counts: an average of 10 over 1 bucket and one
        // of 20 over 11 buckets merge to 15.
        t.avgSum += avg / scale;
        ++t.count;
      };
      // SQL has already ordered and limited these rows, so they go straight to add and the
      // aggregation below is skipped.
      if (!m_req.has_time_interval()) {
        sqlite3x::sqlite3_cursor rows = cmd.executecursor();
        while (rows.step()) {
          ++m_rowsRead;
          add(rows.getstring(0), rows.getint64(1), rows.getint64(2), rows.getint64(3), rows.getint64(4));
        }
        rows.close();
        continue;
      }
      // A copy's windows are ranked lists, so its best keys are found near their tops; the raw files'
      // ranks are the engine's and bottom lists are not copied.
      if (resolution > 0 && !Bottom()) {
        // True ends the work on this file. On false the file is read again in full by
        // AggregateRows, so RankedTop must not have called add by then, or its entries would count
        // twice.
        if (veltor::queries::RankedTop(con, table, window.from.tv_sec, window.to.tv_sec, filter, pattern, Keep(), add,
                                       m_rowsRead))
          continue;
        VELTLOG(WARN) << "[QTOP] " << file << ": " << table << " is not in rank order, every row is read";
      }
      // The file's list is cut before the merge, so a key's merged sum covers the files in which
      // it was among the best. With a Keep() of 11, a key ranked 12th in one file adds nothing
      // from that file.
      AggregateRows(con, cmd, Keep(), Bottom(), add, m_rowsRead);
    }

    msgResponse.set_command(VRP::Message::COUNTER_GROUP_TOPPER_RESPONSE);
    VRP::CounterGroupTopperResponse* out = msgResponse.mutable_counter_group_topper_response();
    out->set_counter_group(group);
    out->set_meter(m_req.meter());
    BestOf(merged, Keep(), Bottom(), [&](const std::string& name, const KeyTotals& t) {
      VRP::KeyT* key = out->add_keys();
      key->set_key(name);
      // The ranking above used the 128-bit sums; the value is limited here, after the order is
      // settled, so two keys that both show the limit still stand in their true order.
      key->set_metric(Saturated(t.sum));
      key->set_metric_max(t.max);
      key->set_metric_min(t.min);
      key->set_metric_avg(static_cast<int64_t>(t.avgSum / t.count));
    });

    // Runs after the cut, so names are looked up for the keys that are sent and no others.
    // Crosskey groups have a resolver of their own and skip ResolveLabels, with its descriptions
    // and attributes.
    if (m_req.spare_8()) {
      if (IsCrosskeyGroup(group))
        ResolveCrosskeyKeys(group, *out->mutable_keys());
      else
        ResolveLabels();
    }
    // A list holding just 0 counts as no request and saves the second read of the files. A 0 among
    // other values gets past this test and is skipped in AddPercentiles.
    const auto& percentiles = m_req.get_percentile();
    if (!percentiles.empty() && !(percentiles.size() == 1 && percentiles[0] == 0)) AddPercentiles();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QTOP] DB Error retrieving datapoints Err :  " << e.what();
    // The caller gets this fixed text; the cause stands in the log line above.
    throw std::domain_error("Database error retrieving toppers in window");
  }
}

// Collects the reply's keys into two maps, has them resolved in one call and then writes the
// results back, instead of a lookup per key. It edits the toppers that operator() has already
// placed in msgResponse.
void CQCounterGroupTopper::ResolveLabels() {
  VRP::CounterGroupTopperResponse* out = msgResponse.mutable_counter_group_topper_response();
  LabelMap labels;
  LabelMap descriptions;
  for (const VRP::KeyT& key : out->keys()) {
    // Seeded with empty text, so a key that the resolver leaves alone ends up with an empty
    // description.
    labels.emplace(key.key(), "");
    descriptions.emplace(key.key(), "");
  }
  ResolveKeysDesc(out->counter_group(), labels, descriptions);
  for (VRP::KeyT& key : *out->mutable_keys()) {
    SetReadableLabel(key, labels);
    key.set_description(descriptions[key.key()]);
    if (m_req.get_key_attributes()) SetKeyAttributes(out->counter_group(), key);
  }
}

// Reads the rows a second time, because the merge kept sums and extremes but not the single values
// a quantile needs. The files are the slice's own and not the copies, so values are neither
// rebucketed nor scaled.
void CQCounterGroupTopper::AddPercentiles() {
  VRP::CounterGroupTopperResponse* out = msgResponse.mutable_counter_group_topper_response();
  const std::string& group = m_req.counter_group();
  const int meter = static_cast<int>(m_req.meter());
  const CVeltTimeWindow window =
      m_req.has_time_interval() ? CPBufUtils::ToTimewin(m_req.time_interval()) : CVeltTimeWindow();
  const std::string select = "SELECT Key, StatVal FROM (SELECT Key, StatVal FROM " + TableName() +
                             " WHERE BucketTS BETWEEN " + std::to_string(window.from.tv_sec) + " AND " +
                             std::to_string(window.to.tv_sec) + ")";
  // These point into the reply's keys, so no key may be added or removed until the files have been
  // read.
  std::vector<const std::string*> keys;
  for (const VRP::KeyT& key : out->keys()) keys.push_back(&key.key());

  // One estimator per key is fed from all files of the window, so the quantile is taken over the
  // single bucket values and not over results per file.
  std::map<std::string, CPercentileStreamer> streamers;
  for (const auto& [slice, dir] : DBFilesForInterval(window, group)) {
    const std::string file = dir + "/0.topi";
    if (!PathMatchesProbe(*pProbeFilter, file) || !MiscUtils::ValidFile(file)) continue;
    CScopedTimeLog streamTimer("Percentile Streamer", " %s %d ", group.c_str(), meter);
    sqlite3x::sqlite3_connection con;
    OpenSliceFile(con, file);
    if (!HasTable(con, TableName())) continue;
    // One bound parameter per key, in as many statements as SQLite's parameter limit needs.
    StepKeyRows(con, select, "Key", keys,
                [&](sqlite3x::sqlite3_cursor& row) { streamers[row.getstring(0)].Insert(row.getint64(1)); });
  }
  for (VRP::KeyT& key : *out->mutable_keys()) {
    const auto streamer = streamers.find(key.key());
    // A key without rows in these files gets no percentile entries, rather than entries of 0.
    if (streamer == streamers.end()) continue;
    for (const int64_t p : m_req.get_percentile()) {
      if (p < 1) {
        VELTLOG(WARN) << "[QTOP] Requesting percentile 0 is an error. CounterGroupTopperRequest";
        continue;
      }
      VRP::KeyT::PercentileT* entry = key.add_percentiles();
      entry->set_percentile(p);
      entry->set_value(streamer->second.Quantile(p));
    }
  }
}

// An exception that escapes a thread's entry function ends the process, so it is turned into text
// here.
void CQCounterGroupTopper::RunTask() {
  try {
    (*this)();
  } catch (const std::exception& e) {
    csErrorText = std::string("cgtopper exception: ") + e.what();
  }
}

// Appends this instance's keys to the reply, then sorts and cuts again. Only the group total is
// combined by name; another key sent by two instances would stand in the list twice.
void CQCounterGroupTopper::reduce_to(VRP::Message& reply) {
  const VRP::CounterGroupTopperResponse& own = msgResponse.counter_group_topper_response();
  reply.set_command(VRP::Message::COUNTER_GROUP_TOPPER_RESPONSE);
  VRP::CounterGroupTopperResponse* shared = reply.mutable_counter_group_topper_response();
  shared->set_meter(own.meter());
  shared->set_counter_group(own.counter_group());

  // The group total's average is the mean of the instances' averages: until the last instance its entry
  // holds their sum, and field 4 (otherwise unused) how many were added.
  const auto totals = [shared]() -> VRP::KeyT* {
    // Searched afresh at each use, because the sort and the cut below move or remove entries.
    for (VRP::KeyT& key : *shared->mutable_keys())
      if (key.key() == kGroupTotals) return &key;
    return nullptr;
  };
  for (const VRP::KeyT& key : own.keys()) {
    VRP::KeyT* total = key.key() == kGroupTotals ? totals() : nullptr;
    if (total == nullptr) {
      *shared->add_keys() = key;
      if (key.key() == kGroupTotals) shared->set_spare_4(1);
      continue;
    }
    total->set_metric(veltor::queries::SatAdd(total->metric(), key.metric()));
    total->set_metric_max(std::max(total->metric_max(), key.metric_max()));
    total->set_metric_min(std::min(total->metric_min(), key.metric_min()));
    total->set_metric_avg(veltor::queries::SatAdd(total->metric_avg(), key.metric_avg()));
    // Averages of 10, 20 and 30 from three instances leave 60 in the entry and 3 in this field,
    // and the last instance makes 20 of them. A total found without a count is taken as one
    // instance's.
    shared->set_spare_4((shared->has_spare_4() ? shared->spare_4() : 1) + 1);
  }

  // The sorts are stable, so keys with equal sums keep the order in which the instances added
  // them.
  auto& keys = *shared->mutable_keys();
  if (Bottom())
    std::stable_sort(keys.begin(), keys.end(), [](const VRP::KeyT& a, const VRP::KeyT& b) { return a.metric() < b.metric(); });
  else
    std::stable_sort(keys.begin(), keys.end(), [](const VRP::KeyT& a, const VRP::KeyT& b) { return a.metric() > b.metric(); });
  while (keys.size() > Keep()) keys.RemoveLast();

  // With 4 instances, numbers 0 to 2 return here and number 3 finishes the average. Dividing
  // earlier would mix a finished mean with averages still to be added.
  if (nOperInstance + 1 < nOperInstances) return;
  if (VRP::KeyT* total = totals(); total != nullptr && shared->spare_4() > 1)
    total->set_metric_avg(total->metric_avg() / shared->spare_4());
  // The count is working state of the merge and is removed before the reply leaves.
  shared->clear_spare_4();
}
