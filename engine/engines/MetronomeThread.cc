/*
 * Sleeps, then ticks, in a loop on one thread; a single counter numbers the records sent and
 * picks, by remainder, the ticks that also do the slower file and housekeeping work.
 */
#include "engine/engines/MetronomeThread.h"

#include <chrono>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"

namespace cfg = veltor::utils::config;

CMetronomeThread::CMetronomeThread(const std::string& configFile, int queueCount, CPMSQueue* queues)
    : m_queueCount(queueCount),
      m_queues(queues),
      m_systemStats(cfg::GetString(configFile, "ZYDASurgeConfig/App/RunStateDirectory") + "/system.stats",
                    configFile),
      m_houseKeeper(configFile, "surge") {
  m_statsPeriod = cfg::GetInt(configFile, "//Ring/SysStatsUpdateSecs") / m_interval;
  // Tick() takes a remainder by this period, so zero would divide by zero; a setting of 0 saves on
  // every tick.
  if (m_statsPeriod <= 0) m_statsPeriod = 1;
  VELTLOG(DEBUG) << "[METRONOME] Metronome: Sys stats update ticks   = " << m_statsPeriod;
}

void CMetronomeThread::operator()() {
  while (!m_quit.load()) {
    // A Stop() during this sleep still lets one more tick run.
    std::this_thread::sleep_for(std::chrono::seconds(m_interval));
    Tick();
  }
  VELTLOG(DEBUG) << "[METRONOME] MetThread : Quitting normally ";
}

void CMetronomeThread::Tick() {
  PMS_BASE* rec = NewPMS_METRONOME(static_cast<uint64_t>(m_ticks), m_interval);
  if (rec != nullptr) {
    // A back end whose queue is full misses this tick; the others still get it.
    PMSFanOut(rec, static_cast<size_t>(m_queueCount), [this](size_t i) -> CPMSQueue& { return m_queues[i]; });
    FreePMS(rec);
  }
  // Counted after sending: the first record carries 0, and housekeeping first follows record 59.
  ++m_ticks;
  if (m_ticks % m_statsPeriod == 0) m_systemStats.Save();
  if (m_ticks % m_housekeepingPeriod == 0) m_houseKeeper.RunAll();
}
