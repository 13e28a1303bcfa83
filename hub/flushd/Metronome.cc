/*
 * Ticks by timed waits on a condition variable, which Stop() cuts short through a flag under the
 * same mutex.
 */
#include "hub/flushd/Metronome.h"

#include <chrono>

CMetronomeThread::CMetronomeThread(int rotateSize, int rotateCount) : m_rotator(nullptr, rotateSize, rotateCount) {}

void CMetronomeThread::operator()() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    if (m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; })) break;
    // The wait has retaken m_mutex, so a Stop() during Execute() blocks until it returns.
    if (++m_ticks % 60 == 0) m_rotator.Execute();
  }
}

void CMetronomeThread::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_wake.notify_all();
}
