#include "tools/flowexport/PidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace veltor::flowexport {

CPidFile::CPidFile() : m_pid(getpid()) {}

CPidFile::CPidFile(const std::string& path) : m_pid(getpid()) { SetPath(path); }

void CPidFile::SetPath(const std::string& path) {
  // O_NOFOLLOW refuses a link in the last component; fstat then refuses a device, FIFO or directory.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) throw std::runtime_error("Invalid PID file " + path + " (a regular file is needed)");
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw std::runtime_error("Invalid PID file " + path + " (a regular file is needed)");
  }
  const std::string text = std::to_string(m_pid);
  const bool written = ftruncate(fd, 0) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) throw std::runtime_error("Unable to write PID file " + path);
  m_path = path;
}

CPidFile::~CPidFile() {
  if (m_path.empty()) return;
  struct stat st;
  if (lstat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Another run may have taken the path over since: its file stays.
  std::ifstream in(m_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text == std::to_string(m_pid)) unlink(m_path.c_str());
}

}  // namespace veltor::flowexport
