#pragma once
// A scratch directory for a benchmark program's files and ipc endpoints, made at first use and removed at
// exit.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace veltor::bench {

class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/veltor-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The program's one scratch directory.
inline const ScratchDir& Scratch() {
  static ScratchDir dir;
  return dir;
}

}  // namespace veltor::bench
