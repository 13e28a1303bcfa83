/*
 * Holds an exclusive lock on a file for as long as a CFileLocker object lives. The constructor
 * opens the file, checks its type, locks it and only then writes the holder's line; the destructor
 * unlocks and closes. Since POSIX record locks belong to the process, two lockers on one path
 * inside the same process do not exclude each other, and closing either one's descriptor drops the
 * lock for both.
 */
#include "common/FileLocker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/PrintErrno.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"

namespace {

// The lock file itself, never what a link standing in its place names (the holder writes into it), made
// exclusively when missing, so that a link planted between the two opens is not followed either.
int OpenLockFile(const std::string& path) {
  // Another pass is needed only when the file was missing at the first open yet present at the
  // second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

CFileLocker::CFileLocker(const std::string& path, const std::string& tag, bool blocking) : m_tag(tag) {
  CScopedTimeLog toLock("TimeToLock/" + m_tag);
  VELTLOG(DEBUG) << "[" << m_tag << "] "
                 << " Trying to lock file " << path;
  const int fd = OpenLockFile(path);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("open/lockf " + path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno; the destructor does not run after a
    // throwing constructor, so the descriptor is closed by hand.
    const int err = errno;
    close(fd);
    CPrintErrno(err).throw_runtime_exception("fstat/lockf " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw std::runtime_error("open/lockf " + path + " : not a regular file");
  }
  // Length 0 reaches from the current offset, still 0 here, past any future end of file.
  if (lockf(fd, blocking ? F_LOCK : F_TLOCK, 0) != 0) {
    const int err = errno;
    VELTLOG(ERROR) << "[" << m_tag << "] "
                   << " lockf() : Unable to obtain lock. Previous process has not completed " << strerror(err);
    close(fd);
    CPrintErrno(err).throw_runtime_exception("lockf(): ");
  }
  const std::string line = "locked by p=" + m_tag + ",pid=" + std::to_string(getpid()) + "\n";
  // pwrite leaves the offset at 0, so the destructor's F_ULOCK covers the same range.
  if (pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    const int err = errno;
    close(fd);
    CPrintErrno(err).throw_runtime_exception("write/lockf");
  }
  VELTLOG(DEBUG) << "[" << m_tag << "] "
                 << " Obtained Lock, success!! ";
  m_held = std::make_unique<CScopedTimeLog>("LockHeldFor/" + m_tag);
  m_fd = fd;
}

CFileLocker::~CFileLocker() {
  if (lockf(m_fd, F_ULOCK, 0) != 0) {
    VELTLOG(ERROR) << "[" << m_tag << "] "
                   << " lockf() : Unable to release lock. " << strerror(errno);
    close(m_fd);  // closing releases it all the same
  } else {
    close(m_fd);
    VELTLOG(DEBUG) << "[" << m_tag << "] "
                   << " Released Lock. Success. ";
  }
  m_held.reset();
}
