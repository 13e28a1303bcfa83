#pragma once
// Keeps a daemon's numbered log family (base-001.ext .. base-<count>.ext) bounded: once the file the process
// logger writes has grown past the size limit, the logger moves on to the next member, wrapping to 001 and
// truncating the member it re-uses. Shared by the hub daemons; each owner calls CheckRollOver on its own
// schedule from one thread (a copy per thread), since the log-name helpers work in per-thread buffers.

#include <cstdint>
#include <string>

class CLogRotator {
 public:
  // `currentPath` is the member the process logger was opened on.
  CLogRotator(std::string currentPath, int32_t sizeLimit, int32_t fileCount);
  virtual ~CLogRotator() = default;
  CLogRotator(const CLogRotator&) = default;
  CLogRotator& operator=(const CLogRotator&) = default;

  // Rolls over when the current file is strictly larger than the limit (a missing file never is). True when
  // nothing was due or the switch succeeded; false, with ERROR lines, when the next member could not be
  // created or truncated (the logger keeps its file) or the logger could not open it (the logger then has
  // no file until a later check succeeds). The current path changes only on success.
  bool CheckRollOver();

  const std::string& CurrentPath() const { return m_currentPath; }

 private:
  int32_t m_sizeLimit;
  int32_t m_fileCount;
  std::string m_currentPath;
};
