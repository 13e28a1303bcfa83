#pragma once
// The engine of the run mode "lua": an input-filter script drives the pipeline. One packet-pipe thread runs
// the script-fed pipe (CPipeLua) into one meter pipe per back end (at most MAX_QBACKENDS); no metronome, no
// alert pipe. The queue capacities are fixed (analysis 100000, feedback 150000), whatever the configuration
// says. It ends as the offline engine does: the script's end sends PM_PIPE_SHUTDOWN to every back end, and
// Wait runs their final flush (CEndOfRun).

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/engines/EndOfRun.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/engines/TPEOffline.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/PipeLua.h"

class CTPELua final : public CTPE {
 public:
  using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueue>;
  static constexpr size_t kAnalysisCapacity = 100000;
  static constexpr size_t kFeedbackCapacity = 150000;

  // Refuses more than MAX_QBACKENDS back ends (std::runtime_error) and an empty script path
  // (std::domain_error) before it builds anything. The script itself is loaded when the pipe starts.
  CTPELua(const std::string& configFile, const std::string& script, const std::string& args, int backendCount,
          bool overlay, MeterBackendFactory backends);
  ~CTPELua() override;

  bool Start() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }

  int BackendCount() const { return m_backendCount; }
  const MeterPipe* Backend(int i) const { return m_backends[i].get(); }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  CPMSQueue& Feedback() { return m_feedback; }

 private:
  void RunPacketPipe();
  void RunMeterPipe(int i);

  int m_backendCount;
  CPMSQueue m_feedback;
  CPMSQueue m_analysis[MAX_QBACKENDS];
  std::unique_ptr<veltor::packetpipe::CPipeLua> m_packetPipe;
  std::unique_ptr<veltor::meterpipe::CEndOfRun> m_endOfRun;
  std::unique_ptr<MeterPipe> m_backends[MAX_QBACKENDS];
  std::thread m_packetThread;
  std::thread m_backendThreads[MAX_QBACKENDS];
  std::atomic<bool> m_failed{false};
};
