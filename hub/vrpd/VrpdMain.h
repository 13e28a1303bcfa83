#pragma once
// The query daemon's process: command line, configuration, single-instance check, detaching, log, privilege
// drop, PID file, metronome (log roll-over), the two sockets of the load balancer, the worker pool, and an
// orderly stop on SIGTERM or SIGINT (workers and metronome joined, PID file removed).

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "hub/vrpd/LogRotator.h"
#include "hub/vrpd/QueryTable.h"

// The stop flag that main owns and the metronome polls; Set wakes a sleeping metronome at once.
class CStopFlag {
 public:
  void Set();
  bool IsSet() const { return m_stop.load(); }
  // Sleeps up to `seconds`; true when the flag is set.
  bool WaitFor(int seconds);

 private:
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
};

// Ticks every 5 seconds and checks the log roll-over on every 60th tick, until the flag is set.
class CMetronomeThread {
 public:
  CMetronomeThread(const std::string& configFile, const CLogRotator& rotator, CStopFlag* stop);
  void operator()();

 private:
  CStopFlag* pStop;
  uint64_t nTicks = 0;
  CLogRotator rotator;
};

// The usage text, on standard output.
void PrintUsage();

// The program: exit status 0 for --version, --help and an orderly stop; 255 for every refusal. `table` holds
// the query kinds the workers dispatch to.
int VrpdMain(int argc, char** argv, const CQueryTable& table);
