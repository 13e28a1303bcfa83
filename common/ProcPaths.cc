// Daemon detaching, path helpers and directory walks of veltor::utils::proc.
#include <fcntl.h>
#include <libgen.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"

namespace veltor::utils::proc {

void signal_handler(int sig) {
  if (sig == SIGTERM) exit(0);
}

void daemonize() {
  if (getppid() == 1) return;
  fflush(nullptr);  // buffered output must not be written twice, once per process
  const pid_t pid = fork();
  if (pid < 0) exit(1);
  // The parent leaves without running exit handlers: they would close (and possibly delete) files that the
  // daemon goes on using.
  if (pid > 0) _exit(0);
  setsid();
  // The descriptors under the C streams are pointed at /dev/null, so the streams stay usable.
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) exit(1);
  for (int target = 0; target <= 2; ++target) {
    if (fd != target && dup2(fd, target) < 0) exit(1);
  }
  if (fd > 2) close(fd);
  umask(kDaemonUmask);
  if (chdir("/tmp") != 0) exit(1);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGHUP, signal_handler);
  signal(SIGTERM, signal_handler);
}

std::string Dirname(const std::string& path) {
  std::string copy = path;
  return dirname(copy.data());
}

std::string Basename(const std::string& path) {
  std::string copy = path;
  return basename(copy.data());
}

std::string MkPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = 0; (at = joined.find("//", at)) != std::string::npos;) joined.erase(at, 1);
  }
  return joined;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    const int err = errno;
    throw std::domain_error("realpath() cannot convert to canonical: " + path + " err=" + std::to_string(err) +
                            " m=" + CPrintErrno(err).text());
  }
  return resolved.get();
}

namespace {

using DirId = std::pair<dev_t, ino_t>;
using Callback = std::function<bool(const std::string&)>;

bool StatPath(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

// `open` holds the directories of the current descent, so that a link back to one of them ends there.
bool Walk(const std::string& dir, const RE2& re, int depth, const Callback& callback, std::vector<DirId>& open) {
  platform::Directory d(AT_FDCWD, dir, true);
  std::vector<platform::Directory::Entry> entries;
  if (!d.valid() || !d.List(entries)) return false;
  struct stat self;
  const bool tracked = fstat(d.fd(), &self) == 0;
  if (tracked) open.emplace_back(self.st_dev, self.st_ino);
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st;
    if (!StatPath(path, st)) continue;
    if ((S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) && RE2::PartialMatch(entry.name, re)) {
      callback(path);
      continue;
    }
    if (S_ISDIR(st.st_mode) && depth != 0) {
      bool looping = false;
      for (const DirId& id : open) looping = looping || id == DirId(st.st_dev, st.st_ino);
      if (looping) continue;
      Callback copy = callback;
      if (Walk(path, re, depth - 1, copy, open) && RE2::PartialMatch(entry.name, re)) callback(path);
    }
  }
  if (tracked) open.pop_back();
  return true;
}

bool WalkLogged(const std::string& dir, const RE2& re, int depth, const Callback& callback) {
  platform::Directory d(AT_FDCWD, dir, true);
  std::vector<platform::Directory::Entry> entries;
  if (!d.valid() || !d.List(entries)) {
    const int err = d.error();
    VELTLOG(ERROR) << "Unable to open source dir " << dir << " errno = " << err << "=" << CPrintErrno(err).text();
    return false;
  }
  if (!re.ok()) {
    VELTLOG(ERROR) << "Invalid regex, not accepted by RE2::RE2 ";
    return false;
  }
  for (const auto& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st;
    if (!StatPath(path, st)) continue;
    const bool matches = RE2::PartialMatch(entry.name, re);
    if (S_ISREG(st.st_mode) && matches) {
      callback(path);
    } else if (S_ISDIR(st.st_mode) && matches) {
      callback(path);
    } else if (S_ISDIR(st.st_mode) && depth != 0) {
      Callback copy = callback;
      if (!WalkLogged(path, re, depth - 1, copy))
        VELTLOG(WARN) << "L_files_in_directory : recurse failed continuing with others";
    }
  }
  return true;
}

}  // namespace

bool L_files_in_directory(const std::string& dir, const std::string& pattern, int depth, const Callback& callback) {
  const RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return false;
  std::vector<DirId> open;
  return Walk(dir, re, depth, callback, open);
}

bool L_files_in_directory_log(const std::string& dir, const std::string& pattern, int depth,
                              const Callback& callback) {
  const RE2 re(pattern, RE2::Quiet);
  return WalkLogged(dir, re, depth, callback);
}

}  // namespace veltor::utils::proc
