#pragma once
// TOPPER_TREND_REQUEST: bucket by bucket, the toppers of one meter of one counter group over a window. Every
// stored bucket value of a key in the window's topper tables ("0.topi") becomes a point of the key's series,
// and the series with the largest totals (the request's count plus one) are answered, labelled. Without a
// key text only the count plus one ranks of each bucket are read; a key text (contained, or not contained,
// by SQL LIKE, bound) reads every matching key, and the group total "SYS:GROUP_TOTALS" always. Run once per
// operator instance; reduce_to appends the instances' series and adds their group totals point by point, by
// bucket time. A slice file without the meter's table has no rows; any other store fault is an error reply.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/vrpd/QueryBase.h"

class CQTopperTrend : public CQueryBase {
 public:
  CQTopperTrend(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills the key map for this instance; throws std::domain_error on failure.
  void operator()();
  // Moves the series into the reply shared by the instances, called in instance order 0..n-1; the last one
  // sorts, cuts and labels the reply's series.
  void reduce_to(VRP::Message& reply);

  static void AddPoint(VRP::MeterValues& meter, int64_t bucket, int64_t value);

 private:
  // A key's points as read, (bucket time, value), and their total.
  struct Series {
    std::vector<std::pair<int64_t, int64_t>> points;
    int64_t total = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The instance's best count plus one series (series of different instances are never merged, so the
  // reply's best are among them) and the group total, as reply entries, largest totals first.
  std::vector<VRP::KeyStats> BestSeries();

  const VRP::TopperTrendRequest& m_req;
  std::unordered_map<std::string, Series, TextHash, std::equal_to<>> m_series;
};
