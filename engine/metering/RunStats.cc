#include "engine/metering/RunStats.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace {

bool ReadCpuLine(uint64_t out[4], uint64_t& total) {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t v[8] = {};
  if (!(in >> cpu) || cpu != "cpu") return false;
  for (auto& x : v) in >> x;
  out[0] = v[0];  // user
  out[1] = v[2];  // system
  out[2] = v[1];  // nice
  out[3] = v[3];  // idle
  total = 0;
  for (auto x : v) total += x;
  return true;
}

// Two kB values of /proc/meminfo by key, in bytes: kernels differ in which lines come where.
bool ReadMeminfoPair(const char* firstKey, const char* secondKey, uint64_t& first, uint64_t& second) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  bool haveFirst = false, haveSecond = false;
  while (!(haveFirst && haveSecond) && std::getline(in, line)) {
    char name[64];
    unsigned long long kb;
    if (sscanf(line.c_str(), "%63s %llu", name, &kb) != 2) continue;
    if (strcmp(name, firstKey) == 0) first = kb << 10, haveFirst = true;
    else if (strcmp(name, secondKey) == 0) second = kb << 10, haveSecond = true;
  }
  return haveFirst && haveSecond;
}

}  // namespace

CProcStatReader::Ticks CProcStatReader::ReadCPUTicks() {
  uint64_t now[4], total;
  Ticks t;
  if (!ReadCpuLine(now, total)) return t;
  uint64_t d[4], sum = 0;
  for (int i = 0; i < 4; ++i) sum += d[i] = now[i] - m_prev[i];
  memcpy(m_prev, now, sizeof now);
  if (sum == 0) return t;
  t.user = 100.0 * d[0] / sum;
  t.system = 100.0 * d[1] / sum;
  t.nice = 100.0 * d[2] / sum;
  t.idle = 100.0 * d[3] / sum;
  return t;
}

bool CProcStatReader::ReadMemInfo(uint64_t& total, uint64_t& free) {
  return ReadMeminfoPair("MemTotal:", "MemFree:", total, free);
}

bool CProcStatReader::ReadSwapInfo(uint64_t& total, uint64_t& free) {
  return ReadMeminfoPair("SwapTotal:", "SwapFree:", total, free);
}

bool OSProcess::Refresh() {
  std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // Fields after the command name, which may hold blanks and ends with the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  uint64_t cpu[4], total;
  if (ReadCpuLine(cpu, total)) {
    const uint64_t dt = total - m_prevTotal;
    if (m_prevTotal != 0 && dt > 0) {
      const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
      m_user = 100.0 * static_cast<double>(utime - m_prevUtime) * cpus / dt;
      m_system = 100.0 * static_cast<double>(stime - m_prevStime) * cpus / dt;
    }
    m_prevTotal = total;
  }
  m_prevUtime = utime;
  m_prevStime = stime;
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  std::string name;
  while (status >> name) {
    if (name == "VmRSS:") {
      uint64_t kb;
      status >> kb;
      m_rss = kb * 1024;
      break;
    }
    std::getline(status, line);
  }
  return true;
}

bool CDiskIOStats::Read(uint64_t& reads, uint64_t& writes) const {
  if (m_device.empty()) return false;
  std::ifstream in("/proc/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    unsigned major, minor;
    char name[64];
    unsigned long long r, rm, rs, rt, w;
    if (sscanf(line.c_str(), "%u %u %63s %llu %llu %llu %llu %llu", &major, &minor, name, &r, &rm, &rs, &rt, &w) == 8 &&
        m_device == name) {
      reads = r;
      writes = w;
      return true;
    }
  }
  return false;
}

std::string CDiskIOStats::DeviceNameOf(dev_t device, const std::string& diskstats) {
  std::ifstream in(diskstats);
  std::string line;
  while (std::getline(in, line)) {
    unsigned major, minor;
    char name[64];
    if (sscanf(line.c_str(), "%u %u %63s", &major, &minor, name) == 3 && major == ::major(device) &&
        minor == ::minor(device))
      return name;
  }
  return {};
}

CDiskIOStats CDiskIOStats::ForCaptureDisk(const std::string& configFile) {
  namespace cfg = veltor::utils::config;
  std::string disk = cfg::GetString(configFile, "//Ring/BaseDiskname");
  if (disk.empty()) {
    // The directory's own device number names its disk; no program or shell is involved.
    const std::string dir = cfg::GetString(configFile, "//Ring/BaseDir", "");
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) == 0) disk = DeviceNameOf(st.st_dev);
  }
  if (disk.empty()) VELTLOG(WARN) << "Unable to find diskname for CAPS directory ";
  return CDiskIOStats(disk);
}
