#include "hub/queries/QTopperTrend.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/FileUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/queries/QueryValues.h"
#include "hub/queries/TopperTables.h"
#include "idl/PBufUtils.h"

using veltor::queries::kGroupTotals;

CQTopperTrend::CQTopperTrend(const VRP::Message& request, const std::string& configFile, int32_t instance,
                             int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.topper_trend_request()) {}

void CQTopperTrend::AddPoint(VRP::MeterValues& meter, int64_t bucket, int64_t value) {
  VRP::StatsTuple* point = meter.add_values();
  point->mutable_ts()->set_tv_sec(bucket);
  point->mutable_ts()->set_tv_usec(0);
  point->set_val(value);
  meter.set_total(veltor::queries::SatAdd(meter.total(), value));
}

void CQTopperTrend::operator()() {
  CScopedTimeLog timer("Thr-Task - CQTopperTrend");
  const std::string& group = m_req.counter_group();
  GroupDirName(group);  // a GUID that cannot name a directory is the request's fault, not the database's
  const CVeltTimeWindow window =
      m_req.has_time_interval() ? CPBufUtils::ToTimewin(m_req.time_interval()) : CVeltTimeWindow(0L, 0L);
  const std::string table = veltor::queries::TopperTableName(m_req.meter());
  std::string sql = "SELECT Key, BucketTS, StatVal FROM " + table + " WHERE BucketTS BETWEEN " +
                    std::to_string(window.from.tv_sec) + " AND " + std::to_string(window.to.tv_sec);
  std::string text;
  if (!m_req.key_filter().empty()) {
    text = "%" + m_req.key_filter() + "%";
    sql += std::string(" AND (Key = '") + kGroupTotals + "' OR Key LIKE ?)";
  } else if (!m_req.inverse_key_filter().empty()) {
    text = "%" + m_req.inverse_key_filter() + "%";
    sql += std::string(" AND (Key = '") + kGroupTotals + "' OR Key NOT LIKE ?)";
  } else {
    sql += " AND Rank <= " + std::to_string(veltor::queries::TopperKeep(m_req.maxitems()));
  }
  sql += " GROUP BY Key, BucketTS;";

  try {
    for (const auto& [slice, dir] : DBFilesForInterval(window, group)) {
      const std::string file = dir + "/0.topi";
      if (!PathMatchesProbe(*pProbeFilter, file) || !MiscUtils::ValidFile(file)) continue;
      sqlite3x::sqlite3_connection con;
      veltor::queries::OpenSliceFile(con, file);
      sqlite3x::sqlite3_transaction trans(con);  // a read snapshot, rolled back
      if (!veltor::queries::HasTable(con, table)) continue;
      sqlite3x::sqlite3_command cmd(con, sql);
      if (!text.empty()) cmd.bind(1, text);
      sqlite3x::sqlite3_cursor rows = cmd.executecursor();
      // One series looked up per run of rows of a key: the rows come grouped by key.
      Series* series = nullptr;
      std::string_view last;
      while (rows.step()) {
        int len = 0;
        const char* text = rows.getstring(0, len);
        const std::string_view key(text, static_cast<size_t>(len));
        if (series == nullptr || key != last) {
          auto at = m_series.find(key);
          if (at == m_series.end()) at = m_series.emplace(std::string(key), Series{}).first;
          series = &at->second;
          last = at->first;
        }
        const int64_t value = rows.getint64(2);
        series->points.emplace_back(rows.getint64(1), value);
        series->total = veltor::queries::SatAdd(series->total, value);
      }
      rows.close();
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QTOP] DB Error retrieving datapoints Err :  " << e.what();
    throw std::domain_error("Database error retrieving toppers in window");
  }
}

namespace {

// Adds the points of `from` into `into` by bucket time: points of one time become one, the others are kept,
// all in time order.
void AddByTime(VRP::MeterValues& into, const VRP::MeterValues& from) {
  std::map<int64_t, int64_t> points;
  for (const VRP::MeterValues* series : {static_cast<const VRP::MeterValues*>(&into), &from})
    for (const VRP::StatsTuple& p : series->values()) {
      int64_t& v = points[p.ts().tv_sec()];
      v = veltor::queries::SatAdd(v, p.val());
    }
  into.clear_values();
  for (const auto& [bucket, value] : points) {
    VRP::StatsTuple* p = into.add_values();
    p->mutable_ts()->set_tv_sec(bucket);
    p->mutable_ts()->set_tv_usec(0);
    p->set_val(value);
  }
  into.set_total(veltor::queries::SatAdd(into.total(), from.total()));
}

}  // namespace

std::vector<VRP::KeyStats> CQTopperTrend::BestSeries() {
  using Entry = decltype(m_series)::value_type*;
  std::vector<Entry> order;
  order.reserve(m_series.size());
  Entry total = nullptr;
  for (auto& entry : m_series) {
    if (entry.first == kGroupTotals)
      total = &entry;
    else
      order.push_back(&entry);
  }
  const size_t keep = static_cast<size_t>(std::min<int64_t>(veltor::queries::TopperKeep(m_req.maxitems()),
                                                            static_cast<int64_t>(order.size())));
  // Largest totals first, ties in key order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [](Entry a, Entry b) {
                      return a->second.total != b->second.total ? a->second.total > b->second.total
                                                                : a->first < b->first;
                    });
  order.resize(keep);
  if (total != nullptr) order.push_back(total);
  std::vector<VRP::KeyStats> best;
  best.reserve(order.size());
  for (Entry e : order) {
    VRP::KeyStats& s = best.emplace_back();
    s.set_counter_group(m_req.counter_group());
    s.mutable_key_info()->set_key(e->first);
    VRP::MeterValues* meter = s.add_meters();
    meter->set_meter(static_cast<int32_t>(m_req.meter()));
    meter->set_total(0);
    for (const auto& [bucket, value] : e->second.points) AddPoint(*meter, bucket, value);
  }
  m_series.clear();
  return best;
}

void CQTopperTrend::reduce_to(VRP::Message& reply) {
  reply.set_command(VRP::Message::TOPPER_TREND_RESPONSE);
  VRP::TopperTrendResponse* out = reply.mutable_topper_trend_response();
  out->set_meter(m_req.meter());
  out->set_counter_group(m_req.counter_group());
  for (VRP::KeyStats& series : BestSeries()) {
    if (series.key_info().key() == kGroupTotals) {
      auto total = std::find_if(out->mutable_keystats()->begin(), out->mutable_keystats()->end(),
                                [](const VRP::KeyStats& s) { return s.key_info().key() == kGroupTotals; });
      if (total != out->mutable_keystats()->end()) {
        AddByTime(*total->mutable_meters(0), series.meters(0));
        continue;
      }
    }
    *out->add_keystats() = std::move(series);
  }
  if (nOperInstance + 1 < nOperInstances) return;

  // The last instance: largest totals first, the count plus one of them, labelled.
  auto& all = *out->mutable_keystats();
  std::stable_sort(all.begin(), all.end(), [](const VRP::KeyStats& a, const VRP::KeyStats& b) {
    return a.meters(0).total() > b.meters(0).total();
  });
  const int64_t keep = veltor::queries::TopperKeep(m_req.maxitems());
  while (all.size() > keep) all.RemoveLast();

  const std::string& group = m_req.counter_group();
  LabelMap labels, descriptions;
  for (const VRP::KeyStats& s : all) {
    labels.emplace(s.key_info().key(), "");
    descriptions.emplace(s.key_info().key(), "");
  }
  ResolveKeysDesc(group, labels, descriptions);
  const bool crosskey = m_req.resolve_keys() && IsCrosskeyGroup(group);
  for (VRP::KeyStats& s : all) {
    VRP::KeyT& key = *s.mutable_key_info();
    SetReadableLabel(key, labels);
    key.set_description(descriptions[key.key()]);
    if (m_req.get_key_attributes()) SetKeyAttributes(group, key);
    if (crosskey) ResolveCrosskeyKey(group, key);
  }
}
