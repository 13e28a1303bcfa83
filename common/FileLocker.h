#pragma once
// Exclusion between the hub's short-lived tasks through a lock file: a POSIX record lock (lockf) over the
// whole file, held by the process, so a task that dies leaves no stale lock. The file is created (exclusively)
// when missing, never truncated nor removed, and a link or anything but a regular file in its place is
// refused; each holder writes "locked by p=<tag>,pid=<pid>" at its start for
// whoever looks (no program reads it).

#include <memory>
#include <string>

class CScopedTimeLog;

class CFileLocker {
 public:
  // Takes the lock, waiting for it when `blocking`, else failing at once when another process holds it.
  // Throws std::runtime_error when the file cannot be opened, locked or written.
  CFileLocker(const std::string& path, const std::string& tag, bool blocking);
  virtual ~CFileLocker();
  CFileLocker(const CFileLocker&) = delete;
  CFileLocker& operator=(const CFileLocker&) = delete;

 private:
  std::string m_tag;
  std::unique_ptr<CScopedTimeLog> m_held;
  int m_fd = -1;
};

class CFileLockerBlock : public CFileLocker {
 public:
  CFileLockerBlock(const std::string& path, const std::string& tag) : CFileLocker(path, tag, true) {}
};

class CFileLockerNonBlock : public CFileLocker {
 public:
  CFileLockerNonBlock(const std::string& path, const std::string& tag) : CFileLocker(path, tag, false) {}
};
