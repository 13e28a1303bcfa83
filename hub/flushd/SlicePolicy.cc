#include "hub/flushd/SlicePolicy.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace config = veltor::utils::config;

namespace {

constexpr const char* kPolicy = "/ZYDASurgeConfig/StatsEngine/SlicePolicy";

std::string Key(const char* leaf) { return std::string(kPolicy) + leaf; }

// The entries of one archive list; negative entries are refused with the list's own message.
std::vector<CSlicePolicy::ExtraArchive> ReadArchives(const std::string& file, const char* list) {
  std::vector<CSlicePolicy::ExtraArchive> out;
  config::ForEachChild(file, Key(list).c_str(), "Archive", [&](void* node) {
    const int id = config::GetNodeChildInt(node, "ID");
    const int count = config::GetNodeChildInt(node, "SliceCount");
    if (id < 0 || count < 0) {
      VELTLOG(ERROR) << "Invalid <" << (list + 1) << "> ID or SliceCount" << id << " " << count;
      return;
    }
    out.emplace_back(id, count);
  });
  return out;
}

}  // namespace

CSlicePolicy::CSlicePolicy(const std::string& configFile) {
  if (!ReadConfiguration(configFile))
    throw std::domain_error("Invalid configuration while loading slice policy");
}

bool CSlicePolicy::ReadConfiguration(const std::string& file) {
  std::string word = config::GetString(file, Key("/SliceWindow").c_str(), "");
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "hourly") {
    window = kHourly;
  } else if (word == "daily") {
    window = kDaily;
  } else if (word == "weekly") {
    window = kWeekly;
  } else if (word == "monthly") {
    window = kMonthly;
  } else {
    VELTLOG(ERROR) << "Unknown <SliceWindow> expecting hourly,daily,weekly,monthly" << word;
    return false;
  }

  operationalSliceCount = config::GetInt(file, Key("/Operational/SliceCount").c_str(), 0);
  referenceSliceCount = config::GetInt(file, Key("/Reference/SliceCount").c_str(), 0);
  archiveSliceCount = config::GetInt(file, Key("/Archive/SliceCount").c_str(), 0);
  if (operationalSliceCount == 0) {
    VELTLOG(FATAL) << "SlicePolice> Operational > SliceCount cannot be ZERO. Quitting ";
    return false;
  }

  trafficDBRoot = config::GetString(file, "/ZYDASurgeConfig/App/TrafficDBRoot", "/tmp");
  extraArchives = ReadArchives(file, "/ExtraArchives");
  extraRingArchives = ReadArchives(file, "/ExtraRingArchives");

  const int n = config::GetNumChildren(file, "/ZYDASurgeConfig/StatsEngine//Flusher");
  operationalSliceCount *= n;
  referenceSliceCount *= n;
  archiveSliceCount *= n;
  for (auto& entry : extraArchives) entry.second *= n;
  for (auto& entry : extraRingArchives) entry.second *= n;
  flusherCount = n;

  deleteIfTargetDirMissing = config::GetBool(file, Key("/DeleteIfTargetDirMissing").c_str(), false);
  offlineArchiveTag = config::GetString(file, Key("/OfflineArchiveTag").c_str(), "");

  const std::string mode = config::GetString(file, Key("/DeleteMode/Type").c_str(), "AUTO");
  if (mode == "MANUAL") {
    deleteMode = kManual;
  } else if (mode == "TRASH") {
    deleteMode = kTrash;
    trashLocation = config::GetString(file, Key("/DeleteMode/TrashLocation").c_str(), "");
    if (trashLocation.empty()) {
      VELTLOG(WARN) << "Trash location is required for TRASH delete mode : reverting to MANUAL mode";
      deleteMode = kManual;
    }
    maxTrashDiskPercentage = config::GetInt(file, Key("/DeleteMode/MaxTrashDiskPercentage").c_str(), 50);
  } else {
    deleteMode = kAuto;
  }
  return true;
}

int64_t CSlicePolicy::NextSliceDue(int64_t t) const {
  if (window < kHourly || window > kMonthly) return t;
  const time_t when = static_cast<time_t>(t);
  struct tm tm;
  // A breakdown left unset would give whatever due time the stack held.
  if (localtime_r(&when, &tm) == nullptr)
    throw std::out_of_range("time stamp " + std::to_string(t) + " cannot be broken down into local time");
  // mktime normalises hour 24, a day past the month's end and month 12 into the next day, month or year.
  // The hourly boundary keeps the breakdown's daylight-saving flag, which finds the repeated hour after a
  // change back to standard time. A midnight boundary takes the flag in force on its own day: with t's flag
  // it would land an hour off whenever a change lies between t and the boundary (a monthly slice of March
  // in Europe would end at 23:00 on the 31st).
  switch (window) {
    case kHourly:
      tm.tm_hour += 1;
      break;
    case kDaily:
      tm.tm_mday += 1;
      tm.tm_hour = 0;
      tm.tm_isdst = -1;
      break;
    case kWeekly:
      tm.tm_mday += 7 - tm.tm_wday;
      tm.tm_hour = 0;
      tm.tm_isdst = -1;
      break;
    case kMonthly:
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      tm.tm_hour = 0;
      tm.tm_isdst = -1;
      break;
  }
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return static_cast<int64_t>(mktime(&tm));
}

int64_t CSlicePolicy::WindowSeconds() const {
  switch (window) {
    case kHourly: return 3600;
    case kDaily: return 86400;
    case kWeekly: return 604800;
    case kMonthly: return 2592000;
    default: return 0;
  }
}

int64_t CSlicePolicy::LongestWindowSeconds() const {
  switch (window) {
    case kHourly: return 3600;
    case kDaily: return 86400 + 3600;
    case kWeekly: return 604800 + 3600;
    case kMonthly: return 31 * 86400 + 3600;
    default: return 0;
  }
}

CSlicePolicy::ExtraArchive CSlicePolicy::FindExtraRingArchive(int32_t id) const {
  for (const auto& entry : extraRingArchives)
    if (entry.first == id) return entry;
  return {-1, -1};
}
