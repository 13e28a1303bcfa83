#include "cplane/SandboxFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "common/ProcUtils.h"
#include "common/Platform.h"

namespace veltor::cplane {

bool IsInsideDirectory(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size() || dir.back() == '/') return true;
  return path[dir.size()] == '/';
}

std::string WithoutBraces(const std::string& name) {
  std::string plain;
  plain.reserve(name.size());
  for (char c : name)
    if (c != '{' && c != '}') plain += c;
  return plain;
}

void ReadSandboxedChunk(const std::string& dir, const std::string& name, int64_t offset, bool deleteAtEnd,
                        VRP::FileResponse& out, const char* area) {
  namespace proc = veltor::utils::proc;
  const std::string plain = WithoutBraces(name);
  const std::string canonicalDir = proc::RealPath(dir);
  const std::string path = proc::RealPath(proc::MkPath({dir, plain}));
  if (!IsInsideDirectory(canonicalDir, path))
    throw std::runtime_error(std::string("SECURITY ALERT - can only do FileRequest within the ") + area + " f=" + path);

  veltor::platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("Unable  to open file : " + path);
  if (offset < 0 || lseek(fd.get(), offset, SEEK_SET) != offset)
    throw std::runtime_error("Failure in seek to position : " + std::to_string(offset));
  std::string chunk(static_cast<size_t>(kFileChunkBytes), '\0');
  size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = read(fd.get(), chunk.data() + got, chunk.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Unable  to open file : " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  chunk.resize(got);
  // A full chunk leaves the end unseen: the next request, at its offset, reads nothing and reports it.
  const bool end = got < static_cast<size_t>(kFileChunkBytes);
  out.set_file_name(name);
  out.set_eof(end);
  out.set_next_offset(end ? -1 : offset + static_cast<int64_t>(got));
  out.set_data(std::move(chunk));
  if (end && deleteAtEnd) std::remove(path.c_str());
}

}  // namespace veltor::cplane
