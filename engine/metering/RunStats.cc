/*
 * Samples Linux's /proc files for CPU, memory, swap, one process and one disk's read and write
 * counts. The CPU and process readers keep their previous sample, so a percentage covers the time
 * since the last successful read, and the order of sampling, computing and storing matters. Each
 * read opens its file anew. CProcStatReader and OSProcess report failure through a flag and a
 * text, while CDiskIOStats logs it and switches itself off when its file cannot be opened.
 */
#include "engine/metering/RunStats.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"

namespace {

constexpr const char* kNoProcFs = "The kernel needs to be compiled with support\nfor /proc filesystem enabled!";

// A unique_ptr does not call its deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Two kB values of /proc/meminfo by key, in bytes: kernels differ in which lines come where.
bool ReadMeminfoPair(FILE* in, const char* firstKey, const char* secondKey, uint64_t& first, uint64_t& second) {
  char line[256];
  bool haveFirst = false, haveSecond = false;
  // Reading ends once both keys are found. When only one turns up, its output is already written
  // although the result is false.
  while (!(haveFirst && haveSecond) && fgets(line, sizeof line, in) != nullptr) {
    char name[64];
    unsigned long long kb;
    if (sscanf(line, "%63s %llu", name, &kb) != 2) continue;
    // The name is read up to the blank, so it keeps its colon and the keys passed in need one too.
    // The shift turns kB into bytes: 2048 becomes 2097152.
    if (strcmp(name, firstKey) == 0) first = kb << 10, haveFirst = true;
    else if (strcmp(name, secondKey) == 0) second = kb << 10, haveSecond = true;
  }
  return haveFirst && haveSecond;
}

const char* StateText(char state) {
  switch (state) {
    case 'D': return "Disk";
    case 'R': return "Run";
    case 'S': return "Sleep";
    case 'T': return "Stop";
    case 'W': return "Swap";
    case 'Z': return "Zombie";
    default: return "????";
  }
}

// The monotonic clock does not jump when the wall clock is set, so intervals stay true. 12 s and
// 340000000 ns give 1234.
int64_t HundredthsNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
}

}  // namespace

// ---- CProcStatReader ---------------------------------------------------------------------------------------

CProcStatReader::CProcStatReader() {
  // The first sample becomes the baseline, so the first ReadCPUTicks covers the time since
  // construction. The meminfo file is opened only to test that it can be, and closed at once.
  if (!ReadFirstLine(m_prev)) return;
  if (File(fopen("/proc/meminfo", "r")) == nullptr)
    Fail(std::string("Cannot open file '/proc/meminfo'!\n") + kNoProcFs);
}

void CProcStatReader::Fail(const std::string& text) {
  m_failed = true;
  m_error = text;
}

bool CProcStatReader::ReadFirstLine(uint64_t now[4]) {
  File in(fopen("/proc/stat", "r"));
  if (in == nullptr) {
    Fail(std::string("Cannot open file '/proc/stat'!\n") + kNoProcFs);
    return false;
  }
  // Has to come before the first read of the stream. Without a buffer, fscanf takes only the bytes
  // it needs from the start of the file.
  setvbuf(in.get(), nullptr, _IONBF, 0);
  unsigned long long user, nice, system, idle;
  if (fscanf(in.get(), "%*s %llu %llu %llu %llu", &user, &nice, &system, &idle) != 4) {
    Fail(std::string("Cannot read file '/proc/stat'!\n") + kNoProcFs);
    return false;
  }
  // The file lists nice before system; the array holds system first, the order Percentages relies
  // on. Later columns of the line are left out of the total.
  now[0] = user;
  now[1] = system;
  now[2] = nice;
  now[3] = idle;
  return true;
}

CProcStatReader::Ticks CProcStatReader::Percentages(const int64_t delta[4]) {
  Ticks t;
  const int64_t sum = delta[0] + delta[1] + delta[2] + delta[3];
  // Two reads within one tick give a sum of 0, which must not be divided by.
  if (sum <= 0) return t;
  t.user = static_cast<int32_t>(delta[0] * 100 / sum);
  t.system = static_cast<int32_t>(delta[1] * 100 / sum);
  t.nice = static_cast<int32_t>(delta[2] * 100 / sum);
  // Shares are cut to whole percents and idle takes the rest, so the four add up to 100: deltas 1,
  // 1, 1 and 3 give 16, 16, 16 and 52.
  t.idle = 100 - t.user - t.system - t.nice;
  return t;
}

CProcStatReader::Ticks CProcStatReader::ReadCPUTicks() {
  m_failed = false;
  uint64_t now[4];
  // On failure the baseline is kept, so the next good read covers the longer span.
  if (!ReadFirstLine(now)) return {};
  int64_t d[4];
  // Subtracted unsigned, then taken as signed: a counter that went back from 100 to 97 gives -3,
  // not a huge number.
  for (int i = 0; i < 4; ++i) d[i] = static_cast<int64_t>(now[i] - m_prev[i]);
  memcpy(m_prev, now, sizeof now);
  m_last = Percentages(d);
  return m_last;
}

bool CProcStatReader::ReadMemInfo(uint64_t& total, uint64_t& free) {
  m_failed = false;
  File in(fopen("/proc/meminfo", "r"));
  if (in == nullptr) {
    Fail(std::string("Cannot open file '/proc/meminfo'!\n") + kNoProcFs);
    return false;
  }
  if (!ReadMeminfoPair(in.get(), "MemTotal:", "MemFree:", total, free)) {
    Fail("Cannot read memory info from '/proc/meminfo'!\n");
    return false;
  }
  // Stored only after both lines were found, so a failed read keeps the last good pair.
  m_memInstalled = total;
  m_memFree = free;
  return true;
}

bool CProcStatReader::ReadSwapInfo(uint64_t& total, uint64_t& free) {
  m_failed = false;
  File in(fopen("/proc/meminfo", "r"));
  if (in == nullptr) {
    Fail(std::string("Cannot open file '/proc/meminfo'!\n") + kNoProcFs);
    return false;
  }
  // A machine without swap still lists both lines with 0 kB, which is a success with zeros.
  if (!ReadMeminfoPair(in.get(), "SwapTotal:", "SwapFree:", total, free)) {
    Fail("Cannot read swap info from '/proc/meminfo'!\n");
    return false;
  }
  return true;
}

// ---- OSProcess -------------------------------------------------------------------------------------------

bool OSProcess::Refresh() {
  m_failed = false;
  // A failure returns before anything else changes: the previous sample and both percentages stay
  // as they were.
  if (!ReadProc(std::to_string(m_pid))) return false;
  const Sample now{m_info.userTicks, m_info.systemTicks, HundredthsNow()};
  // Both stay 0 on the first call, which has no interval, and when two calls fall in the same
  // hundredth.
  m_user = m_system = 0;
  if (m_havePrevious) {
    const int64_t d = now.hundredths - m_previous.hundredths;
    if (d > 0) {
      // Ticks to hundredths of a second, the unit of d.
      const double perTick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      // At 100 ticks per second, 50 ticks over a d of 200 give 50 * 1 / 200 * 100 = 25 percent.
      // Several busy threads can take it past 100.
      m_user = static_cast<double>(now.user - m_previous.user) * perTick / static_cast<double>(d) * 100;
      m_system = static_cast<double>(now.system - m_previous.system) * perTick / static_cast<double>(d) * 100;
    }
  }
  m_previous = now;
  m_havePrevious = true;
  return true;
}

bool OSProcess::ReadProc(const std::string& pid) {
  const std::string statusPath = "/proc/" + pid + "/status";
  File status(fopen(statusPath.c_str(), "r"));
  if (status == nullptr) {
    m_failed = true;
    m_error = "Cannot open " + statusPath + "!\n";
    return false;
  }
  char line[256];
  unsigned long rssKb = 0;
  // Kernel threads have no VmRSS line; their resident size is then reported as 0.
  bool haveRss = false;
  while (fgets(line, sizeof line, status.get()) != nullptr)
    if (strncmp(line, "VmRSS", 5) == 0) {
      haveRss = sscanf(line, "%*s %lu", &rssKb) == 1;
      break;
    }
  status.reset();

  const std::string statPath = "/proc/" + pid + "/stat";
  File stat(fopen(statPath.c_str(), "r"));
  if (stat == nullptr) {
    m_failed = true;
    m_error = "Cannot open " + statPath + "!\n";
    return false;
  }
  char text[2048];
  // One byte is held back for the NUL that strrchr and sscanf need.
  const size_t n = fread(text, 1, sizeof text - 1, stat.get());
  text[n] = '\0';
  // The command name may hold blanks and parentheses: the fields after it follow its last ')'.
  Info info = m_info;
  int id = 0, parent = 0, group = 0;
  char state = 0;
  unsigned long utime = 0, stime = 0, vsize = 0, rssPages = 0;
  const char* close = strrchr(text, ')');
  const int converted =
      close == nullptr || sscanf(text, "%d", &id) != 1
          ? 0
          : 1 + sscanf(close + 1, " %c %d %d %*d %d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %d %*u %*u %*u %lu %lu",
                       &state, &parent, &group, &info.terminal, &utime, &stime, &info.nice, &vsize, &rssPages);
  // One for the id plus nine from the fields after the name; starred fields are skipped and not
  // counted. Reading a further field means raising this number too. An early end of the text makes
  // sscanf return -1, which gives 0 here.
  if (converted < 10) {
    m_failed = true;
    m_error = "Cannot parse " + statPath + "!\n";
    return false;
  }
  info.pid = id;
  info.state = StateText(state);
  info.parent = parent;
  info.group = group;
  info.userTicks = utime;
  info.systemTicks = stime;
  info.virtualBytes = vsize;
  info.residentBytes = haveRss ? static_cast<uint64_t>(rssKb) * 1024 : 0;
  info.euid = geteuid();
  passwd pw, *found = nullptr;
  char buf[1024];
  // getpwuid_r returns 0 also when the user does not exist, so found has to be checked as well. An
  // entry too big for buf falls back to the question marks.
  info.userName = getpwuid_r(info.euid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr ? pw.pw_name : "????";
  // Parsing filled a copy, so a failed read leaves the last good m_info whole.
  m_info = std::move(info);
  return true;
}

// ---- CDiskIOStats ----------------------------------------------------------------------------------------

CDiskIOStats::CDiskIOStats(std::string device, std::string diskstats)
    : m_device(std::move(device)), m_diskstats(std::move(diskstats)), m_disabled(m_device.empty()) {
  // An empty device name makes a reader that is off from the start, with no file opened and
  // nothing logged.
  if (m_disabled) return;
  if (File(fopen(m_diskstats.c_str(), "r")) == nullptr) {
    m_disabled = true;
    VELTLOG(ERROR) << "Unable to read diskstats - wont get IOPS metrics e=" << CPrintErrno(errno).text();
  }
}

bool CDiskIOStats::Read(uint64_t& reads, uint64_t& writes) {
  if (m_disabled) return false;
  File in(fopen(m_diskstats.c_str(), "r"));
  if (in == nullptr) {
    VELTLOG(WARN) << "Unable to read diskstats - wont get IOPS metrics. Try setting Ring>BaseDiskname in "
                     "veltorProbeConfig.xml  e="
                  << CPrintErrno(errno).text();
    // Later calls return at the top, so the warning is not repeated with every sample.
    m_disabled = true;
    return false;
  }
  char line[1024];
  while (fgets(line, sizeof line, in.get()) != nullptr) {
    unsigned major, minor;
    char name[64];
    unsigned long long r, rm, rs, rt, w;
    // The name is matched whole: "sda1" must not read the line of "sda10".
    if (sscanf(line, "%u %u %63s %llu %llu %llu %llu %llu", &major, &minor, name, &r, &rm, &rs, &rt, &w) == 8 &&
        m_device == name) {
      // The five counters are reads completed, reads merged, sectors read, read time and writes
      // completed; the middle three are parsed only to reach the last.
      reads = r;
      writes = w;
      return true;
    }
  }
  // A device not listed leaves the outputs untouched and the reader on, so a disk that appears
  // later is still found.
  return false;
}

std::string CDiskIOStats::DeviceNameOf(dev_t device, const std::string& diskstats) {
  std::ifstream in(diskstats);
  std::string line;
  // Lines that do not parse are passed over. Numbers 8 and 1 typically give sda1, the partition,
  // not the whole disk sda.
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
  // A configured name wins; the directory is looked at only without one.
  std::string disk = cfg::GetString(configFile, "//Ring/BaseDiskname");
  if (disk.empty()) {
    // The directory's own device number names its disk; no program or shell is involved.
    const std::string dir = cfg::GetString(configFile, "//Ring/BaseDir", "");
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) == 0) disk = DeviceNameOf(st.st_dev);
  }
  if (disk.empty()) VELTLOG(WARN) << "Unable to find diskname for CAPS directory ";
  // An empty name still gives an object, but a disabled one whose Read returns false, so callers
  // need no special case.
  return CDiskIOStats(disk);
}
