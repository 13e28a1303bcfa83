/*
 * Counts the records of a group in one of three ways, chosen by the request: inside a window from
 * the stores, as a grand total from the catalogue plus the slices it has no summary for, or as one
 * value per day from the catalogue. Both ways of counting a slice go through CountStores, which
 * walks the store files and adds up what a statement chosen by file name returns. Counts come from
 * row ids, so no table is read in full just to count it.
 */
#include "hub/queries/MetricsSummary.h"

#include <re2/re2.h>

#include <stdexcept>

#include "common/FileUtils.h"
#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/TextUtils.h"
#include "hub/queries/BoundCursor.h"
#include "idl/PBufUtils.h"

namespace {

// Exactly the store names: a journal beside a store the flush daemon writes is no store.
constexpr const char* kStoreFiles = "^(0\\.alert|\\d+\\.res|0\\.flw|\\d+\\.fts)$";
constexpr int kStoreDepth = 3;

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// "<slice>/<store>/" of a path, for the timing lines.
std::string SliceAndStore(const std::string& path) {
  // Static, so the expression is compiled once and not for each store file.
  static const RE2 pattern("(SLICE[^/]+/[^/]+/)");
  std::string part;
  RE2::PartialMatch(path, pattern, &part);
  return part;
}

}  // namespace

CMetricsSummary::CMetricsSummary(const VRP::Message& request, const std::string& configFile, int32_t instance,
                                 int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.metrics_summary_request()) {}

std::string CMetricsSummary::GroupStoreDir(const std::string& sliceDir, const std::string& groupGuid) {
  std::string guid = groupGuid;
  // The directory names carry the GUID without braces, while the request has them.
  MiscUtils::RemoveSubstring(guid, "{");
  MiscUtils::RemoveSubstring(guid, "}");
  for (const char* prefix : {"a-", "f-", "r-", "s-"}) {
    const std::string dir = sliceDir + "/" + prefix + guid + ".SQT";
    if (MiscUtils::ValidDir(dir)) return dir;
  }
  return {};
}

// Shared walk of the two counting methods, which differ only in the SQL they pick for a path.
int64_t CMetricsSummary::CountStores(const std::string& sliceDir,
                                     const std::function<std::string(const std::string&)>& statement) const {
  const std::string store = GroupStoreDir(sliceDir, m_req.metric_name());
  int64_t result = 0;
  // A slice that never held the group has no directory; that is a count of 0 and not a fault.
  if (store.empty()) return result;
  const bool walked = veltor::utils::proc::L_files_in_directory_log(store, kStoreFiles, kStoreDepth,
                                                                    [&](const std::string& path) {
    CScopedTimeLog timer("RowCnt", "%s", SliceAndStore(path).c_str());
    Proc_Cursor(path, statement(path), [&](sqlite3x::sqlite3_cursor& row) { result += row.getint64(0); });
    // Logs the running sum of the slice so far, not the share of this file.
    timer.Note("= %lld", static_cast<long long>(result));
    return true;
  });
  // A walk that fails part of the way would leave a sum that is too low, so it is an error.
  if (!walked) throw std::domain_error("Error in proc cursor , check qs-xxx log cannot walk " + store);
  return result;
}

// Takes the highest row id as the number of records, read from the end of the table. Flow stores
// hold blocks of ids instead: with a first ID_FROM of 1 and a last ID_TO of 5000 the result is
// 5000 - 1 + 1 = 5000.
int64_t CMetricsSummary::GetSliceMetric_Full(const std::string& sliceDir) const {
  return CountStores(sliceDir, [](const std::string& path) -> std::string {
    if (EndsWith(path, "0.alert")) return " SELECT ROWID FROM ALERTS  ORDER BY ROWID DESC LIMIT 1 ";
    if (EndsWith(path, ".res")) return " SELECT ROWID FROM RESOURCES ORDER BY ROWID DESC LIMIT 1 ";
    if (EndsWith(path, "0.flw"))
      return "SELECT (SELECT ID_TO FROM ZFLOWBLOCKS ORDER BY ID_TO DESC LIMIT 1) - (SELECT ID_FROM FROM ZFLOWBLOCKS "
             "ORDER BY ID_FROM ASC LIMIT 1) + 1 AS total_flows_indexed;";
    // kStoreFiles lets only four kinds of names through, so what remains here is an ".fts" file.
    return " SELECT ROWID FROM VELTOR_FTSC ORDER BY ROWID DESC LIMIT 1 ;";
  });
}

int64_t CMetricsSummary::GetSliceMetric_TimeWindow(const std::string& sliceDir, const CVeltTimeWindow& window) const {
  // The span of ids in the window, both ends counted; an empty selection is NULL and adds nothing.
  const std::string between = window.to_query_between();
  // Ids 40 to 95 in the window count as 95 - 40 + 1 = 56.
  return CountStores(sliceDir, [&](const std::string& path) -> std::string {
    if (EndsWith(path, "0.alert"))
      return " SELECT MAX(ID) - MIN(ID) + 1 FROM ALERTS  WHERE BUCKETTS " + between + ";";
    if (EndsWith(path, ".res"))
      return " SELECT MAX(ID) - MIN(ID) + 1 FROM RESOURCES   WHERE BUCKETTS " + between + ";";
    // A flow block counts with all its ids when either of its end times lies in the window.
    if (EndsWith(path, "0.flw"))
      return " SELECT MAX(ID_TO) - MIN(ID_FROM) + 1 FROM ZFLOWBLOCKS  WHERE (TS_FROM  " + between + ") OR (TS_TO  " +
             between + ");";
    return " SELECT ROWID FROM VELTOR_FTSC ORDER BY ROWID DESC LIMIT 1 ;";
  });
}

void CMetricsSummary::operator()() {
  CScopedTimeLog timer("Thr-Task - CMetricsSummary");
  msgResponse.set_command(VRP::Message::METRICS_SUMMARY_RESPONSE);
  VRP::MetricsSummaryResponse* resp = msgResponse.mutable_metrics_summary_response();
  resp->set_metric_name(m_req.metric_name());
  IID iid;
  // Parsed only to check the form; the text itself is what is used from here on.
  if (!MiscUtils::ParseGUIDString(m_req.metric_name(), iid))
    throw std::invalid_argument("Invalid GUID format: " + m_req.metric_name());

  if (m_req.has_time_interval()) {
    const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
    int64_t total = 0;
    L_each_slice_for_interval(window, [&](int32_t, const std::string& slice) {
      total += GetSliceMetric_TimeWindow(slice, window);
    });
    // The single value is stamped with the start of the window.
    CPBufUtils::SetStatsTuple(resp->add_values(), timeval{window.from.tv_sec, 0}, static_cast<double>(total));
    return;
  }

  const std::vector<std::string> name{m_req.metric_name()};
  if (m_req.totals_only()) {
    timeval at{0, 0};
    int64_t total = 0;
    // An aggregate without GROUP BY returns one row even when nothing matches; its NULLs then
    // leave the time and the total at 0.
    BoundCursor(CatalogPath(), kSliceBusyMs,
                " SELECT MIN(first_flush_ts), MAX(last_flush_ts), SUM(metric_value) FROM metrics_summary "
                " JOIN slices ON slices.id = metrics_summary.slice_id WHERE metric_name = ? ;",
                name, false, [&](sqlite3x::sqlite3_cursor& row) {
                  at.tv_sec = row.getint64(0);
                  total += row.getint64(2);
                });
    // Slices the catalogue has no summary for are counted from their stores, so each slice enters
    // the total by one way only. The time stamp still comes from the summarized slices alone.
    L_each_slice_without_metrics([&](const std::string& slice) { total += GetSliceMetric_Full(slice); });
    CPBufUtils::SetStatsTuple(resp->add_values(), at, static_cast<double>(total));
    return;
  }

  // Whole UTC days: integer division of the (integer) flush times.
  BoundCursor(CatalogPath(), kSliceBusyMs,
              " SELECT MIN(first_flush_ts), MAX(last_flush_ts), SUM(metric_value) FROM metrics_summary "
              " JOIN slices ON slices.id = metrics_summary.slice_id WHERE metric_name = ? "
              " GROUP BY first_flush_ts / 86400 ORDER BY first_flush_ts / 86400 ;",
              name, false, [&](sqlite3x::sqlite3_cursor& row) {
                // A slice belongs as a whole to the day of its first flush, and the value carries
                // the earliest such time, not midnight: first flushes at 90000 and 100000 both
                // divide to day 1 and give one value at 90000.
                CPBufUtils::SetStatsTuple(resp->add_values(), timeval{row.getint64(0), 0},
                                          static_cast<double>(row.getint64(2)));
              });
}
