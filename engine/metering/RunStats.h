#pragma once
// The readers behind an engine's run statistics: the machine's CPU and memory totals, the engine process's
// own CPU share and resident memory, and the capture disk's completed reads and writes. A reader that fails
// keeps its last good figures and says why in its error text.

#include <sys/types.h>

#include <cstdint>
#include <string>

class CProcStatReader {
 public:
  struct Ticks {
    int32_t user = 0, system = 0, nice = 0, idle = 0;  // whole percentages since the previous reading
  };
  // The percentages of tick counts (user, system, nice, idle), each of the first three in integer division
  // and idle the rest of 100; all 0 when no ticks passed.
  static Ticks Percentages(const int64_t delta[4]);
  // Takes the first /proc/stat sample, so that the first reading covers the time since construction.
  CProcStatReader();
  // The first line of /proc/stat against the previous reading; all 0 when no ticks passed or on failure.
  Ticks ReadCPUTicks();
  // MemTotal and MemFree of /proc/meminfo, in bytes; false when unreadable.
  bool ReadMemInfo(uint64_t& total, uint64_t& free);
  // SwapTotal and SwapFree of /proc/meminfo, in bytes; false when unreadable.
  bool ReadSwapInfo(uint64_t& total, uint64_t& free);

  bool Failed() const { return m_failed; }
  const std::string& ErrorText() const { return m_error; }
  const Ticks& LastTicks() const { return m_last; }

 private:
  bool ReadFirstLine(uint64_t now[4]);
  void Fail(const std::string& text);

  uint64_t m_prev[4] = {};  // user, system, nice, idle
  Ticks m_last;
  uint64_t m_memInstalled = 0, m_memFree = 0;
  bool m_failed = false;
  std::string m_error;
};

class OSProcess {
 public:
  // What the last refresh read of the watched process.
  struct Info {
    pid_t pid = 0;
    std::string state;  // "Disk", "Run", "Sleep", "Stop", "Swap", "Zombie" or "????"
    pid_t parent = 0;
    pid_t group = 0;
    int terminal = 0;
    uint64_t userTicks = 0, systemTicks = 0;
    int nice = 0;
    uint64_t virtualBytes = 0;
    uint64_t residentBytes = 0;  // VmRSS
    uid_t euid = 0;
    std::string userName;  // of the effective user id; "????" when it has none
  };

  explicit OSProcess(pid_t pid) : m_pid(pid) {}
  // Re-reads the process's status and stat files and the CPU share since the previous refresh (0 at the
  // first); false, with the error text set, when they cannot be read.
  bool Refresh();
  // Reads "/proc/<pid>/status" and "/proc/<pid>/stat" into Last(); true when both were read.
  bool ReadProc(const std::string& pid);
  double UserPercent() const { return m_user; }
  double SystemPercent() const { return m_system; }
  uint64_t ResidentBytes() const { return m_info.residentBytes; }
  const Info& Last() const { return m_info; }
  bool Failed() const { return m_failed; }
  const std::string& ErrorText() const { return m_error; }

 private:
  struct Sample {
    uint64_t user = 0, system = 0;  // ticks
    int64_t hundredths = 0;         // of a second, on the monotonic clock
  };

  pid_t m_pid;
  Info m_info;
  double m_user = 0, m_system = 0;
  bool m_failed = false;
  std::string m_error;
  bool m_havePrevious = false;
  Sample m_previous;
};

// Completed reads and writes of one block device of /proc/diskstats (the capture disk). A reader without a
// device, or whose diskstats file cannot be opened, is disabled: its reads fail without looking again.
class CDiskIOStats {
 public:
  // No device: disabled. Otherwise the diskstats file is tried once; when it cannot be opened, ERROR and
  // disabled.
  explicit CDiskIOStats(std::string device = {}, std::string diskstats = "/proc/diskstats");
  // The capture disk of a probe configuration: "//Ring/BaseDiskname" (the node must exist: its absence
  // throws the reader's error), or when that is empty the block device holding "//Ring/BaseDir", found by
  // the directory's device number in /proc/diskstats. No device found: WARN, and the reader is disabled.
  static CDiskIOStats ForCaptureDisk(const std::string& configFile);
  // The /proc/diskstats name of the block device with this device number; empty when none is listed.
  static std::string DeviceNameOf(dev_t device, const std::string& diskstats = "/proc/diskstats");
  // The device's completed reads and writes. A diskstats file that cannot be opened disables the reader
  // (WARN); a device that is not listed only fails this read.
  bool Read(uint64_t& reads, uint64_t& writes);
  const std::string& Device() const { return m_device; }
  bool Disabled() const { return m_disabled; }

 private:
  std::string m_device;
  std::string m_diskstats;
  bool m_disabled = false;
};
