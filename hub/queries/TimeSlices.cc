/*
 * Reports the slices of the catalog with their times, tags and sizes, and the disk space of the
 * pools that hold them. operator() first serves the total window alone if that is asked for;
 * otherwise it reads tags, slices and recorded sizes from the catalog, then measures the pools and
 * finally fills in slice sizes. A slice without a recorded size has its directory walked, which is
 * the costly part and happens on request for disk information. The two kinds of failure differ: a
 * pool that cannot be measured is listed as unavailable, while a slice directory that cannot be
 * walked fails the request.
 */
#include "hub/queries/TimeSlices.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/SliceTime.h"
#include "common/VeltLogger.h"
#include "idl/PBufUtils.h"

namespace cfg = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

// Takes the error number as an argument, because calls made while the text is built may change
// errno.
std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + strerror(err);
}

// mountinfo writes blanks, tabs, newlines and backslashes of a path as three octal digits after "\".
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs three characters after the backslash. "/mnt/my\040disk" becomes "/mnt/my disk", as
    // octal 040 is 32, a blank; a backslash without three octal digits is kept as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        // Skips the digits; the loop's own increment steps past the backslash.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The character after the prefix must be a slash or the end: "/data" holds "/data/oper" but not
// "/database". The root is handled apart, since its own slash is already the separator.
bool IsPathPrefix(const std::string& mount, const std::string& path) {
  if (mount == "/") return true;
  return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

// The walk's state; nftw's callback has no argument of its own, and workers walk at the same time.
struct WalkState {
  int64_t bytes = 0;
  // Device and inode of files with several links, so that such a file adds its size once.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::string error;
};
// Points to the walk running on this thread and is set only while DirectoryBytes is inside nftw.
thread_local WalkState* tWalk = nullptr;

int AddEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  WalkState& walk = *tWalk;
  // Tested before st is read, because its content is undefined when the stat failed. The nonzero
  // return ends the walk, so a tree that is partly unreadable gives an error instead of a size
  // that is too small.
  if (type == FTW_NS || type == FTW_DNR) {
    walk.error = ErrnoText(type == FTW_NS ? "cannot examine" : "cannot read directory", path, errno);
    return 1;
  }
  // Entries with a single link skip the set, which keeps it small on large trees.
  if (st->st_nlink > 1 && !walk.seen.emplace(st->st_dev, st->st_ino).second) return 0;
  // Adds the length, not the blocks in use, so a sparse file counts in full; directories add their
  // own size as well.
  walk.bytes += st->st_size;
  return 0;
}

}  // namespace

CTimeSlices::CTimeSlices(const VRP::Message& request, const std::string& configFile, int32_t instance,
                         int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.time_slices_request()) {}

int64_t CTimeSlices::DirectoryBytes(const std::string& dir) {
  WalkState walk;
  tWalk = &walk;
  errno = 0;
  // Up to 32 directory descriptors stay open at once; deeper trees are still walked, more slowly.
  // FTW_PHYS keeps symbolic links from being followed, so nothing outside the tree is counted and
  // a link cannot cause a loop.
  const int rc = nftw(dir.c_str(), AddEntry, 32, FTW_PHYS);
  // Saved at once, before later calls can overwrite it.
  const int err = errno;
  tWalk = nullptr;
  // Checked before rc: a stop by the callback also makes rc nonzero, but its text names the exact
  // path that failed.
  if (!walk.error.empty()) throw std::runtime_error(walk.error);
  if (rc != 0) throw std::runtime_error(ErrnoText("cannot walk", dir, err));
  return walk.bytes;
}

// Returns the source and the mount point of the file system that holds the path. The path should
// be resolved already, as MeasurePool does, because mount points are compared as text and a
// symbolic link would lead to the wrong one.
std::pair<std::string, std::string> CTimeSlices::MountOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error(ErrnoText("cannot examine", path, errno));
  std::ifstream in("/proc/self/mountinfo");
  if (!in) throw std::runtime_error("cannot read /proc/self/mountinfo");
  std::pair<std::string, std::string> byDevice, byPrefix;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mount;
    fields >> id >> parent >> device >> root >> mount;
    std::string word;
    // The number of optional fields varies from line to line, so words are skipped up to the lone
    // "-" that ends them.
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    mount = Unescape(mount);
    if (!IsPathPrefix(mount, path)) continue;
    const std::string ours = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const std::pair<std::string, std::string> entry{Unescape(source), mount};
    // The longest mount point wins: for "/srv/db/oper", "/srv/db" beats "/srv" and "/". At equal
    // length the later line wins, which is the mount placed over the earlier one.
    if (device == ours && mount.size() >= byDevice.second.size()) byDevice = entry;
    if (mount.size() >= byPrefix.second.size()) byPrefix = entry;
  }
  // A file system whose files carry other device numbers than its mount (btrfs subvolumes) is found by path.
  if (!byDevice.second.empty()) return byDevice;
  if (!byPrefix.second.empty()) return byPrefix;
  throw std::runtime_error("no mount holds " + path);
}

std::vector<CTimeSlices::SPool> CTimeSlices::Pools() const {
  std::vector<SPool> pools = {
      {"oper", "default", "//StatsEngine/SlicePolicy/Operational/SliceCount"},
      {"ref", "default", "//StatsEngine/SlicePolicy/Reference/SliceCount"},
      {"archive", "default", "//StatsEngine/SlicePolicy/Archive/SliceCount"},
  };
  for (const auto& [section, tier] : {std::pair{"ExtraArchives", "extra_slide"},
                                      std::pair{"ExtraArchivesFrozen", "extra_frozen"},
                                      std::pair{"ExtraRingArchives", "extra_ring"}}) {
    const std::string base = std::string("//StatsEngine/SlicePolicy/") + section;
    cfg::ForEachChild(csConfigFile, base.c_str(), "Archive", [&](void* node) {
      // An archive with ID 3 under ExtraArchives becomes pool "xarchive_3", its count read from
      // "//StatsEngine/SlicePolicy/ExtraArchives/Archive[ID=3]/SliceCount".
      const std::string id = std::to_string(cfg::GetNodeChildInt(node, "ID"));
      pools.push_back({"xarchive_" + id, tier, base + "/Archive[ID=" + id + "]/SliceCount"});
    });
  }
  const std::string offline = cfg::GetString(csConfigFile, "//StatsEngine/SlicePolicy/OfflineArchiveTag", "");
  // The empty count key makes SetSliceCount leave the field unset for the offline pool.
  if (!offline.empty()) pools.push_back({offline, "offline", ""});
  return pools;
}

// An absent setting leaves the field unset, so a client can tell it from a count of 0.
void CTimeSlices::SetSliceCount(const SPool& pool, VRP::TimeSlicesResponse::PoolT& entry) const {
  if (pool.countKey.empty()) return;
  const std::string text = cfg::GetString(csConfigFile, pool.countKey.c_str(), "");
  if (text.empty()) return;
  char* end = nullptr;
  errno = 0;
  const long long count = strtoll(text.c_str(), &end, 10);
  // The whole text must be a number: "12" is taken, "12x" is refused because end stops at the "x",
  // and a value beyond 64 bits is caught by errno.
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    VELTLOG(WARN) << "[TIMESLICES]" << "slice count of pool " << pool.name << " is not a number: " << text;
    return;
  }
  entry.set_slice_count(count);
}

// Adds one entry per pool whether or not it can be measured. The measuring calls come before
// add_pools, so when one of them throws, the handler's entry is the only one for that pool.
void CTimeSlices::MeasurePool(const SPool& pool, const std::string& offlineTag, VRP::TimeSlicesResponse& out) const {
  const std::string dir = proc::MkPath({csTrafficDBRoot, pool.name});
  try {
    const std::string real = proc::RealPath(dir);
    struct statvfs fs;
    if (statvfs(real.c_str(), &fs) != 0) throw std::runtime_error(ErrnoText("statvfs", real, errno));
    const auto [source, mount] = MountOf(real);
    VRP::TimeSlicesResponse::PoolT* entry = out.add_pools();
    entry->set_name(pool.name);
    entry->set_filesystem(source);
    entry->set_mount_point(mount);
    // Block counts are in units of f_frsize: 1,000,000 blocks of 4096 bytes give 4,096,000,000,
    // which is why the product is taken in 64 bits.
    entry->set_total_bytes(static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize));
    entry->set_available_bytes(static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize));
    entry->set_spare_6(false);
    entry->set_label(pool.tier);
    SetSliceCount(pool, *entry);
  } catch (const std::exception& e) {
    VRP::TimeSlicesResponse::PoolT* entry = out.add_pools();
    entry->set_name(pool.name);
    entry->set_filesystem("Unavailable");
    entry->set_mount_point("Unavailable");
    entry->set_total_bytes(0);
    entry->set_available_bytes(0);
    entry->set_label(pool.tier);
    SetSliceCount(pool, *entry);
    // The offline pool alone is marked in spare_6 when it cannot be measured, and spare_7 then
    // tells whether its directory is there.
    if (pool.name == offlineTag) {
      entry->set_spare_6(true);
      entry->set_spare_7(MiscUtils::ValidDir(dir));
    }
    VELTLOG(WARN) << "[TIMESLICES]" << "skipping pool " << e.what();
  }
}

void CTimeSlices::operator()() {
  CScopedTimeLog timer("Thr-Task - CTimeSlices");
  msgResponse.set_command(VRP::Message::TIMESLICES_RESPONSE);
  VRP::TimeSlicesResponse* out = msgResponse.mutable_time_slices_response();
  const std::string catalog = CatalogPath();

  // A slice's time is the span of the records it holds, which begins before its first flush's stamp.
  const veltor::slicetime::CSliceSpan span = veltor::slicetime::CSliceSpan::OfFile(catalog);
  // Returns before slices and pools are read, so this answer carries the window and nothing else.
  if (m_req.get_total_window()) {
    CVeltTimeWindow window;
    Proc_Cursor(catalog, span.CoverSql(),
                [&](sqlite3x::sqlite3_cursor& row) { window = CVeltTimeWindow(row.getint(0), row.getint(1)); });
    CPBufUtils::SetTimeInterval(out->mutable_total_window(), window);
    return;
  }

  // Read in one pass ahead of the slices, which avoids a tag query for each slice.
  std::map<int64_t, std::vector<std::string>> tags;
  Proc_Cursor(catalog, "select SLICE_ID, TAG_VALUE from SLICE_TAGS;",
              [&](sqlite3x::sqlite3_cursor& row) { tags[row.getint64(0)].push_back(row.getstring(1)); });

  const bool withDisk = m_req.get_disk_info();
  // The callback reads columns by position: 4 and 5 are the start and end of the slice's time, so
  // a change to the select list must keep their places.
  Proc_Cursor(catalog,
              " SELECT ID, NAME, STATUS, OPERINSTANCE, " + span.From() + ", " + span.To() + " FROM SLICES " +
                  (m_req.all_instances() ? "" : "WHERE OPERINSTANCE='0'"),
              [&](sqlite3x::sqlite3_cursor& row) {
                VRP::TimeSlicesResponse::SliceT* slice = out->add_slices();
                slice->set_id(row.getint64(0));
                slice->set_name(row.getstring(1));
                slice->set_status(row.getstring(2));
                if (withDisk) {
                  slice->set_path(SlicePathOfRow(row));
                  slice->set_available(MiscUtils::ValidDir(slice->path()));
                }
                CPBufUtils::SetTimeInterval(slice->mutable_time_interval(),
                                            CVeltTimeWindow(row.getint(4), row.getint(5)));
                if (const auto it = tags.find(slice->id()); it != tags.end())
                  for (const std::string& tag : it->second) slice->add_tags(tag);
              });

  std::map<std::string, int64_t> sizes;
  // Sizes already recorded in the catalog, keyed by slice name; a slice found here needs no walk
  // of its directory.
  Proc_Cursor(catalog,
              "select s.name,m.metric_value from slices s, metrics_summary m where s.id=m.slice_id and "
              "metric_name='dataslices';",
              [&](sqlite3x::sqlite3_cursor& row) { sizes[row.getstring(0)] = row.getint64(1); });
  VELTLOG(DEBUG) << "[TIMESLICES]" << "Read metrics summary disk usage items = " << sizes.size();

  const std::string offlineTag = cfg::GetString(csConfigFile, "//StatsEngine/SlicePolicy/OfflineArchiveTag", "");
  out->set_delete_if_target_dir_missing(
      cfg::GetBool(csConfigFile, "//StatsEngine/SlicePolicy/DeleteIfTargetDirMissing", false));
  for (const SPool& pool : Pools()) MeasurePool(pool, offlineTag, *out);

  if (!withDisk) return;
  // Runs after the catalog cursors have finished, so a long directory walk does not hold a read
  // open on the catalog.
  for (VRP::TimeSlicesResponse::SliceT& slice : *out->mutable_slices()) {
    if (const auto it = sizes.find(slice.name()); it != sizes.end()) {
      slice.set_disk_size(it->second);
      continue;
    }
    // A slice whose directory is gone has no size to give; field 6 says why.
    if (!slice.available()) continue;
    VELTLOG(DEBUG) << "[TIMESLICES]" << "measuring the slice directory " << slice.path();
    try {
      slice.set_disk_size(DirectoryBytes(slice.path()));
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[TIMESLICES]" << "cannot measure the slice directory: " << e.what();
      // Fails the whole request, so a size that could not be taken is not mistaken for one that
      // was left out.
      throw std::domain_error(std::string("Cannot measure the size of slice ") + slice.name() + " : " + e.what());
    }
  }
}
