#pragma once
// The engine of the run modes "offline" and "offlineoverlay": imports capture files. One packet-pipe thread
// reads them and routes the pipeline records to one meter pipe per back end (at most MAX_QBACKENDS); no
// metronome, no alert pipe. It ends by itself: at the end of input the packet pipe sends PM_PIPE_SHUTDOWN
// to every back end, each runs its last flush; Wait then hands what that flush fed back to the back ends and
// ends them with a final flush (CEndOfRun), and returns.

#include <memory>
#include <string>
#include <atomic>
#include <thread>

#include "engine/capture/PipeCapfile.h"
#include "engine/engines/EndOfRun.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/messaging/PMSQueue.h"

inline constexpr int MAX_QBACKENDS = 4;

class CTPEOffline final : public CTPE {
 public:
  using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueue>;

  // Checks the back-end count (at most MAX_QBACKENDS: std::runtime_error after a FATAL line) and the input
  // (empty: std::domain_error) before it builds anything; then builds the queues, the packet pipe and the
  // meter pipes. `runMode` is the -mode text; `backends` builds each back end on its meter-pipe thread.
  CTPEOffline(const std::string& configFile, const std::string& input, int backendCount, bool overlay,
              const std::string& runMode, MeterBackendFactory backends);
  // Frees what the feedback queue still holds; the queues free the rest.
  ~CTPEOffline() override;

  bool Start() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }

  int BackendCount() const { return m_backendCount; }
  const MeterPipe* Backend(int i) const { return m_backends[i].get(); }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  CPMSQueue& Feedback() { return m_feedback; }
  const veltor::meterpipe::CEndOfRun& EndOfRun() const { return *m_endOfRun; }

 private:
  void RunPacketPipe();
  void RunMeterPipe(int i);

  int m_backendCount;
  CPMSQueue m_feedback;
  CPMSQueue m_analysis[MAX_QBACKENDS];
  std::unique_ptr<veltor::packetpipe::CPipeCapfile> m_packetPipe;
  std::unique_ptr<veltor::meterpipe::CEndOfRun> m_endOfRun;
  std::unique_ptr<MeterPipe> m_backends[MAX_QBACKENDS];
  std::thread m_packetThread;
  std::thread m_backendThreads[MAX_QBACKENDS];
  std::atomic<bool> m_failed{false};
};
