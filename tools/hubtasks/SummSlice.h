#pragma once
// Per-slice size metrics for the metrics summary query: one "METRICS_SUMMARY" row per group found in a
// slice's alert, resource, flow and document files, and the slice's disk use as "dataslices".

#include <cstdint>
#include <map>
#include <string>

namespace veltor::hubtasks {

constexpr const char* kSummTag = "[SUMMSLICE ]";

// The group totals of one slice directory, keyed by the GUID found in each file's path ("" without one).
std::map<std::string, int64_t> GroupMeasures(const std::string& sliceDir);

// The whole task after its lock: every marked slice of the catalogue under `trafficRoot` without rows.
void SummariseSlices(const std::string& trafficRoot);

}  // namespace veltor::hubtasks
