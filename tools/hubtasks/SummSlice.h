#pragma once
// Per-slice size metrics for the metrics summary query: one "METRICS_SUMMARY" row per group found in a
// slice's alert, resource, flow and document files, and the slice's disk use as "dataslices".

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace veltor::hubtasks {

constexpr const char* kSummTag = "[SUMMSLICE ]";

class CHubTree;

// The group totals of one slice directory, keyed by the GUID found in each file's path ("" without one); a
// file the tree does not hold (reached through a link) is left out.
std::map<std::string, int64_t> GroupMeasures(const std::string& sliceDir, const CHubTree& tree);

// A slice whose files vanish while it is measured: a layer lagging behind the one that marked it still writes
// there, so it is left for a later run.
struct CSliceBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The byte total from the exit status and output (standard error included) of `du -b -s`: CSliceBusy when du
// only met files vanishing under it, std::runtime_error for any other failure.
int64_t ParseDiskUse(int status, const std::string& out);

// The whole task after its lock: every marked slice of the catalogue under `trafficRoot` without rows.
void SummariseSlices(const std::string& trafficRoot);

}  // namespace veltor::hubtasks
