#pragma once
// How the traffic database is cut into time slices (StatsEngine/SlicePolicy of the hub configuration): the
// slice window, which fixes every new slice's due time, and the tier counts, extra archives and delete mode
// that other hub programs act on. One policy belongs to one layout manager and its layer thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CSlicePolicy {
 public:
  enum Window : int32_t { kHourly = 0, kDaily = 1, kWeekly = 2, kMonthly = 3 };
  enum DeleteMode : int32_t { kAuto = 0, kManual = 1, kTrash = 2 };
  // {ID, SliceCount}; the count is multiplied by the number of flushers.
  using ExtraArchive = std::pair<int32_t, int32_t>;

  // Loads the policy of the hub configuration file. Throws std::domain_error "Invalid configuration while
  // loading slice policy" when it is invalid; the configuration reader's errors pass through.
  explicit CSlicePolicy(const std::string& configFile);

  // True when the policy is valid; logs why not.
  bool ReadConfiguration(const std::string& configFile);

  // The first window boundary after t (seconds since the epoch), in the process's local time zone; t itself
  // for an unknown window. Throws std::out_of_range for a t that the C library cannot break down.
  int64_t NextSliceDue(int64_t t) const;
  // The nominal window length (a month counts as 30 days); 0 for an unknown window.
  int64_t WindowSeconds() const;
  // The longest a slice of the window can last: a month of 31 days, a day or week that gains an hour when
  // daylight-saving time ends. A store sized for it keeps a slice's last flushes.
  int64_t LongestWindowSeconds() const;
  // The first extra ring archive with this ID, or (-1, -1).
  ExtraArchive FindExtraRingArchive(int32_t id) const;

  int32_t window = kHourly;
  int32_t operationalSliceCount = 0;
  int32_t referenceSliceCount = 0;
  int32_t archiveSliceCount = 0;
  std::vector<ExtraArchive> extraArchives;
  std::vector<ExtraArchive> extraRingArchives;
  std::string trafficDBRoot;
  int32_t flusherCount = 2;
  bool deleteIfTargetDirMissing = false;
  std::string offlineArchiveTag;
  int32_t deleteMode = kAuto;
  std::string trashLocation;
  int32_t maxTrashDiskPercentage = 50;
};
