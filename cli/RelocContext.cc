#include "cli/RelocContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "cli/ContextCommands.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "cli/RelocatedContexts.h"
#include "common/ConfigUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/TextUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;
using veltor::platform::Directory;
using veltor::platform::UniqueFd;

namespace {

// A test stops the shell at a named step of the relocation (SIGSTOP) to kill it there; unset, nothing stops.
void StepReached(const char* step) {
  const char* at = std::getenv("VELTOR_RELOC_STOP_AT");
  if (at != nullptr && std::strcmp(at, step) == 0) raise(SIGSTOP);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Whether `path` is `root` or lies below it, by whole components.
bool Inside(const std::string& path, const std::string& root) {
  const std::vector<std::string> p = Components(path), r = Components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

uint64_t RelocPercent(uint64_t done, uint64_t total) {
  return total == 0 ? 100 : std::min<uint64_t>(100, done * 100 / total);
}

[[noreturn]] void ThrowErrno(const std::string& path) {
  throw std::runtime_error(path + ": " + CPrintErrno(errno).text());
}

// The directory `path`, which an admitted setting named inside `root`, opened without following a link.
UniqueFd OpenAdmitted(const std::string& root, const std::string& path) {
  UniqueFd fd(OpenDirInside(root, path));
  if (!fd.valid()) ThrowErrno(path);
  return fd;
}

// The parent of the directory open at `dir`, checked to hold it under its last name, so that the old place is
// removed through the parent that holds what was copied.
UniqueFd OpenParentOf(const std::string& root, const std::string& path, int dir) {
  const std::string parent = proc::Dirname(path);
  UniqueFd fd(Inside(parent, root) ? OpenDirInside(root, parent)
                                   : open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat held {}, opened {};
  if (!fd.valid() || fstatat(fd.get(), proc::Basename(path).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(dir, &opened) != 0)
    ThrowErrno(parent);
  if (held.st_dev != opened.st_dev || held.st_ino != opened.st_ino)
    throw std::runtime_error(path + " changed while the relocation began");
  return fd;
}

// A place outside the domain's trees is recorded, and later root commands take it as root's own: every
// directory from the place down to the node's must be root's (the shell's own user's when it runs
// unprivileged) and closed to others, or the account could swap a link in. The place itself may be a shared
// sticky directory (a fresh tmpfs): others cannot rename what root made in it. Why not, or "".
std::string NotRootsAlone(int fd, const std::string& path, bool mayBeSticky) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return path + ": " + CPrintErrno(errno).text();
  if (st.st_uid != 0 && st.st_uid != geteuid()) return path + " belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 022) != 0 && !(mayBeSticky && (st.st_mode & S_ISVTX) != 0)) return path + " may be written by others";
  return "";
}

// The first directory of `place` and `parts` below it that NotRootsAlone refuses, or ""; the missing ones
// root makes itself.
std::string UntrustedPlaceDir(const std::string& place, const std::vector<std::string>& parts) {
  UniqueFd fd(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return place + ": " + CPrintErrno(errno).text();
  std::string why = NotRootsAlone(fd.get(), place, true), path = place;
  for (size_t i = 0; why.empty() && i < parts.size(); ++i) {
    path += "/" + parts[i];
    fd.reset(openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? "" : path + ": " + CPrintErrno(errno).text();
    why = NotRootsAlone(fd.get(), path, false);
  }
  return why;
}

// Each directory of `parts` below the directory open at `base` (path `basePath`), made 0755 when missing and
// opened without following a link; with `rootsAlone`, each must pass NotRootsAlone.
UniqueFd MakeDirsAt(int base, std::string path, const std::vector<std::string>& parts, bool rootsAlone) {
  UniqueFd fd(fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : parts) {
    path += "/" + part;
    if (mkdirat(fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) ThrowErrno(path);
    fd.reset(openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) ThrowErrno(path);
    if (const std::string why = rootsAlone ? NotRootsAlone(fd.get(), path, false) : ""; !why.empty())
      throw std::runtime_error(why);
  }
  return fd;
}

// Entries of a directory, links not followed; files that cannot be listed count as none.
uint64_t CountAt(int dir, const std::string& name) {
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return 0;
  Directory d(fd.get(), ".");
  std::vector<Directory::Entry> entries;
  if (!d.List(entries)) return 0;
  uint64_t count = 0;
  for (const auto& e : entries) count += e.type == Directory::kDir ? CountAt(fd.get(), e.name) : 1;
  return count;
}

bool Exists(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A new tree of the relocation: made under a name of its own beside its place and renamed into the place once
// whole, so that the place holds either nothing or the whole copy.
class NewTree {
 public:
  NewTree(UniqueFd parent, std::string name, std::string path)
      : m_parent(std::move(parent)), m_name(std::move(name)), m_path(std::move(path)), m_stage("." + m_name + ".relocating") {}
  ~NewTree() { Discard(); }

  const std::string& path() const { return m_path; }
  int fd() const { return m_fd.get(); }
  std::string stagePath() const { return proc::Dirname(m_path) + "/" + m_stage; }

  // A copy an earlier run left half-made goes first.
  void Make() {
    MiscUtils::RecursiveRmAt(m_parent.get(), m_stage, stagePath());
    if (mkdirat(m_parent.get(), m_stage.c_str(), 0700) != 0) ThrowErrno(stagePath());
    m_fd.reset(openat(m_parent.get(), m_stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_fd.valid()) ThrowErrno(stagePath());
    m_made = true;
  }

  // The whole copy's own directory gets the old one's permission bits and the owner.
  void Finish(mode_t mode, const MiscUtils::TreeCopy& owner) {
    if ((owner.uid >= 0 && fchown(m_fd.get(), static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) ||
        fchmod(m_fd.get(), mode & 01777) != 0)
      ThrowErrno(stagePath());
  }

  void Place() {
    if (renameat(m_parent.get(), m_stage.c_str(), m_parent.get(), m_name.c_str()) != 0) ThrowErrno(m_path);
    m_placed = true;
    struct stat placed {}, made {};
    if (fstatat(m_parent.get(), m_name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || fstat(m_fd.get(), &made) != 0 ||
        placed.st_dev != made.st_dev || placed.st_ino != made.st_ino)
      throw std::runtime_error(m_path + " changed while it was put in place");
  }

  // The copy stays: the configuration names it.
  void Keep() { m_made = false; }

  // A copy that is not to stay goes, from its place or from beside it.
  void Discard() {
    if (!m_made) return;
    m_made = false;
    try {
      MiscUtils::RecursiveRmAt(m_parent.get(), m_placed ? m_name : m_stage, m_placed ? m_path : stagePath());
    } catch (const std::exception& e) {
      std::cerr << "   X could not remove the copy " << e.what() << std::endl;
    }
  }

 private:
  UniqueFd m_parent;
  std::string m_name, m_path, m_stage;
  UniqueFd m_fd;
  bool m_made = false, m_placed = false;
};

// The context file with `text` in place of what it held, written beside it and renamed over it, with its owner
// and mode kept: a reader sees the old file or the new one.
void ReplaceConfigText(int dir, const std::string& name, const std::string& path, const std::string& text) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno(path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
  const std::string temp = "." + name + ".relocating";
  unlinkat(dir, temp.c_str(), 0);
  UniqueFd out(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) ThrowErrno(path);
  const bool written = (geteuid() != 0 || fchown(out.get(), st.st_uid, st.st_gid) == 0) &&
                       fchmod(out.get(), st.st_mode & 0777) == 0 &&
                       MiscUtils::WriteAll(out.get(), text.data(), text.size()) && fsync(out.get()) == 0;
  const int err = errno;
  out.reset();
  if (!written || renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    errno = written ? errno : err;
    const int failed = errno;
    unlinkat(dir, temp.c_str(), 0);
    errno = failed;
    ThrowErrno(path);
  }
  fsync(dir);
}

std::string ReadConfigText(int dir, const std::string& name, const std::string& path) {
  UniqueFd in(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) ThrowErrno(path);
  return MiscUtils::File2String(("/proc/self/fd/" + std::to_string(in.get())).c_str());
}

void Refuse(const std::string& key, const std::string& value, const std::string& file, const std::string& why) {
  throw PathRefused("Error : refused " + key + " \"" + value + "\" of " + file + ": " + why);
}

}  // namespace

long DirectorySizeBytes(const std::string& directory) {
  std::string out;
  proc::RunPopen2(std::vector<std::string>{"du", "-sk", "--", directory}, out);
  char* end = nullptr;
  const long blocks = std::strtol(out.c_str(), &end, 10);
  return end == out.c_str() ? -1 : blocks * 1024;
}

std::string RelocProgressLine(uint64_t done, uint64_t total) {
  const uint64_t percent = RelocPercent(done, total);
  std::ostringstream line;
  line << "Progress: Items to reloc " << std::left << std::setw(10) << total << ": ";
  for (uint64_t i = 0; i < percent; i += 3) line << '+';
  for (uint64_t i = percent; i <= 99; i += 3) line << '_';
  line << ' ' << percent << "%\r";
  return line.str();
}

std::string SharedRoot(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = Components(a), y = Components(b);
  std::string root;
  for (size_t i = 0; i < x.size() && i < y.size() && x[i] == y[i]; ++i) root += "/" + x[i];
  return root.empty() ? "/" : root;
}

std::string ReplacePathPrefix(const std::string& text, const std::string& from, const std::string& to) {
  std::string rewrite;
  for (char c : to) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  std::string out = text;
  RE2::GlobalReplace(&out, "(" + RE2::QuoteMeta(from) + R"()([/<\s"']|$))", rewrite + "\\2");
  return out;
}

void RelocCopyEntry(int from, const std::string& fromPath, int to, const std::string& toPath, const std::string& name,
                    std::ostream* progress, uint64_t counted, const MiscUtils::TreeCopy& owner,
                    const std::function<void()>& landed) {
  MiscUtils::TreeCopy how = owner;
  how.link = true;
  uint64_t done = 0, shown = UINT64_MAX;
  how.callback = [&](const std::string&) {
    ++done;
    if (landed) landed();
    if (!progress || RelocPercent(done, counted) == shown) return;
    shown = RelocPercent(done, counted);
    *progress << RelocProgressLine(done, counted) << std::flush;
  };
  MiscUtils::CopyEntryAt(from, name, to, fromPath + "/" + name, toPath + "/" + name, how);
  // Links and other files that are not regular are counted but not called back: the line still ends full.
  if (progress && shown != 100) *progress << RelocProgressLine(counted, counted) << std::flush;
}

bool CRelocContext::execute(const char* line) {
  const RelocNodeKind& k = m_kind;
  Cmd_State& s = *state;
  std::string domain, node, context, target;
  if (!RE2::PartialMatch(line, R"(\s*relocate\s*context\s+(\S+)\s+(\S+)\s+(\S+)\s*(?:target=(\S+))*)", &domain, &node,
                         &context, &target)) {
    std::cerr << "Error : Usage  relocate context <domain> <" << k.node << "> <context>" << std::endl;
    return false;
  }
  if (!target.empty() && !MiscUtils::ValidDir(target)) {
    std::cerr << "Error:  reloc context target directory does not exist : " << target << std::endl;
    return false;
  }
  const bool isDefault = context == "default" || context == "context0";
  const std::string contextDir = ContextDirName(context);
  const std::string label = isDefault ? "context0" : context;
  // The domain, the node and the context become path elements of trees root writes.
  const std::string domainDir = proc::MkPath({s.prefix, std::string("etc/") + k.tree, domain});
  const std::string nodeDir = proc::MkPath({domainDir, node});
  const std::string configDir = proc::MkPath({nodeDir, contextDir});
  const std::string configFile = proc::MkPath({configDir, k.configName});
  if (!IsDomainId(domain) || !MiscUtils::ValidDir(domainDir)) {
    std::cerr << "Error:  Invalid domain " << domain << std::endl;
    return false;
  }
  if (!IsNodeId(node) || !MiscUtils::ValidDir(nodeDir)) {
    std::cerr << "Error:  Invalid " << k.node << " " << node << " in :" << domain << std::endl;
    return false;
  }
  if (!IsContextDir(contextDir) || !MiscUtils::ValidFile(configFile)) {
    std::cerr << "Error:  Invalid context " << contextDir << " in :" << domain << "/" << node << std::endl;
    return false;
  }

  // Where the context's trees may be: the domain's data and log trees, or the place a relocation recorded.
  const DomainTrees trees = DomainTreesOf(s.prefix, k.tree, domain);
  const std::vector<RelocatedPlace> recorded = RelocatedPlacesOf(s.prefix, k.tree, domain, node, contextDir);
  std::vector<std::string> dataRoots = {trees.data}, logRoots = {trees.log};
  for (const RelocatedPlace& p : recorded) {
    dataRoots.push_back(p.data);
    logRoots.push_back(p.log);
  }
  UniqueFd configDirFd(OpenDirInside(trees.config, configDir));
  if (!configDirFd.valid()) {
    std::cerr << "Error : refused " << configDir << ": " << CPrintErrno(errno).text() << std::endl;
    return false;
  }
  const std::string rawData = WithoutTrailingSlash(config::GetString(configFile, "//App/DBRoot"));
  const std::string rawLog = WithoutTrailingSlash(config::GetString(configFile, "//Logging/Logdir"));
  std::string dataDir, logDir;
  try {
    dataDir = AdmitPath(rawData, configFile, "//App/DBRoot", dataRoots);
    logDir = AdmitPath(rawLog, configFile, "//Logging/Logdir", logRoots);
    if (dataDir == trees.data) Refuse("//App/DBRoot", rawData, configFile, "the domain's whole data tree");
    if (logDir == trees.log) Refuse("//Logging/Logdir", rawLog, configFile, "the domain's whole log tree");
    if (Inside(dataDir, logDir) || Inside(logDir, dataDir))
      Refuse("//Logging/Logdir", rawLog, configFile, "the data and log trees lie one inside the other");
  } catch (const PathRefused& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  const std::string dataRoot = *std::find_if(dataRoots.begin(), dataRoots.end(),
                                             [&](const std::string& r) { return Inside(dataDir, r); });
  const std::string logRoot = *std::find_if(logRoots.begin(), logRoots.end(),
                                            [&](const std::string& r) { return Inside(logDir, r); });

  const std::string root = SharedRoot(dataDir, logDir);
  if (!MiscUtils::ValidDir(root)) {
    std::cout << "   X ERROR! Unable to find mount point/root directory : " << root << std::endl
              << "   X Migrate the config files manually or mount directory and retry" << std::endl;
    return false;
  }
  const std::string shownRoot = proc::RealPath(root);
  const bool hasData = MiscUtils::ValidDir(dataDir);
  long size = 0;
  if (hasData || !k.dataDirMayBeMissing) {
    size = DirectorySizeBytes(dataDir) + DirectorySizeBytes(logDir);
  } else {
    std::cout << "\33[31m" << "   x Unable to find root db volume" << std::endl << "\33[m";
  }
  const std::string dashes(77, '-');
  const std::string where = contextDir + "@" + node + "/" + domain + "]";
  std::cout << dashes << std::endl
            << k.title << std::endl
            << "** Current location details for context [" << where << std::endl
            << std::endl
            << "Current DB Root is at              : " << shownRoot << std::endl
            << "Current size                       : " << MiscUtils::ReadableFileSize(size) << std::endl
            << dashes << std::endl;

  // Every question and check comes before the stop, so a cancelled run leaves the context as it was.
  std::string location;
  if (!target.empty()) {
    std::cout << "  * Using command line target path : " << target << std::endl;
    location = target;
  } else {
    std::cout << "Enter new location (enter to quit) : " << std::flush;
    std::getline(std::cin, location);
    if (location.empty()) {
      std::cerr << "Cancelled" << std::endl;
      return true;
    }
  }
  std::cout << "New location directory is          : " << location << std::endl;
  if (!MiscUtils::ValidDir(location)) {
    std::cerr << "The target directory does not exist, please create the directory and retry 'reloc context..' "
              << std::endl;
    return false;
  }
  // The operator's place, as it is now; what root makes below it is made without following a link.
  const std::string place = proc::RealPath(location);
  const std::string newDataDir = proc::MkPath({place, std::string("lib/") + k.tree, domain, node, contextDir});
  const std::string newLogDir = proc::MkPath({place, std::string("log/") + k.tree, domain, node, contextDir});
  const bool outside = !Inside(newDataDir, trees.data) || !Inside(newLogDir, trees.log);
  const std::vector<std::string> dataParts = {"lib", k.tree, domain, node}, logParts = {"log", k.tree, domain, node};
  for (const std::vector<std::string>* parts : {&dataParts, &logParts}) {
    const std::string why = outside ? UntrustedPlaceDir(place, *parts) : "";
    if (!why.empty()) {
      std::cerr << "Error:  the new location " << location << " is not root's alone (" << why
                << "): another account could redirect what root writes there; choose another location" << std::endl;
      return false;
    }
  }
  for (const std::string& old : {dataDir, logDir}) {
    for (const std::string& made : {newDataDir, newLogDir}) {
      if (Inside(made, old) || Inside(old, made)) {
        std::cerr << "Error:  the new location " << location << " gives " << made << ", which "
                  << (made == old ? "is where the context's trees are" : "lies inside the context's trees or holds them")
                  << std::endl;
        return false;
      }
    }
  }
  // The copies are renamed into their places, which may hold an empty directory at most.
  for (const std::string& made : {newDataDir, newLogDir}) {
    struct stat st {};
    Directory d(AT_FDCWD, made);
    std::vector<Directory::Entry> entries;
    if (lstat(made.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || !d.List(entries) || !entries.empty())) {
      std::cerr << "Error:  " << made << " is in the way of the relocation: move it away or choose another location"
                << std::endl;
      return false;
    }
  }
  long total = 0, available = 0;
  MiscUtils::GetFSInfo(location, total, available);
  const double need = static_cast<double>(size) * 1.1;
  if (need > static_cast<double>(available)) {
    std::cerr << "Not enough space on new directory. Need " << MiscUtils::ReadableFileSize(static_cast<long>(need))
              << " available " << MiscUtils::ReadableFileSize(available) << std::endl;
    return false;
  }
  // The trees go to the domain's account as its configuration tree shows it, not to a name in the context file.
  MiscUtils::TreeCopy owner;
  std::string user;
  if (CResourcePerms::Root()) {
    user = DomainAccount(trees);
    CResourcePerms perms(user);
    owner.uid = perms.uid();
    owner.gid = perms.gid();
  }
  std::cout << std::endl
            << "\33[31m" << k.warning << std::endl
            << "\33[m" << "** Confirm relocation of context [" << where << std::endl
            << (k.dataDirMayBeMissing ? "\n" : "") << "will relocate data from            : " << shownRoot << std::endl
            << "size of current location           : " << MiscUtils::ReadableFileSize(size) << std::endl
            << "to the new location at             : " << location << std::endl
            << "available space on new file system : " << MiscUtils::ReadableFileSize(available) << std::endl;
  if (MayConfirm()) {
    std::cout << "Confirm (Enter YES/no) ? :" << std::flush;
    std::string word;
    std::cin >> word;
    std::cin.ignore(1 << 20, '\n');
    if (word != "YES") {
      std::cout << "Cancelled due to user request" << std::endl;
      return false;
    }
  } else {
    std::cout << "NO CONFIRM WARNING:  relocating context [" << label << "] without confirmation" << std::endl;
  }

  std::cout << "** Relocate stopping context [" << label << "] " << std::endl;
  {
    Cmd_CtxStop stop(state);
    RunCommand(stop, ("stop context " + label).c_str());
  }

  std::cout << std::endl << std::endl << "\33[1;31m" << "** Relocation started do not interrupt " << "\33[m" << std::endl
            << std::flush;
  if (location.back() != '/') location += "/";
  std::cout << "moving database slices             : " << "..working.." << std::flush;

  const std::string undone = "   X Relocation undone: the data stays at " + dataDir + " and " + logDir +
                             ", the configuration file is unchanged";
  // The old trees, opened once: everything below is read and removed through these handles.
  UniqueFd oldData, oldDataParent, oldLog, oldLogParent;
  std::unique_ptr<NewTree> data, logs;
  const char* failure = k.moveError;
  try {
    if (hasData) {
      oldData = OpenAdmitted(dataRoot, dataDir);
      oldDataParent = OpenParentOf(dataRoot, dataDir, oldData.get());
    }
    if (MiscUtils::ValidDir(logDir)) {
      oldLog = OpenAdmitted(logRoot, logDir);
      oldLogParent = OpenParentOf(logRoot, logDir, oldLog.get());
    }
    UniqueFd placeFd(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!placeFd.valid()) ThrowErrno(place);
    data = std::make_unique<NewTree>(
        MakeDirsAt(placeFd.get(), place, dataParts, outside), contextDir, newDataDir);
    logs = std::make_unique<NewTree>(
        MakeDirsAt(placeFd.get(), place, logParts, outside), contextDir, newLogDir);
    data->Make();
    logs->Make();
    if (!k.dataDirMayBeMissing) std::cout << "." << std::flush;

    bool first = true;
    const auto copying = [&] {
      if (first) StepReached("copying");
      first = false;
    };
    struct stat dataMode {};
    dataMode.st_mode = 0775;
    if (hasData) {
      fstat(oldData.get(), &dataMode);
      std::cout << "\33[?25l" << std::flush << k.workload << std::endl;
      if (Exists(oldData.get(), k.bulk))
        RelocCopyEntry(oldData.get(), dataDir, data->fd(), data->stagePath(), k.bulk, &std::cout,
                       CountAt(oldData.get(), k.bulk), owner, copying);
      std::cout << std::endl << "\33[?25h" << std::flush;
    } else if (k.dataDirMayBeMissing) {
      std::cout << std::endl << "nothing to move DB Root            : Dir not found" << std::endl;
    } else {
      errno = ENOENT;
      ThrowErrno(dataDir);
    }
    std::cout << k.configLine << std::flush;
    if (hasData) {
      // The rest of the data tree goes too, so that every path the configuration names below it still names
      // its data once it is rewritten.
      Directory listing(oldData.get(), ".");
      std::vector<Directory::Entry> entries;
      if (!listing.List(entries)) ThrowErrno(dataDir);
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::make_pair(a.name != "config", a.name) < std::make_pair(b.name != "config", b.name);
      });
      for (const auto& e : entries)
        if (e.name != k.bulk) RelocCopyEntry(oldData.get(), dataDir, data->fd(), data->stagePath(), e.name, nullptr, 0, owner, copying);
    }
    std::cout << "." << std::flush;
    if (!Exists(data->fd(), "run")) {
      if (mkdirat(data->fd(), "run", 0775) != 0) ThrowErrno(data->stagePath() + "/run");
      if (owner.uid >= 0 && fchownat(data->fd(), "run", owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0)
        ThrowErrno(data->stagePath() + "/run");
    }
    data->Finish(dataMode.st_mode, owner);
    if (k.dataDirMayBeMissing) std::cout << "." << std::flush;
    std::cout << k.done << std::endl
              << "moving log files                   : " << "..working.." << ".(wait)." << std::flush;
    failure = "Error moving log files ";
    struct stat logMode {};
    logMode.st_mode = 0775;
    if (oldLog.valid()) {
      fstat(oldLog.get(), &logMode);
      Directory listing(oldLog.get(), ".");
      std::vector<Directory::Entry> entries;
      if (!listing.List(entries)) ThrowErrno(logDir);
      for (const auto& e : entries)
        RelocCopyEntry(oldLog.get(), logDir, logs->fd(), logs->stagePath(), e.name, nullptr, 0, owner, copying);
    }
    logs->Finish(logMode.st_mode, owner);
    std::cout << "." << std::flush << ".done." << std::endl;
    StepReached("copied");
    if (owner.uid >= 0) {
      std::cout << "Transferring ownership to          : " << user << std::endl
                << "Transfer owner                     : " << "Success" << std::endl;
    }
    failure = "Error placing the new trees ";
    data->Place();
    logs->Place();
    StepReached("placed");
  } catch (const std::exception& e) {
    std::cout << "\33[?25h" << std::endl << std::flush;
    std::cerr << failure << e.what() << std::endl;
    data.reset();
    logs.reset();
    std::cerr << undone << std::endl;
    return false;
  }

  // The switch: the record admits both places while the configuration names either.
  const RelocatedPlace now{newDataDir, newLogDir};
  try {
    if (outside) {
      std::vector<RelocatedPlace> both = recorded;
      if (std::find(both.begin(), both.end(), now) == both.end()) both.push_back(now);
      RecordRelocatedPlaces(s.prefix, k.tree, domain, node, contextDir, both);
      StepReached("recorded");
    }
    // The paths of the data and log trees, and every path below them, now name the new place; any other path
    // below the shared root names data that did not move and stays as it is.
    std::string text = ReadConfigText(configDirFd.get(), k.configName, configFile);
    text = ReplacePathPrefix(text, rawData, newDataDir);
    text = ReplacePathPrefix(text, rawLog, newLogDir);
    ReplaceConfigText(configDirFd.get(), k.configName, configFile, text);
  } catch (const std::exception& e) {
    std::cerr << "Error rewriting config file " << configFile << " " << e.what() << std::endl;
    data.reset();
    logs.reset();
    try {
      RecordRelocatedPlaces(s.prefix, k.tree, domain, node, contextDir, recorded);
    } catch (const std::exception& back) {
      std::cerr << "   X " << back.what() << std::endl;
    }
    std::cerr << undone << std::endl;
    return false;
  }
  data->Keep();
  logs->Keep();
  std::cout << "Rewrote config file                : " << configFile << std::endl;
  StepReached("switched");

  // The old place goes last: until the configuration named the new one, it was the whole context.
  bool removed = true;
  for (auto [parent, dir] : {std::pair<int, std::string>{oldDataParent.get(), dataDir}, {oldLogParent.get(), logDir}}) {
    if (parent < 0) continue;
    try {
      MiscUtils::RecursiveRmAt(parent, proc::Basename(dir), dir);
    } catch (const std::exception& e) {
      removed = false;
      std::cerr << "   ! Could not remove the old place " << dir << " : " << e.what() << std::endl;
    }
    StepReached("removing");
  }
  try {
    if (removed) RecordRelocatedPlaces(s.prefix, k.tree, domain, node, contextDir,
                                       outside ? std::vector<RelocatedPlace>{now} : std::vector<RelocatedPlace>{});
  } catch (const std::exception& e) {
    std::cerr << "   ! " << e.what() << std::endl;
  }
  Relocated(node);
  std::cout << std::endl
            << "** Successfully relocated context [" << label << "] to " << " [" << location << "]" << std::endl;
  return true;
}

}  // namespace veltor::cli
