#include "engine/pipeline/PipelineContextBase.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace {

void CopyCut(unsigned char* to, const char* text, size_t room) {
  // Cut to room - 1 characters so the field always ends with a NUL.
  const size_t n = strnlen(text, room - 1);
  memcpy(to, text, n);
}

}  // namespace

CPipelineContextBase::CPipelineContextBase(int a, int b, const std::string& path, bool inMemory)
    : m_path(inMemory ? std::string() : path), m_pageSize(static_cast<size_t>(getpagesize())) {
  snprintf(m_name, sizeof m_name, "%02X-%02X", a & 0xFF, b & 0xFF);
  if (inMemory) {
    // Pages are given on first touch, so the stages that never count cost nothing.
    void* map = mmap(nullptr, m_pageSize * kPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      VELTLOG(FATAL) << "Context: mmap() failed to map the pages for filter analytics in memory error = " << err
                     << " desc = " << CPrintErrno(err).text();
      throw std::domain_error("Unable to map pages for filter analytics ");
    }
    m_mapping = static_cast<unsigned char*>(map);
    return;
  }
  if (m_path.empty()) {
    char temp[] = "/tmp/veltor_pipe.XXXXXX";
    int fd = mkstemp(temp);
    if (fd >= 0) close(fd);
    m_path = temp;
    m_temporary = fd >= 0;
    VELTLOG(WARN) << "Pipeline stats going to temp directory " << m_path;
  }
  m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (m_fd < 0) {
    const int err = errno;
    VELTLOG(FATAL) << "Context: Cannot open mmap file for stats " << m_path << " error = " << err
                   << " desc = " << CPrintErrno(err).text();
    throw std::domain_error("Unable to open mmap file for engine analytics in run directory");
  }
  // The pages of the first stages are written (a first store into a page of a reserved but unwritten
  // extent costs the file system tens of microseconds), the rest only reserved, so that a store into any of
  // them never meets a full disk (SIGBUS): writing all 2048 pages one by one cost each context 2048 system
  // calls at start-up.
  const size_t written = m_pageSize * kWrittenPages;
  std::vector<unsigned char> zero(written, 0);
  size_t done = 0;
  while (done < written) {
    const ssize_t n = write(m_fd, zero.data() + done, written - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const std::string why = n < 0 ? CPrintErrno(errno).text() : "nothing written";
      close(m_fd);
      throw std::domain_error("Cant write zeropage to mmap " + m_path + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (const int err = posix_fallocate(m_fd, 0, static_cast<off_t>(m_pageSize) * kPages); err != 0) {
    close(m_fd);
    VELTLOG(FATAL) << "Context: Cannot reserve the stats file " << m_path << " error = " << err
                   << " desc = " << CPrintErrno(err).text();
    throw std::domain_error("Cant write zeropage to mmap " + m_path + ": " + CPrintErrno(err).text());
  }
  void* map = mmap(nullptr, m_pageSize * kPages, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (map == MAP_FAILED) {
    const int err = errno;
    VELTLOG(FATAL) << "Context: mmap() failed to map required pages for filter analytics " << m_path
                   << " error = " << err << " desc = " << CPrintErrno(err).text();
    close(m_fd);
    throw std::domain_error("Unable to map pages for filter analytics ");
  }
  m_mapping = static_cast<unsigned char*>(map);
}

CPipelineContextBase::~CPipelineContextBase() {
  if (m_mapping) munmap(m_mapping, m_pageSize * kPages);
  if (m_fd >= 0) close(m_fd);
  // Nobody outside knows a temporary file's random name: left behind it would only fill /tmp.
  if (m_temporary) unlink(m_path.c_str());
  delete[] m_overflow;
}

uint64_t* CPipelineContextBase::GetFilterStats(const char* name, const FilterStatField* fields) {
  const std::string_view key(name);
  if (auto it = m_stages.find(key); it != m_stages.end()) return it->second;
  const size_t k = m_stages.size();
  if (k >= static_cast<size_t>(kMaxStages)) {
    if (!m_overflow) {
      VELTLOG(ERROR) << "[PIPELINE] Context " << m_name << " has no statistics page left for stage " << name
                     << "; its counters are not shown";
      m_overflow = new uint64_t[m_pageSize / sizeof(uint64_t)]();
    }
    return m_overflow;
  }
  unsigned char* data = m_mapping + 2 * k * m_pageSize;
  unsigned char* labels = data + m_pageSize;
  CopyCut(labels + kShortNameOffset, name, kShortNameBytes);
  CopyCut(labels + kLongNameOffset, name, kLongNameBytes);
  const size_t maxFields = (m_pageSize - kFieldOffset) / kFieldStride;
  for (size_t i = 0; fields && fields[i].label && i < maxFields; ++i) {
    unsigned char* entry = labels + kFieldOffset + kFieldStride * i;
    CopyCut(entry, fields[i].label, kFieldLabelBytes);
    const int32_t width = fields[i].width;
    memcpy(entry + kFieldLabelBytes, &width, sizeof width);
  }
  auto* page = reinterpret_cast<uint64_t*>(data);
  m_stages.emplace(key, page);
  return page;
}
