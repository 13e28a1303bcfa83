#include "cli/probe/CreateRamfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <re2/re2.h>

#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/RelocatedContexts.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;
using veltor::platform::UniqueFd;

namespace {

// The directory behind `handle` is still the entry `admitted` names, reached from `root` without a link, and
// its own path is still `mountPoint`.
bool StillAt(const std::string& root, const std::string& admitted, int handle, const std::string& mountPoint) {
  const UniqueFd parent(OpenDirInside(root, proc::Dirname(admitted)));
  struct stat there {}, held {};
  if (!parent.valid() || fstatat(parent.get(), proc::Basename(admitted).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(handle, &held) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino)
    return false;
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  return n > 0 && static_cast<size_t>(n) < sizeof path && std::string(path, static_cast<size_t>(n)) == mountPoint;
}

constexpr long kDefaultSizeMiB = 40;
constexpr long kMaxSizeMiB = 256;

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// The kernel writes blanks, tabs, newlines and backslashes of a mount point as three octal digits.
std::string DecodeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 &&
        RE2::FullMatch(field.substr(i + 1, 3), "[0-7]{3}")) {
      out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The answer to the size question: empty (or blanks) takes the default, otherwise its leading number; an
// answer that is no number counts as 0, a cancel.
long SizeAnswer(const std::string& answer) {
  size_t start = answer.find_first_not_of(" \t\r");
  if (start == std::string::npos) return kDefaultSizeMiB;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(answer.c_str() + start, &end, 10);
  if (end == answer.c_str() + start || errno == ERANGE) return errno == ERANGE ? -1 : 0;
  return value;
}

// A test stops the shell (SIGSTOP) at a named step to change the tree there; unset, nothing stops.
void StopForTestAt(const char* step) {
  const char* at = std::getenv("VELTOR_RAMFS_STOP_AT");
  if (at != nullptr && std::strcmp(at, step) == 0) raise(SIGSTOP);
}

// The mount id a descriptor lies on, from /proc/self/fdinfo; -1 when it cannot be told.
long MountIdOf(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("mnt_id:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  return -1;
}

// The mount point of the mount `id` in the mount table text (its escapes decoded); empty when it is not there.
std::string MountPointOfId(const std::string& mountInfo, long id) {
  std::stringstream lines(mountInfo);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; f.size() < 5 && fields >> field;) f.push_back(field);
    if (f.size() == 5 && std::strtol(f[0].c_str(), nullptr, 10) == id) return DecodeMountField(f[4]);
  }
  return "";
}

// The mount table's text, empty when it cannot be read.
std::string MountTable() {
  std::ifstream table("/proc/self/mountinfo");
  std::stringstream mounts;
  return table && mounts << table.rdbuf() ? mounts.str() : std::string();
}

// A new tmpfs of the options' size, mode and owner put on the very directory `dir` holds (an O_PATH handle),
// wherever a rename has taken it: the mount is attached through the two descriptors (move_mount), never
// through a path. Returns a handle on the new mount's root, or -1 with errno set.
int MountTmpfsOnHandle(int dir, long sizeMiB, uid_t uid, gid_t gid) {
  const UniqueFd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (!fs.valid()) return -1;
  const std::string size = std::to_string(sizeMiB) + "m", owner = std::to_string(uid), group = std::to_string(gid);
  const std::pair<const char*, const char*> options[] = {
      {"size", size.c_str()}, {"mode", "0700"}, {"uid", owner.c_str()}, {"gid", group.c_str()}};
  for (const auto& [key, value] : options)
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, key, value, 0) != 0) return -1;
  if (fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return -1;
  UniqueFd mount(fsmount(fs.get(), FSMOUNT_CLOEXEC, 0));
  if (!mount.valid()) return -1;
  if (move_mount(mount.get(), "", dir, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) return -1;
  return mount.release();
}

// For a kernel without the descriptor mount calls: mount(2) on the held directory through its /proc entry
// (the kernel takes the handle's own directory, as move_mount would), and the new mount's root found again by
// its place in the table: the one mount id the table gained. -1 with errno set when the mount failed; the
// mount id is -1 when it could not be told.
int MountTmpfsByProcPath(int dir, long sizeMiB, uid_t uid, gid_t gid, long& mountId, std::string& placedAt) {
  const std::string before = MountTable();
  // Without the table before, the new mount could not be told from the others.
  if (before.empty()) {
    errno = EIO;
    return -1;
  }
  const std::string options = "size=" + std::to_string(sizeMiB) + "m,mode=0700,uid=" + std::to_string(uid) +
                              ",gid=" + std::to_string(gid);
  if (mount("tmpfs", ("/proc/self/fd/" + std::to_string(dir)).c_str(), "tmpfs", 0, options.c_str()) != 0) return -1;
  std::vector<long> seen;
  std::stringstream old(before);
  for (std::string line; std::getline(old, line);) seen.push_back(std::strtol(line.c_str(), nullptr, 10));
  std::stringstream now(MountTable());
  mountId = -1;
  for (std::string line; std::getline(now, line);) {
    const long id = std::strtol(line.c_str(), nullptr, 10);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    if (mountId != -1) {
      // More than one new mount: not told apart, and none of them is undone by its place.
      mountId = -1;
      placedAt.clear();
      break;
    }
    mountId = id;
    placedAt = MountPointOfId(now.str(), id);
  }
  return 0;
}

}  // namespace

bool PathIsBelow(const std::string& path, const std::string& root) {
  const std::vector<std::string> p = Components(path), r = Components(root);
  if (p.size() <= r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

std::string MountedTypeAt(const std::string& mountInfo, const std::string& mountPoint) {
  std::stringstream lines(mountInfo);
  std::string line, type;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::stringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    if (f.size() < 5 || DecodeMountField(f[4]) != mountPoint) continue;
    for (size_t i = 5; i + 1 < f.size(); ++i) {
      if (f[i] == "-") {
        type = f[i + 1];
        break;
      }
    }
  }
  return type;
}

std::string MountPointInside(const std::string& mountInfo, const std::string& path) {
  std::stringstream lines(mountInfo);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::string field, mountPoint;
    for (int i = 0; i < 5 && fields >> field; ++i) mountPoint = i == 4 ? DecodeMountField(field) : "";
    if (!mountPoint.empty() && (mountPoint == path || PathIsBelow(mountPoint, path))) return mountPoint;
  }
  return "";
}

bool Cmd_CreateRamfs::execute(const char* line) {
  Cmd_State& s = *state;
  if (s.domain.empty()) {
    std::cerr << "Error : You need to be connected to domain first. Try 'connect domain domain0' " << std::endl;
    return false;
  }
  std::string probe, context;
  if (!RE2::PartialMatch(line, R"(\s*createramfs\s+(\S+)\s+(\S+))", &probe, &context)) {
    std::cerr << "Error : Usage  createramfs probe0 context1" << std::endl;
    return false;
  }
  const std::string contextDir = ContextDirName(context);
  const std::string domainDir = proc::MkPath({s.prefix, "etc/veltor-probe", s.domain});
  const std::string probeDir = proc::MkPath({domainDir, probe});
  const std::string configFile = proc::MkPath({probeDir, contextDir, "veltorProbeConfig.xml"});
  // The domain, the probe and the context become path elements of the place root mounts on.
  if (!IsDomainId(s.domain) || !MiscUtils::ValidDir(domainDir)) {
    std::cerr << "Error:  Invalid domain " << s.domain << std::endl;
    return false;
  }
  if (!IsNodeId(probe) || !MiscUtils::ValidDir(probeDir)) {
    std::cerr << "Error:  Invalid probe  " << probe << "/" << s.domain << std::endl;
    return false;
  }
  if (!IsContextDir(contextDir) || !MiscUtils::ValidFile(configFile)) {
    std::cerr << "Error:  Invalid context " << contextDir << "@" << probe << "/" << s.domain << std::endl;
    return false;
  }

  try {
    const std::string key = "//Reassembly/FileExtraction/RamfsDir";
    const std::string configured = config::GetString(configFile, key.c_str());
    if (configured.empty()) {
      std::cerr << "Error:    Missing config FileExtraction>RamfsDir - need a tmpfs partition " << std::endl;
      return false;
    }
    // The shell mounts as root at a path the domain's account writes into the context file: only a directory
    // inside the context's own data tree as root computes it (or the place a relocation recorded) is taken,
    // checked before anything is made.
    const DomainTrees trees = DomainTreesOf(s.prefix, "veltor-probe", s.domain);
    const std::string contextTree = proc::MkPath({trees.data, probe, contextDir});
    // Admitted below the trees root made (no link below them), and then only within this context's part.
    std::vector<std::string> roots = {trees.data}, allowed = {contextTree};
    for (const RelocatedPlace& p : RelocatedPlacesOf(s.prefix, "veltor-probe", s.domain, probe, contextDir)) {
      roots.push_back(p.data);
      allowed.push_back(p.data);
    }
    std::string admitted;
    try {
      admitted = AdmitPath(configured, configFile, key, roots);
      auto refuse = [&](const std::string& why) {
        return PathRefused("Error : refused " + key + " \"" + configured + "\" of " + configFile + ": " + why);
      };
      if (std::find(allowed.begin(), allowed.end(), admitted) != allowed.end())
        throw refuse("the context's whole data tree, not a directory inside it");
      if (std::none_of(allowed.begin(), allowed.end(), [&](const std::string& r) { return PathIsBelow(admitted, r); }))
        throw refuse("it lies outside the context's data tree " + contextTree);
    } catch (const PathRefused& e) {
      std::cerr << e.what() << ", no file system mounted" << std::endl;
      return false;
    }
    const std::string root = *std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
      return PathIsBelow(admitted, r);
    });
    UniqueFd parent(OpenDirInside(root, proc::Dirname(admitted)));
    if (!parent.valid()) throw std::runtime_error(proc::Dirname(admitted) + ": " + std::strerror(errno));
    const std::string name = proc::Basename(admitted);
    struct stat st {};
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (Verbose()) std::cout << "  * creating directory mount point " << configured << std::endl;
      const auto make = [&] {
        if (mkdirat(parent.get(), name.c_str(), 0775) != 0 && errno != EEXIST)
          throw std::runtime_error(admitted + ": " + std::strerror(errno));
      };
      // In a directory of the account's, made by the account, so that what stays after an unmount is its own.
      struct stat above {};
      std::string error;
      if (fstat(parent.get(), &above) == 0 && above.st_uid == 0)
        make();
      else if (!InDomainTrees(trees, error, make))
        throw std::runtime_error(error);
    }
    // The mount goes onto this directory itself, through its handle: nothing swapped in later is mounted on.
    UniqueFd mountDir(openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mountDir.valid())
      throw std::runtime_error(admitted + ": " + (errno == ENOTDIR || errno == ELOOP ? std::string("not a directory")
                                                                                      : std::strerror(errno)));
    const std::string mountPoint = MiscUtils::RealPath(admitted);
    if (Verbose()) std::cout << "  * creating directory mount point " << mountPoint << std::endl;

    std::ifstream table("/proc/self/mountinfo");
    std::stringstream mounts;
    if (!(table && mounts << table.rdbuf())) {
      const int err = errno;
      std::cout << "  * error getting file systems " << std::strerror(err) << std::endl;
      return false;
    }
    if (Verbose()) std::cout << "  * checking file system type of " << mountPoint << std::endl;
    const std::string type = MountedTypeAt(mounts.str(), mountPoint);
    if (type == "tmpfs" || type == "ramfs") {
      if (Verbose()) std::cout << "  * a 'tmpfs' or 'ramfs' file system already mounted at " << mountPoint << std::endl;
      return true;
    }

    std::cout << "What is the size in MB of the 'tmpfs' ( 1-256) [Default 40] 0 to quit : " << std::flush;
    std::string answer;
    const long size = std::getline(std::cin, answer) ? SizeAnswer(answer) : 0;
    if (size == 0) {
      std::cout << "Cancelled by user request" << std::endl;
      return true;
    }
    if (size < 0 || size > kMaxSizeMiB) {
      std::cout << "Error: outside range - use the command line to create filesystem > 256MB " << std::endl;
      return true;
    }

    // The account may have moved the directory while the question waited: the handle follows it, so the
    // mount goes ahead only while that directory is still the entry at the admitted place.
    if (!StillAt(root, admitted, mountDir.get(), mountPoint)) {
      std::cerr << "Error : " << admitted << " moved or changed while the size was asked, no file system mounted"
                << std::endl;
      return false;
    }
    // The file system is the domain account's alone, as the file system shows the account.
    CResourcePerms account(DomainAccount(trees));
    const std::string options = "size=" + std::to_string(size) + "m,mode=0700,uid=" + std::to_string(account.uid()) +
                                ",gid=" + std::to_string(account.gid());
    if (Verbose()) std::cout << "  * executing mount -t tmpfs -o " << options << " tmpfs " << mountPoint << std::endl;
    StopForTestAt("mount");
    // Mounted on the admitted directory itself, through its handle; where that directory then lies is checked
    // on the new mount, and a mount that a rename took out of the admitted place is undone.
    UniqueFd mounted(MountTmpfsOnHandle(mountDir.get(), size, account.uid(), account.gid()));
    long mountId = -1;
    std::string placedAt;
    if (!mounted.valid() && errno == ENOSYS) {
      if (MountTmpfsByProcPath(mountDir.get(), size, account.uid(), account.gid(), mountId, placedAt) != 0) {
        std::cout << "  X error mounting file system " << std::strerror(errno) << std::endl;
        return false;
      }
    } else if (!mounted.valid()) {
      std::cout << "  X error mounting file system " << std::strerror(errno) << std::endl;
      return false;
    } else {
      mountId = MountIdOf(mounted.get());
      placedAt = MountPointOfId(MountTable(), mountId);
    }
    // Placed right: the table shows it at the admitted path, and that path, reached from the tree without a
    // link, is this mount's root.
    const UniqueFd reached(OpenDirInside(root, admitted));
    if (mountId == -1 || placedAt != mountPoint || !reached.valid() || MountIdOf(reached.get()) != mountId) {
      // Through the mount's own root (its handle), else, without the descriptor calls, at the place the table
      // shows.
      const bool held = mounted.valid();
      const std::string target = held ? "/proc/self/fd/" + std::to_string(mounted.get()) : placedAt;
      const bool undone = !target.empty() && umount2(target.c_str(), MNT_DETACH | (held ? 0 : UMOUNT_NOFOLLOW)) == 0;
      const std::string why = target.empty() ? "where it lies is not known" : std::strerror(errno);
      std::cout << "  X error mounting file system: " << admitted << " moved while it was mounted"
                << (placedAt.empty() ? "" : " (to " + placedAt + ")")
                << (undone ? ", the mount was undone" : ", the mount could not be undone: " + why) << std::endl;
      return false;
    }
    if (Verbose()) std::cout << "  * success" << std::endl;
    return true;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << " try using 'set state prefix=<dir>' to fix " << std::endl;
    return false;
  }
}

void Cmd_CreateRamfs::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  createramfs <probeID> <context>
  Create a RAMFS (tmpfs) file system.

Description
-----------
  File extraction dumps the files it extracts from traffic into a RAMFS partition. This command mounts one
  (tmpfs) on the context's configured RamfsDir, which must lie inside the context's data directory, for the
  domain's account alone.
  It asks for the size in MB of the new partition. A typical value you can 
  enter for medium enterprises is 40

Example
-------
  createramfs probe0  default                   Create a ramfs for probe0 and default context 

See also
--------
)") << std::flush;
}

}  // namespace veltor::cli::probe
