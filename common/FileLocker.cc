#include "common/FileLocker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/PrintErrno.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"

CFileLocker::CFileLocker(const std::string& path, const std::string& tag, bool blocking) : m_tag(tag) {
  CScopedTimeLog toLock("TimeToLock/" + m_tag);
  VELTLOG(DEBUG) << "[" << m_tag << "] "
                 << " Trying to lock file " << path;
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("open/lockf");
  if (lockf(fd, blocking ? F_LOCK : F_TLOCK, 0) != 0) {
    const int err = errno;
    VELTLOG(ERROR) << "[" << m_tag << "] "
                   << " lockf() : Unable to obtain lock. Previous process has not completed " << strerror(err);
    close(fd);
    CPrintErrno(err).throw_runtime_exception("lockf(): ");
  }
  const std::string line = "locked by p=" + m_tag + ",pid=" + std::to_string(getpid()) + "\n";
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
