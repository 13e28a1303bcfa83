#pragma once
// The engine's system figures, "system.stats" in the run-state directory: start time, CPU use of the engine
// process, installed and used memory of the machine and resident memory of the engine. Start-up reads the
// file (or writes a first one); the metronome rewrites it periodically. One thread per object.

#include <sys/time.h>

#include <string>

#include "engine/metering/RunStats.h"

class CSystemStats {
 public:
  // Records now as the start time.
  explicit CSystemStats(std::string path);

  // Samples CPU and memory use and rewrites the file; false, with an ERROR line, when it cannot be created.
  bool Save();
  // Reads a version-1 file back; false (DEBUG line) when it is missing, of another version or incomplete.
  bool Load();

  const timeval& StartTime() const { return m_start; }
  const std::string& Path() const { return m_path; }

 private:
  timeval m_start{};
  long m_version = 1;
  double m_cpuTotal = 0, m_cpuEngine = 0, m_memInstalled = 0, m_memUsed = 0, m_memEngine = 0;
  OSProcess m_process;
  CProcStatReader m_procStat;
  std::string m_path;
};
