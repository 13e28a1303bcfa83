#pragma once
// The flush daemon's one-second tick: every 60th tick it rolls the log over when the file has grown past
// the configured size.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/HouseKeeper.h"

class CMetronomeThread {
 public:
  // rotateSize in bytes, rotateCount files kept.
  CMetronomeThread(int rotateSize, int rotateCount);
  CMetronomeThread(const CMetronomeThread&) = delete;
  CMetronomeThread& operator=(const CMetronomeThread&) = delete;

  // The thread body; returns within a moment of Stop().
  void operator()();
  // From any thread.
  void Stop();
  uint64_t Ticks() const { return m_ticks; }

 private:
  CTaskLogRotator m_rotator;
  uint64_t m_ticks = 0;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};
