#include "cli/AgentControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>

#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;

namespace {

// The logger's labels EMERG, FATAL, ALERT, CRIT and ERROR, searched in a log line.
const char* const kErrorLevelsPattern = R"(\s(EMERG|FATAL|ALERT|CRIT|ERROR)\s)";

// getline's buffer.
struct LineBuffer {
  ~LineBuffer() { free(data); }
  char* data = nullptr;
  size_t capacity = 0;
};

}  // namespace

std::string DomainOfCommand(const CHandlerBase& command, const char* line, const char* argPattern, const char* verb) {
  std::string name;
  RE2::PartialMatch(line, argPattern, &name);
  if (name.empty()) name = command.state->domain;
  if (name.empty())
    std::cerr << "Error : Usage  '" << verb << " domain <domain_name>' or 'connect domain <domain_name>' and then '"
              << verb << " domain'" << std::endl;
  return name;
}

std::string AgentPidFile(const std::string& cfg, const std::string& id, const std::string& program) {
  return proc::MkPath({veltor::utils::config::GetString(cfg, "//Node/DomainRoot"), id, "run", program + ".pid"});
}

std::string NewestLog(const std::string& dir, const std::string& prefix) {
  std::string newest;
  time_t newestTime = 0;
  proc::L_files_in_directory(dir, prefix + ".*", 0, [&](const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (newest.empty() || st.st_mtime > newestTime)) {
      newest = path;
      newestTime = st.st_mtime;
    }
    return true;
  });
  return newest;
}

std::optional<uid_t> DomainFileAccount(const std::string& cfg) {
  struct stat st {};
  if (geteuid() != 0 || lstat(proc::Dirname(cfg).c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

int OpenAccountFile(const std::string& path, const std::optional<uid_t>& owner) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (owner && st.st_uid != *owner) err = EPERM;
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

bool PrintLastRunErrors(const std::string& log, const char* runStart, const std::optional<uid_t>& owner) {
  const int fd = OpenAccountFile(log, owner);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    if (fd >= 0) close(fd);
    return false;
  }
  const std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "r"), fclose);
  if (!file) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    close(fd);
    return false;
  }
  // Of a very large log only its last 10 MB: a run's errors are near its end.
  if (st.st_size > 20000000) fseeko(file.get(), st.st_size - 10000000, SEEK_SET);
  const RE2 error(kErrorLevelsPattern), start(runStart);
  std::deque<std::string> lines;
  LineBuffer buffer;
  for (ssize_t n; (n = getline(&buffer.data, &buffer.capacity, file.get())) >= 0;) {
    std::string text(buffer.data, n);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (RE2::PartialMatch(text, start)) lines.clear();
    if (RE2::PartialMatch(text, error)) {
      lines.push_back(text);
      if (lines.size() > 20) lines.pop_front();
    }
  }
  if (ferror(file.get())) {
    std::cerr << "Error : cannot read the log file " << log << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  for (const std::string& l : lines) std::cout << l << std::endl;
  return true;
}

}  // namespace veltor::cli
