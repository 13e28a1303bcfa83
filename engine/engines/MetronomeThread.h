#pragma once
// The timer of a live processing engine: once a second it drops a PM_METRONOME record carrying the tick
// count into every back end's analysis queue (a full queue misses that tick; nothing waits), rewrites the
// system statistics file every few ticks and runs the housekeeping tasks every 60th tick. The engine owns
// the object, runs operator() on a thread of its own and ends it with Stop() and a join.

#include <atomic>
#include <cstdint>
#include <string>

#include "common/HouseKeeper.h"
#include "engine/pipeline/RunStatsFiles.h"
#include "engine/messaging/PMSQueue.h"

class CMetronomeThread {
 public:
  static constexpr int kHousekeepingTicks = 60;

  // `queues`: `queueCount` adjacent queues owned by the engine, outliving the thread. Throws the
  // configuration reader's error when "ZYDASurgeConfig/App/RunStateDirectory" or "//Ring/SysStatsUpdateSecs"
  // is missing.
  CMetronomeThread(const std::string& configFile, int queueCount, CPMSQueue* queues);
  CMetronomeThread(const CMetronomeThread&) = delete;
  CMetronomeThread& operator=(const CMetronomeThread&) = delete;

  // The thread body: ticks until Stop() is seen. A tick under way when Stop() comes is completed.
  void operator()();
  // Any thread.
  void Stop() { m_quit.store(true); }

  int64_t Ticks() const { return m_ticks; }
  int StatsPeriod() const { return m_statsPeriod; }

 private:
  void Tick();

  std::atomic<bool> m_quit{false};
  int m_interval = 1;
  int64_t m_ticks = 0;
  int m_queueCount;
  CPMSQueue* m_queues;
  CSystemStats m_systemStats;
  CHouseKeeper m_houseKeeper;
  int m_statsPeriod = 30;
  int m_housekeepingPeriod = kHousekeepingTicks;
};
