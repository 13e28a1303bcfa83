#pragma once
// METRICS_SUMMARY_REQUEST: how many records an alert, resource, full-text or session group holds, as one
// grand total, per UTC day, or inside a window. Finished slices are answered from METRICS_SUMMARY of the
// catalogue; slices not summarized yet, and every window question, are counted in the group's per-slice
// stores from row ids (the highest id, or the span of ids in the window). Every slice of every instance is
// considered. A GUID not in registry form is refused before a path is built; a store fault is an error reply.

#include <cstdint>
#include <functional>
#include <string>

#include "hub/vrpd/QueryBase.h"

class CMetricsSummary : public CQueryBase {
 public:
  CMetricsSummary(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  // This query names its stores itself (GroupStoreDir).
  const char* DBFilePrefix() const override { return "r-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  void operator()();

  // The first existing "<slice>/<a-|f-|r-|s-><GUID>.SQT", in that order; empty when there is none.
  static std::string GroupStoreDir(const std::string& sliceDir, const std::string& groupGuid);
  // Records of the group in the slice (0 without a store).
  int64_t GetSliceMetric_Full(const std::string& sliceDir) const;
  // Records of the group in the slice that fall into the window (0 without a store).
  int64_t GetSliceMetric_TimeWindow(const std::string& sliceDir, const CVeltTimeWindow& window) const;

 private:
  // Adds what `statement` (chosen per store file by its name) yields for every store file of the slice.
  int64_t CountStores(const std::string& sliceDir,
                      const std::function<std::string(const std::string&)>& statement) const;

  const VRP::MetricsSummaryRequest& m_req;
};
