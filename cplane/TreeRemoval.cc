#include "cplane/TreeRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace veltor::cplane {

namespace {

namespace proc = veltor::utils::proc;

constexpr const char* kMark = ".removing-";

std::atomic<unsigned> g_moves{0};

// What earlier runs of an agent moved aside in `parent` and left there: names of other processes only, since
// this one's own moves are removed by the threads that made them.
std::vector<std::string> LeftBehind(const std::string& parent) {
  std::vector<std::string> left;
  veltor::platform::Directory dir(AT_FDCWD, parent);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) return left;
  const std::string own = kMark + std::to_string(getpid()) + "-";
  for (const auto& e : entries)
    if (IsMovedAsideName(e.name) && e.name.find(own) == std::string::npos)
      left.push_back(proc::MkPath({parent, e.name}));
  return left;
}

void RemoveAll(const std::vector<std::string>& moved, const std::set<std::string>& parents,
               const std::string& logPrefix) {
  std::vector<std::string> paths = moved;
  for (const std::string& parent : parents)
    for (const std::string& left : LeftBehind(parent)) paths.push_back(left);
  for (const std::string& path : paths) {
    try {
      MiscUtils::RecursiveRm(path);
      VELTLOG(INFO) << logPrefix << "Removed " << path;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "Cannot remove " << path << ": " << e.what();
    }
  }
}

}  // namespace

bool IsMovedAsideName(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(kMark) != std::string::npos;
}

std::function<void()> MoveAsideForRemoval(const std::vector<std::string>& trees, const std::string& logPrefix) {
  std::vector<std::string> moved;
  std::set<std::string> parents;
  for (const std::string& tree : trees) {
    struct stat st {};
    if (lstat(tree.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      CPrintErrno(errno).throw_runtime_exception("cannot look at " + tree + " :");
    }
    const std::string parent = proc::Dirname(tree);
    const std::string aside = proc::MkPath({parent, "." + proc::Basename(tree) + kMark + std::to_string(getpid()) + "-" +
                                                        std::to_string(++g_moves)});
    if (rename(tree.c_str(), aside.c_str()) == 0) {
      moved.push_back(aside);
      parents.insert(parent);
      continue;
    }
    // A mount point (a context's ramfs) cannot move: what it holds goes now.
    VELTLOG(WARN) << logPrefix << "Cannot move " << tree << " aside (" << CPrintErrno(errno).text()
                  << "), removing it now";
    MiscUtils::RecursiveRm(tree);
  }
  return [moved, parents, logPrefix]() {
    try {
      std::thread(RemoveAll, moved, parents, logPrefix).detach();
    } catch (const std::system_error& e) {
      VELTLOG(ERROR) << logPrefix << "Cannot start the removal of a deleted context's trees, removing them now: "
                     << e.what();
      RemoveAll(moved, parents, logPrefix);
    }
  };
}

}  // namespace veltor::cplane
