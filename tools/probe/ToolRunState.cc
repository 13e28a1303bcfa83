/*
 * Gives one tool run a private directory, seeds it with chosen files of a context's run-state
 * directory and deletes it when the object ends. The constructor lists the source directory and
 * hands each matching name to CopyEntry, which opens both files relative to directory descriptors.
 * Failure to make the directory throws; a failed copy is logged and the run goes on with what was
 * copied.
 */
#include "tools/probe/ToolRunState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace veltor::packetpipe {

namespace {

using veltor::platform::UniqueFd;

// Copies `name` of `from` into a new file of the same name in `to`; false (logged) when it is no regular
// file or cannot be read or written whole.
bool CopyEntry(int from, int to, const std::string& name) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open of a FIFO without a writer
  // from hanging. The type is taken from the open descriptor, so it is that of the file read below
  // even if the name changes meanwhile.
  const UniqueFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VELTLOG(WARN) << "[TOOL] not copied to the tool's run state: " << name << " is no regular file";
    return false;
  }
  const UniqueFd out(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    VELTLOG(WARN) << "[TOOL] cannot copy " << name << " to the tool's run state: " << CPrintErrno(errno).text();
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VELTLOG(WARN) << "[TOOL] cannot read " << name << " for the tool's run state: " << CPrintErrno(errno).text();
      return false;
    }
    if (n == 0) return true;
    if (!MiscUtils::WriteAll(out.get(), buf, static_cast<size_t>(n))) {
      VELTLOG(WARN) << "[TOOL] cannot copy " << name << " to the tool's run state: " << CPrintErrno(errno).text();
      return false;
    }
  }
}

}  // namespace

CToolRunState::CToolRunState(const std::string& contextRunDir, const std::string& copied) {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is unset, empty or relative falls back to /tmp; mkdtemp overwrites the six X in
  // place, so `pattern` becomes the path.
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/veltor-tool.XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make the tool's run-state directory " + pattern + ": " +
                             CPrintErrno(errno).text());
  m_path = pattern;
  if (copied.empty()) return;
  const UniqueFd to(open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  veltor::platform::Directory from(AT_FDCWD, contextRunDir, true);
  std::vector<veltor::platform::Directory::Entry> entries;
  if (!to.valid() || !from.valid() || !from.List(entries)) {
    VELTLOG(WARN) << "[TOOL] nothing of " << contextRunDir << " copied to the tool's run state";
    return;
  }
  for (const auto& e : entries)
    if (e.type == veltor::platform::Directory::kFile && e.name.find(copied) != std::string::npos)
      CopyEntry(from.fd(), to.get(), e.name);
}

CToolRunState::~CToolRunState() {
  try {
    // An exception leaving a destructor would end the process, so a failed removal is logged
    // instead.
    MiscUtils::RecursiveRm(m_path);
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "[TOOL] the tool's run-state directory " << m_path << " stays: " << e.what();
  }
}

}  // namespace veltor::packetpipe
