#pragma once
// The export's process id file, which the IPDR daemon uses to find a running export when a request is
// cancelled. Only a regular file (or a missing one) is written, never through a symbolic link, and the file
// is removed at the end only while it still holds this process's id.

#include <sys/types.h>

#include <string>

namespace veltor::flowexport {

class CPidFile {
 public:
  CPidFile();
  // Writes the id at once; throws as SetPath.
  explicit CPidFile(const std::string& path);
  ~CPidFile();
  CPidFile(const CPidFile&) = delete;
  CPidFile& operator=(const CPidFile&) = delete;

  // Writes the id into `path` (decimal, earlier content replaced); the old file stays untouched. Throws
  // std::runtime_error for a path that is a symbolic link or anything but a regular file, and when the file
  // cannot be written.
  void SetPath(const std::string& path);
  const std::string& path() const { return m_path; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid;
  std::string m_path;
};

}  // namespace veltor::flowexport
