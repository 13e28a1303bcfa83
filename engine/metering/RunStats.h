#pragma once
// The readers behind an engine's run statistics: the machine's CPU and memory totals, the engine process's
// own CPU share and resident memory, and the capture disk's completed reads and writes.

#include <sys/types.h>

#include <cstdint>
#include <string>

class CProcStatReader {
 public:
  struct Ticks {
    double user = 0, system = 0, nice = 0, idle = 0;  // percentages since the previous reading
  };
  // The first line of /proc/stat against the previous reading; all 0 when no ticks passed.
  Ticks ReadCPUTicks();
  // MemTotal and MemFree of /proc/meminfo, in bytes; false when unreadable.
  bool ReadMemInfo(uint64_t& total, uint64_t& free);
  // SwapTotal and SwapFree of /proc/meminfo, in bytes; false when unreadable.
  bool ReadSwapInfo(uint64_t& total, uint64_t& free);

 private:
  uint64_t m_prev[4] = {};
};

class OSProcess {
 public:
  explicit OSProcess(pid_t pid) : m_pid(pid) {}
  // Re-reads the process's stat and status files; false when they cannot be read.
  bool Refresh();
  double UserPercent() const { return m_user; }
  double SystemPercent() const { return m_system; }
  uint64_t ResidentBytes() const { return m_rss; }

 private:
  pid_t m_pid;
  uint64_t m_prevUtime = 0, m_prevStime = 0, m_prevTotal = 0;
  double m_user = 0, m_system = 0;
  uint64_t m_rss = 0;
};

// Completed reads and writes of one block device of /proc/diskstats (the capture disk). No device set:
// Read fails.
class CDiskIOStats {
 public:
  explicit CDiskIOStats(std::string device = {}) : m_device(std::move(device)) {}
  // The capture disk of a probe configuration: "//Ring/BaseDiskname" (the node must exist: its absence
  // throws the reader's error), or when that is empty the block device holding "//Ring/BaseDir", found by
  // the directory's device number in /proc/diskstats. No device found: WARN, and Read fails.
  static CDiskIOStats ForCaptureDisk(const std::string& configFile);
  // The /proc/diskstats name of the block device with this device number; empty when none is listed.
  static std::string DeviceNameOf(dev_t device, const std::string& diskstats = "/proc/diskstats");
  bool Read(uint64_t& reads, uint64_t& writes) const;
  const std::string& Device() const { return m_device; }

 private:
  std::string m_device;
};
