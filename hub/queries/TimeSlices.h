#pragma once
// TIMESLICES_REQUEST: the hub's traffic database as a whole: the catalogue's slices with windows, tiers and
// tags (instance 0's, or every instance's), on request each slice's directory and disk use, the storage
// pools (tier directories under the traffic root) with file system, size, free space and configured slice
// count, and the slice policy's DeleteIfTargetDirMissing; or, in the short form, only the overall window.
// Run once, for instance 0.
//
// Sizes are measured in process (statvfs, a walk of the slice directory); no program is run. A pool that
// cannot be measured is listed "Unavailable"; a slice directory that is missing has no size, and one that
// exists but cannot be walked makes the request an error reply.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hub/vrpd/QueryBase.h"

class CTimeSlices : public CQueryBase {
 public:
  CTimeSlices(const VRP::Message& request, const std::string& configFile, int32_t instance, int32_t instances);

  const char* DBFilePrefix() const override { return "c-"; }
  const char* DBFileSuffix() const override { return ".SQT"; }

  // Fills msgResponse; catalogue errors and unreadable slice directories throw.
  void operator()();

  struct SPool {
    std::string name;      // directory under the traffic root
    std::string tier;      // "default", "extra_slide", "extra_frozen", "extra_ring" or "offline"
    std::string countKey;  // configuration key of its slice count, empty for none
  };
  // The pools in reply order, from the slice policy of the configuration.
  std::vector<SPool> Pools() const;

  // Bytes under a directory as "du -bs" counts them: apparent sizes, each inode once, links not followed,
  // other file systems included. std::runtime_error when an entry cannot be examined.
  static int64_t DirectoryBytes(const std::string& dir);
  // The mount (source, mount point) holding a path, from /proc/self/mountinfo: the mount of the path's
  // device whose mount point is the longest prefix of the path. std::runtime_error when none is found.
  static std::pair<std::string, std::string> MountOf(const std::string& path);

 private:
  void MeasurePool(const SPool& pool, const std::string& offlineTag, VRP::TimeSlicesResponse& out) const;
  void SetSliceCount(const SPool& pool, VRP::TimeSlicesResponse::PoolT& entry) const;

  const VRP::TimeSlicesRequest& m_req;
};
