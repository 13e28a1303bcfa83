// Relocation throughput of "relocate context": the command's tree copy (RelocCopyEntry: hard links within one
// file system, copies across, its progress line written to /dev/null) and the removal of the old tree
// (MiscUtils::RecursiveRmAt) that follows once the configuration names the copy, side by side with the same
// work done by `cp` (`cp -al` within the file system, `cp -a` across) followed by `rm -r`, and with `mv` for
// reference (one rename within the file system; the command keeps the old tree whole until the configuration
// names the copy, which a rename cannot), of the same trees:
//   small  100,000 files of 1 kB in 100 directories (100 MB),
//   big    50 files of 20 MB (1 GB),
// each moved within the file system of the trees' directory (the scratch directory, or RELOC_BENCH_DIR when
// set, e.g. a directory of /dev/shm on a machine whose disk others keep busy) and across to a tmpfs
// (/dev/shm, or, as root, a tmpfs mounted in a mount namespace of the program's own when /dev/shm is the
// trees' file system).
// Goal: the command's move within 1.5 times cp and rm's time in every case. Counters: files/s and MB/s of
// the move, the machine's 1-minute load at the end of the case, and for the command the time of the count
// that it makes before the copy (count_ms, outside the move's time).
// Disk use: one tree at a time (1 GB for the big one; cp -a within the file system holds a second copy
// while it runs); everything is removed at the end of each case.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ScratchDir.h"
#include "cli/RelocContext.h"
#include "common/FileUtils.h"
#include "common/Platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Tree {
  const char* name;
  int dirs;
  int filesPerDir;
  size_t fileBytes;
  uint64_t files() const { return static_cast<uint64_t>(dirs) * static_cast<uint64_t>(filesPerDir); }
  double megabytes() const { return static_cast<double>(files() * fileBytes) / 1e6; }
};

const Tree kSmall = {"small", 100, 1000, 1024};
const Tree kBig = {"big", 1, 50, 20u << 20};

void MakeTree(const Tree& t, const std::string& top) {
  const std::string block(std::min<size_t>(t.fileBytes, 1 << 20), 'v');
  for (int d = 0; d < t.dirs; ++d) {
    const std::string dir = top + "/slice" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < t.filesPerDir; ++f) {
      const std::string path = dir + "/f" + std::to_string(f) + ".db";
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path);
      for (size_t left = t.fileBytes; left > 0;) {
        const size_t n = std::min(left, block.size());
        if (!MiscUtils::WriteAll(fd, block.data(), n)) throw std::runtime_error("cannot write " + path);
        left -= n;
      }
      close(fd);
    }
  }
}

void Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Where the trees are made and moved within one file system.
const std::string& TreesDir() {
  static const std::string dir = [] {
    const char* chosen = getenv("RELOC_BENCH_DIR");
    if (!chosen || !*chosen) return veltor::bench::Scratch().path();
    const std::string mine = std::string(chosen) + "/reloc-bench-" + std::to_string(getpid());
    fs::create_directories(mine);
    return mine;
  }();
  return dir;
}

// A directory on a tmpfs of another file system than the trees' directory, with room for the big tree.
const std::string& TmpfsDir() {
  static const std::string dir = [] {
    const std::string& scratch = TreesDir();
    struct statvfs vfs {};
    if (DeviceOf("/dev/shm") != DeviceOf(scratch) && statvfs("/dev/shm", &vfs) == 0 &&
        static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) > 1.5 * kBig.megabytes() * 1e6) {
      char templ[] = "/dev/shm/veltor-reloc-bench-XXXXXX";
      if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
      return std::string(templ);
    }
    const std::string mounted = scratch + "/tmpfs";
    fs::create_directories(mounted);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=2g") != 0)
      throw std::runtime_error("no tmpfs: /dev/shm is on the scratch file system and mounting needs root");
    return mounted;
  }();
  return dir;
}

double Load1() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = -1;
    fclose(f);
  }
  return load;
}

enum class Tool { kReloc, kMv, kCpRm };

int OpenDir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

void BM_Move(benchmark::State& state, const Tree& tree, bool acrossFileSystems, Tool tool) {
  const std::string src = TreesDir() + "/lib/" + tree.name + "/meters";
  const std::string base = acrossFileSystems ? TmpfsDir() : TreesDir() + "/new";
  const std::string dst = base + "/lib/" + tree.name + "/meters";
  std::ofstream devnull("/dev/null");
  double countSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(src);
    fs::remove_all(dst);
    MakeTree(tree, src);
    fs::create_directories(fs::path(dst).parent_path());
    uint64_t counted = 0;
    if (tool == Tool::kReloc) {
      const auto t0 = std::chrono::steady_clock::now();
      counted = MiscUtils::RecursiveCountFiles(src);
      countSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    switch (tool) {
      case Tool::kReloc: {
        veltor::platform::UniqueFd from(OpenDir(fs::path(src).parent_path())), to(OpenDir(fs::path(dst).parent_path()));
        veltor::cli::RelocCopyEntry(from.get(), fs::path(src).parent_path(), to.get(), fs::path(dst).parent_path(),
                                    "meters", &devnull, counted, MiscUtils::TreeCopy());
        MiscUtils::RecursiveRmAt(from.get(), "meters", src);
        break;
      }
      case Tool::kMv:
        Run({"mv", src, dst});
        break;
      case Tool::kCpRm:
        Run({"cp", acrossFileSystems ? "-a" : "-al", src, dst});
        Run({"rm", "-r", src});
        break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    if (!fs::is_directory(dst) || fs::exists(src)) state.SkipWithError("the tree did not move");
    fs::remove_all(dst);
    state.ResumeTiming();
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(tree.files()) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(tree.megabytes() * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["load1"] = Load1();
  if (tool == Tool::kReloc) state.counters["count_ms"] = 1e3 * countSeconds / static_cast<double>(state.iterations());
}

// Every case of one tree and file-system pair, the command first and its two peers after it.
const bool kRegistered = [] {
  for (const Tree* tree : {&kSmall, &kBig}) {
    for (const bool across : {false, true}) {
      for (const auto& [tool, name] : {std::pair{Tool::kReloc, "reloc"}, std::pair{Tool::kMv, "mv"},
                                       std::pair{Tool::kCpRm, "cp_rm_r"}}) {
        const std::string label = std::string("BM_Move/") + tree->name + (across ? "/tmpfs/" : "/same_fs/") + name;
        benchmark::RegisterBenchmark(label.c_str(), [tree, across, tool = tool](benchmark::State& s) {
          BM_Move(s, *tree, across, tool);
        })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tmpfs directory when it is /dev/shm's (a mounted one goes with the namespace) and the trees' own.
  const std::string& tmpfs = TmpfsDir();
  if (tmpfs.rfind(TreesDir(), 0) == 0)
    umount2(tmpfs.c_str(), MNT_DETACH);
  else
    fs::remove_all(tmpfs);
  if (TreesDir() != veltor::bench::Scratch().path()) fs::remove_all(TreesDir());
  return 0;
}
