#pragma once
// COUNTER_GROUP_TOPPER_REQUEST: the keys of one counter group with the largest totals of one meter over a
// window (the smallest for meters of 128 and above), each with its sum and its largest, smallest and
// average bucket value; the group total travels as one more topper under "SYS:GROUP_TOTALS". Labels,
// descriptions, attributes and percentiles on request.
//
// Each instance groups every slice file's topper rows by key as it reads them, keeps each file's best
// count plus one, merges the files' entries by key and keeps the count plus one again; reduce_to merges the
// instances in order. A rebucketing copy's top lists are read in rank order and only as far as the file's
// best are settled (RankedToppers.h), a copy that breaks that order in full. Sums saturate at the 64-bit limits and sort by their true value. A slice file without
// the meter's table (one the flush daemon is still making) has no rows; any other failure while the slice
// files are read is an error reply, never a partial list.

#include <cstdint>
#include <string>
#include <vector>

#include "hub/vrpd/QueryBase.h"

class CQCounterGroupTopper : public CQueryBase {
 public:
  CQCounterGroupTopper(const VRP::Message& request, const std::string& configFile, int32_t instance,
                       int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills msgResponse for this instance; throws std::domain_error on failure.
  void operator()();
  // Merges msgResponse into the reply shared by the instances, called in instance order 0..n-1.
  void reduce_to(VRP::Message& reply);
  // The thread entry of parallel runs: operator() with a std::exception caught into csErrorText.
  void RunTask();
  void RunInThread() { RunTask(); }

  // The label pass and the percentile pass over the instance's toppers.
  void ResolveLabels();
  void AddPercentiles();

  // The resolutions whose copies a topper query may read: a TopperBucketSize below 300 s would scale the
  // copy's values by 0, so such a resolution is refused with an ERROR line.
  static std::vector<SResolution> TopperResolutions(std::vector<SResolution> list);

  // The topper rows the last run of operator() read from the slice files.
  int64_t RowsRead() const { return m_rowsRead; }

 private:
  bool Bottom() const { return m_req.meter() >= 128; }
  // The request's count plus one, the number of toppers every stage keeps.
  int64_t Keep() const;
  std::string TableName() const;

  const VRP::CounterGroupTopperRequest& m_req;
  int64_t m_rowsRead = 0;
};
