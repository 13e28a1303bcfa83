/*
 * Keeps the engine's CPU and memory figures in a small text file that Save rewrites and Load reads
 * back. Both rely on one layout of label and value lines, and Load goes by position, so a change
 * to one needs the same change in the other. Load also replaces the start time taken by the
 * constructor.
 */
#include "engine/engines/SystemStats.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/VeltLogger.h"

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

CSystemStats::CSystemStats(std::string path) : m_process(getpid()), m_path(std::move(path)) {
  gettimeofday(&m_start, nullptr);
}

bool CSystemStats::Save() {
  m_procStat.ReadCPUTicks();
  uint64_t installed = 0, free = 0;
  m_procStat.ReadMemInfo(installed, free);
  m_process.Refresh();
  // Opened before the figures below are assigned, so a failed open leaves the previous ones in
  // place.
  File f(std::fopen(m_path.c_str(), "w"));
  if (!f) {
    SURGELOG.error("[SYSSTATS] Input filter stats unable to save to %s", m_path.c_str());
    return false;
  }
  m_memInstalled = static_cast<double>(installed);
  // The minimum keeps the unsigned subtraction from wrapping: 100 installed with 120 free gives 0
  // used.
  m_memUsed = static_cast<double>(installed - std::min(installed, free));
  m_memEngine = static_cast<double>(m_process.ResidentBytes());
  m_cpuEngine = m_process.UserPercent() + m_process.SystemPercent();
  std::fprintf(f.get(), "version %ld\n", 1L);
  std::fprintf(f.get(), "starttime %ld %ld\n", static_cast<long>(m_start.tv_sec), static_cast<long>(m_start.tv_usec));
  std::fprintf(f.get(), "cpuutil_total %lf\n", m_cpuTotal);
  std::fprintf(f.get(), "cpuutil_veltor %lf\n", m_cpuEngine);
  std::fprintf(f.get(), "meminstalled %lf\n", m_memInstalled);
  std::fprintf(f.get(), "memused %lf\n", m_memUsed);
  std::fprintf(f.get(), "memveltor %lf\n", m_memEngine);
  return true;
}

bool CSystemStats::Load() {
  File f(std::fopen(m_path.c_str(), "r"));
  if (!f) {
    SURGELOG.debug("[SYSSTATS] Sys stats unable to load from  %s", m_path.c_str());
    return false;
  }
  long version = 0;
  // "%*s" skips the label without counting it, so a result of 1 means that the number was read.
  if (std::fscanf(f.get(), "%*s %ld\n", &version) != 1 || version != 1) {
    SURGELOG.debug("[SYSSTATS] Sys stats unable to load (BAD VERSION) %s, will create new ", m_path.c_str());
    return false;
  }
  long sec = 0, usec = 0;
  if (std::fscanf(f.get(), "%*s %ld %ld\n", &sec, &usec) != 2) return false;
  m_start = {sec, usec};
  // The order must match the lines Save writes. When the file ends early, the values read so far
  // have already replaced the members.
  for (double* v : {&m_cpuTotal, &m_cpuEngine, &m_memInstalled, &m_memUsed, &m_memEngine})
    if (std::fscanf(f.get(), "%*s %lf\n", v) != 1) return false;
  m_version = version;
  return true;
}
