#pragma once
// The small text files a running context leaves in its run-state directory for the probe's agent:
// "ifilter.stats.<instance>" per capture stage (CInputFilterStats: packets, bytes, drops, time and three
// per-second rates), "ifilter.faults.<instance>" while a capture input has something to say (below) and
// "system.stats" (CSystemStats: start time, the engine's CPU share, the machine's and the engine's memory).
// Saves never throw: a file that cannot be written is logged and tried again at the next save.

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "engine/metering/RunStats.h"

// A one-interval accumulator for a rate: values of the current interval add up; the first value at or past
// the interval's end rolls the window on by one interval, keeping the completed interval's sum.
class CRateWindow {
 public:
  explicit CRateWindow(int intervalMs = 1000) : m_intervalMs(intervalMs) {}
  CRateWindow(const CRateWindow&) = delete;
  CRateWindow& operator=(const CRateWindow&) = delete;

  // Adds v at time (sec, usec). No lock except at a roll-over.
  void Add(int64_t sec, int64_t usec, double v);
  // The completed interval's sum per second.
  double Rate() const;
  // Sets the completed interval's sum from a rate (what a load reads back).
  void SetRate(double rate);
  int IntervalMs() const { return m_intervalMs; }

 private:
  int64_t m_startSec = 0, m_startUsec = 0;
  double m_accumulated = 0;
  int64_t m_prevStartSec = 0, m_prevStartUsec = 0;
  double m_previous = 0;
  int m_intervalMs;
  int64_t m_endSec = 0, m_endUsec = 0;
  mutable std::mutex m_mutex;
};

// One capture stage's figures and their file. Written by the stage's thread only.
class CInputFilterStats {
 public:
  static constexpr int64_t kVersion = 2;

  // The file of capture instance `instance` in `runDir`: "<runDir>/ifilter.stats.<instance>".
  static std::string PathFor(const std::string& runDir, int instance);

  explicit CInputFilterStats(const std::string& path);

  // Counts one frame at its time stamp into the counters and the three rate windows.
  void AddFrame(int64_t sec, int64_t usec, uint64_t wireBytes, uint64_t capBytes);
  // Writes the 17 lines, then resets the per-save figures (last drops, packet gauge) and keeps the last
  // frame's time stamp as the time of the save; false, logged, when the file cannot be written.
  bool Save();
  // Reads a file back; false for a missing file, another version or a line that does not convert.
  bool Load();
  // True when a frame at `seconds` of packet time is more than 2 s past the last save: the heads' save
  // cadence, about one save per 3 s of packet time and none while no frames come.
  bool SaveDue(int64_t seconds) const { return seconds - m_lastSaveSec > 2; }

  int64_t m_version = kVersion;
  int64_t m_sec = 0, m_usec = 0;  // time of the last frame counted
  uint64_t m_packets = 0, m_bytesCap = 0, m_bytesWire = 0;
  int64_t m_rewindTime = 0, m_jumpAheads = 0;
  uint64_t m_droppedPcapTotal = 0;
  uint64_t m_droppedPcap = 0;  // in the last reading
  uint64_t m_droppedVeltor = 0;
  CRateWindow m_wireRate, m_packetRate, m_capRate;
  int64_t m_lastSaveSec = 0, m_lastSaveUsec = 0;  // the time stamp of the last save's frame
  uint64_t m_packetGauge = 0;
  std::string m_capFile;
  uint64_t m_saves = 0;
  std::string m_path;
};

// "<runDir>/ifilter.faults.<instance>": one line while a capture input has something its operator must know
// (its interface is gone, frames it lost at its start), which the probe's agent shows under the running
// context in info context; no file while there is nothing to say. WriteCaptureFaults puts a new file at the
// name (or removes it for an empty line); false, logged, when it cannot.
std::string CaptureFaultsPath(const std::string& runDir, int instance);
bool WriteCaptureFaults(const std::string& path, const std::string& line);

// The engine's system figures and "system.stats". Sampled and saved on one thread.
class CSystemStats {
 public:
  static constexpr int64_t kVersion = 1;

  // Given a probe configuration, the capture disk's reader comes from it (and a configuration without
  // "//Ring/BaseDiskname" throws); without one the reader reads nothing.
  explicit CSystemStats(const std::string& path, const std::string& configFile = {}, pid_t pid = 0);
  // Samples /proc and writes the 7 lines; false, logged, when the file cannot be written.
  bool Save();
  // Reads a file back; false for a missing file, another version or a line that does not convert.
  bool Load();
  const CDiskIOStats& DiskIO() const { return m_diskIO; }

  int64_t m_startSec = 0, m_startUsec = 0;
  int64_t m_version = kVersion;
  double m_cpuTotal = 0, m_cpuVeltor = 0, m_memInstalled = 0, m_memUsed = 0, m_memVeltor = 0;
  std::string m_path;

 private:
  OSProcess m_process;
  CProcStatReader m_procStat;
  CDiskIOStats m_diskIO;  // kept with the other readers; the save does not use it
};
