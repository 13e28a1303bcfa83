#pragma once
// The engines of the run modes "idsalert" and "idsalertoverlay": IDS alerts only, no capture. The alert pipe
// (Snort records, or Barnyard2 records for a "barnyard2_alert" socket) feeds one meter pipe per back end (at
// most MAX_IDS_BACKENDS); the Snort engine also runs the metronome unless in overlay mode.
//
// Whenever the alert pipe ends (control datagram, socket error, failed set-up, stop request), every back end
// gets "End of pipeline" after what is queued, runs its last flush and ends, and Wait returns; an end by
// error makes Succeeded false. A termination signal asks the pipe to stop (LiveStop.h).

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/capture/AlertPipe.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/MetronomeThread.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/messaging/PMSQueue.h"

inline constexpr int MAX_IDS_BACKENDS = 8;

template <typename Pipe>
class CTPEIDSAlertT : public CTPE {
 public:
  using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueue>;
  static constexpr bool kUnified2 = std::is_same_v<Pipe, veltor::alertpipe::CPipeAlertUnified2>;
  // Fixed capacities: these engines do not read //Tuning/AnalysisQueueCapacity.
  static constexpr int kQueueCapacity = kUnified2 ? 10000 : 100000;

  // Refuses more than MAX_IDS_BACKENDS back ends (FATAL line, std::runtime_error) before building anything.
  // Throws what the alert pipe's or the metronome's constructor throws.
  CTPEIDSAlertT(const std::string& configFile, int backendCount, bool overlay, const std::string& runMode,
                MeterBackendFactory backends, veltor::alertpipe::AlertFilterLoader filters = nullptr);

  bool Start() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }
  void RequestStop() override { m_pipe->RequestStop(); }

  int BackendCount() const { return m_backendCount; }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  bool HasMetronome() const { return m_metronome != nullptr; }

 private:
  void RunAlertPipe();
  void RunMeterPipe(int i);

  int m_backendCount;
  bool m_overlay;
  CPMSQueue m_analysis[MAX_IDS_BACKENDS];
  std::unique_ptr<Pipe> m_pipe;
  std::unique_ptr<CMetronomeThread> m_metronome;
  std::unique_ptr<MeterPipe> m_backends[MAX_IDS_BACKENDS];
  std::thread m_backendThreads[MAX_IDS_BACKENDS];
  std::thread m_pipeThread;
  std::thread m_metronomeThread;
  std::atomic<bool> m_failed{false};
};

using CTPEIDSAlert = CTPEIDSAlertT<veltor::alertpipe::CPipeAlert>;
using CTPEIDSAlertU2 = CTPEIDSAlertT<veltor::alertpipe::CPipeAlertUnified2>;
