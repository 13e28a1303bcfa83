#include "common/PartialOutput.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"

namespace MiscUtils {

PartialOutput::PartialOutput(std::string output) : m_output(std::move(output)), m_dir(Dirname(m_output)) {
  m_base = m_output.substr(m_output.rfind('/') + 1);
}

PartialOutput::~PartialOutput() { Discard(); }

bool PartialOutput::Open(unsigned mode, std::string& why) {
  Discard();
  why = OutputFileError(m_output);
  if (!why.empty()) {
    errno = EINVAL;
    return false;
  }
  m_fd.reset(open(m_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (m_fd.valid()) return true;
  // Old kernels say EISDIR for a flag they do not know.
  if (errno == EOPNOTSUPP || errno == EISDIR) {
    m_named = m_dir + "/." + m_base + ".XXXXXX";
    m_fd.reset(mkostemp(m_named.data(), O_CLOEXEC));  // 0600: never wider than the run asked for
    if (m_fd.valid()) return true;
    m_named.clear();
  }
  const int error = errno;
  why = CPrintErrno(error).text();
  errno = error;
  return false;
}

std::string PartialOutput::WritePath() const { return "/proc/self/fd/" + std::to_string(m_fd.get()); }

// The unnamed file under a hidden name of its own beside the output: a rename can then put it in place of
// what stands there, which a link cannot.
bool PartialOutput::LinkHidden(std::string& hidden) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    hidden = m_dir + "/." + m_base + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    if (linkat(AT_FDCWD, WritePath().c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool PartialOutput::Publish(bool replace) {
  if (!m_fd.valid()) {
    errno = EBADF;
    return false;
  }
  bool done = false;
  if (!m_named.empty()) {
    done = replace ? rename(m_named.c_str(), m_output.c_str()) == 0
                   : renameat2(AT_FDCWD, m_named.c_str(), AT_FDCWD, m_output.c_str(), RENAME_NOREPLACE) == 0;
    if (done) m_named.clear();
  } else if (!replace) {
    done = linkat(AT_FDCWD, WritePath().c_str(), AT_FDCWD, m_output.c_str(), AT_SYMLINK_FOLLOW) == 0;
  } else {
    std::string hidden;
    if (LinkHidden(hidden)) {
      done = rename(hidden.c_str(), m_output.c_str()) == 0;
      const int error = errno;
      if (!done) unlink(hidden.c_str());
      errno = error;
    }
  }
  const int error = errno;
  Discard();
  errno = error;
  return done;
}

void PartialOutput::Discard() {
  if (!m_named.empty()) unlink(m_named.c_str());
  m_named.clear();
  m_fd.reset();
}

}  // namespace MiscUtils
