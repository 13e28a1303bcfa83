#pragma once
// What the engines that end by themselves share (the offline import and the script-fed run mode): one
// packet-pipe thread, supplied by the engine, into one meter pipe per back end (at most MAX_QBACKENDS); no
// metronome, no alert pipe. At the end of input the packet pipe sends PM_PIPE_SHUTDOWN to every back end, each
// runs its last flush; Wait then hands what that flush fed back to the back ends and ends them with a final
// flush (CEndOfRun). A thread that fails is logged, its back end's queue is drained (or every queue gets its
// shutdown record) so nothing hangs, and Succeeded() turns false.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/engines/EndOfRun.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/messaging/PMSQueue.h"

inline constexpr int MAX_QBACKENDS = 4;

class CTPEBatch : public CTPE {
 public:
  // Unpacks batches: the offline import's output packs each slab's records per back end.
  using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueueBatch>;

  // Frees what the feedback queue still holds; the queues free the rest.
  ~CTPEBatch() override;

  bool Start() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }

  int BackendCount() const { return m_backendCount; }
  const MeterPipe* Backend(int i) const { return m_backends[i].get(); }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  CPMSQueue& Feedback() { return m_feedback; }
  const veltor::meterpipe::CEndOfRun& EndOfRun() const { return *m_endOfRun; }

 protected:
  // Refuses more than MAX_QBACKENDS back ends (std::runtime_error after a FATAL line naming `engine`) and a
  // negative count, before anything is built. `tag` prefixes the engine's log lines.
  CTPEBatch(int backendCount, const char* engine, const char* tag);
  // The end-of-run coordinator and the back ends, analysis queue i with capacity `analysisCapacity`.
  void BuildBackends(const std::string& configFile, bool overlay, const std::string& runMode,
                     MeterBackendFactory backends, size_t analysisCapacity);
  // The packet pipe's thread body, on a copy of the engine's pipe. An exception it lets out fails the run.
  virtual void RunPacketPipe() = 0;
  void Fail() { m_failed = true; }
  // The packet-pipe thread has ended (after Fail, when it failed).
  bool PacketPipeEnded() const { return m_packetPipeEnded.load(std::memory_order_acquire); }

  const char* m_tag;
  int m_backendCount;
  CPMSQueue m_feedback;
  CPMSQueue m_analysis[MAX_QBACKENDS];

 private:
  void RunPacketThread();
  void RunMeterPipe(int i);

  std::unique_ptr<veltor::meterpipe::CEndOfRun> m_endOfRun;
  std::unique_ptr<MeterPipe> m_backends[MAX_QBACKENDS];
  std::thread m_packetThread;
  std::thread m_backendThreads[MAX_QBACKENDS];
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_packetPipeEnded{false};
};
