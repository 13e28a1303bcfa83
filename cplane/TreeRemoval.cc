#include "cplane/TreeRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/FileUtils.h"
#include "common/JoinedThreads.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace veltor::cplane {

namespace {

namespace proc = veltor::utils::proc;

constexpr const char* kMark = ".removing-";

std::atomic<unsigned> g_moves{0};
// Set by EndTreeRemovals: the agent lets its node go to the next agent.
std::atomic<bool> g_ending{false};

// One removal of left-behind trees at a time: the start-up sweep and a delete's removal look at the same
// directories. Never destroyed: a removal thread may still hold it when a process ends without waiting for it.
std::mutex& RemovalLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The removal threads, joined by WaitForTreeRemovals (and each finished one when the next starts). Never
// destroyed, like the lock.
struct RemovalThreads {
  std::mutex lock;
  utils::CJoinedThreads threads;
};

RemovalThreads& Removals() {
  static auto* removals = new RemovalThreads;
  return *removals;
}

// Runs `work` on a thread of its own; throws std::system_error when none can be started.
void StartRemoval(std::function<void()> work) {
  RemovalThreads& removals = Removals();
  const std::lock_guard<std::mutex> hold(removals.lock);
  removals.threads.Start(std::move(work));
}

// An agent that ends (SIGTERM, or an HA switch) leaves what is not removed yet to the next start's sweep.
bool Ending() { return proc::StopRequested() || g_ending.load(); }

// Removes `name` under `dir` (`path`) unless the agent ends first, what is left then logged as left. False
// when it ended.
bool RemoveUnlessEnding(int dir, const std::string& name, const std::string& path, const std::string& logPrefix) {
  if (!Ending() && MiscUtils::RecursiveRmAt(dir, name, path, Ending)) return true;
  VELTLOG(INFO) << logPrefix << "Not removing " << path << " now: the agent ends, its next start removes it";
  return false;
}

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
  const std::lock_guard<std::mutex> hold(RemovalLock());
  std::vector<std::string> paths = moved;
  for (const std::string& parent : parents)
    for (const std::string& left : LeftBehind(parent)) paths.push_back(left);
  for (const std::string& path : paths) {
    try {
      if (!RemoveUnlessEnding(AT_FDCWD, path, path, logPrefix)) break;
      VELTLOG(INFO) << logPrefix << "Removed " << path;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "Cannot remove " << path << ": " << e.what();
    }
  }
}

bool AllDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Removes the moved-aside entries of the directory `name` under `parentFd` (`path` for the log), and looks
// into its context directories (`depth` 0: a node directory) and their "config" (`depth` 1).
void SweepDirectory(int parentFd, const std::string& name, const std::string& path, int depth,
                    const std::string& logPrefix) {
  veltor::platform::Directory dir(parentFd, name);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (!dir.valid() || !dir.List(entries)) {
    if (dir.error() != ENOENT)
      VELTLOG(ERROR) << logPrefix << "Cannot look for trees left to remove in " << path << ": "
                     << CPrintErrno(dir.error()).text();
    return;
  }
  for (const auto& e : entries) {
    const std::string child = proc::MkPath({path, e.name});
    if (IsMovedAsideName(e.name)) {
      try {
        if (!RemoveUnlessEnding(dir.fd(), e.name, child, logPrefix)) return;
        VELTLOG(INFO) << logPrefix << "Removed " << child << ", left by an earlier run";
      } catch (const std::exception& err) {
        VELTLOG(ERROR) << logPrefix << "Cannot remove " << child << ": " << err.what();
      }
      continue;
    }
    if (e.type != veltor::platform::Directory::kDir) continue;
    if ((depth == 0 && e.name.rfind("context", 0) == 0) || (depth == 1 && e.name == "config"))
      SweepDirectory(dir.fd(), e.name, child, depth + 1, logPrefix);
  }
}

}  // namespace

bool IsMovedAsideName(const std::string& name) {
  const std::string mark = kMark;
  const size_t at = name.rfind(mark);
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) return false;
  const size_t from = at + mark.size(), dash = name.find('-', from);
  return dash != std::string::npos && AllDigits(name, from, dash) && AllDigits(name, dash + 1, name.size());
}

void SweepMovedAside(const std::vector<std::string>& nodeDirs, const std::string& logPrefix) {
  const auto sweep = [nodeDirs, logPrefix]() {
    const std::lock_guard<std::mutex> hold(RemovalLock());
    for (const std::string& dir : nodeDirs) SweepDirectory(AT_FDCWD, dir, dir, 0, logPrefix);
  };
  try {
    StartRemoval(sweep);
  } catch (const std::system_error& e) {
    VELTLOG(ERROR) << logPrefix << "Cannot start the removal of trees left by an earlier run, removing them now: "
                   << e.what();
    sweep();
  }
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
      StartRemoval([moved, parents, logPrefix] { RemoveAll(moved, parents, logPrefix); });
    } catch (const std::system_error& e) {
      VELTLOG(ERROR) << logPrefix << "Cannot start the removal of a deleted context's trees, removing them now: "
                     << e.what();
      RemoveAll(moved, parents, logPrefix);
    }
  };
}

void EndTreeRemovals(const std::string& logPrefix) {
  g_ending.store(true);
  RemovalThreads& removals = Removals();
  const std::lock_guard<std::mutex> hold(removals.lock);
  removals.threads.JoinFinished();
  if (removals.threads.size() > 0)
    VELTLOG(INFO) << logPrefix << "Ending " << removals.threads.size()
                  << " tree removal(s): the next start removes what they leave";
  removals.threads.JoinAll();
}

void WaitForTreeRemovals() {
  RemovalThreads& removals = Removals();
  const std::lock_guard<std::mutex> hold(removals.lock);
  removals.threads.JoinAll();
}

}  // namespace veltor::cplane
