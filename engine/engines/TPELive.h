#pragma once
// The engines of the live run modes: the full-blown online engine (online_libpcap, online_rxring,
// online_afpacket, online_rxring_max, online_afpacket_max) and the instant engine, which has the same shape
// over generated traffic without the real-time manager. One live packet pipe, one meter pipe per back end
// (at most MAX_LIVE_BACKENDS), the metronome and (full-blown) the publish/subscribe manager, each on a
// thread of its own, joined by the bounded queues the engine owns.
//
// The run ends with the orderly stop (LiveStop.h): Start installs the SIGTERM/SIGINT handlers, the heads end
// their input, the pipe's output sends "End of pipeline", each back end runs its last flush and ends, then
// Wait stops and joins the metronome and the manager. The IDS alert pipe is not part of this build.

#include <memory>
#include <string>
#include <thread>

#include "engine/capture/PipeOnlineQueue.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/MetronomeThread.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/hublink/PubsubMgrThread.h"
#include "engine/messaging/PMSQueue.h"

inline constexpr int MAX_LIVE_BACKENDS = 8;

template <typename Pipe, typename Meter>
class CTPEFullBlown : public CTPE {
 public:
  struct Options {
    bool realTimeManager = true;
    int analysisCapacity = 500000;  // without //Tuning/AnalysisQueueCapacity
    const char* tag = "[ONLINE]";
  };

  // Refuses more than MAX_LIVE_BACKENDS back ends (FATAL line, std::runtime_error) before building anything;
  // then the queues, the packet pipe (its capture heads open their devices here), the metronome, the
  // manager and the meter pipes. Throws what building them throws.
  CTPEFullBlown(const std::string& configFile, int backendCount, const std::string& runMode,
                MeterBackendFactory backends, Options options);
  CTPEFullBlown(const std::string& configFile, int backendCount, const std::string& runMode,
                MeterBackendFactory backends)
      : CTPEFullBlown(configFile, backendCount, runMode, std::move(backends), Options{}) {}
  ~CTPEFullBlown() override;

  bool Start() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }

  int BackendCount() const { return m_backendCount; }
  const Pipe& PacketPipe() const { return *m_packetPipe; }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  CPMSQueue& Feedback() { return m_feedback; }

 private:
  void RunPacketPipe();
  void RunMeterPipe(int i);

  int m_backendCount;
  Options m_options;
  CPMSQueue m_analysis[MAX_LIVE_BACKENDS];
  CPMSQueue m_feedback;
  std::unique_ptr<Pipe> m_packetPipe;
  std::unique_ptr<Meter> m_backends[MAX_LIVE_BACKENDS];
  std::unique_ptr<CMetronomeThread> m_metronome;
  std::unique_ptr<CPubsubMgrThread> m_pubsub;
  std::thread m_packetThread;
  std::thread m_backendThreads[MAX_LIVE_BACKENDS];
  std::thread m_metronomeThread;
  std::thread m_pubsubThread;
  std::atomic<bool> m_failed{false};
};

namespace veltor::engines {
using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueue>;
using MeterPipeBatch = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueueBatch>;
}  // namespace veltor::engines

using CTPEOnlinePcap = CTPEFullBlown<veltor::packetpipe::CPipeOnlinePcap, veltor::engines::MeterPipe>;
using CTPEOnlineRXRing = CTPEFullBlown<veltor::packetpipe::CPipeOnlineRXRing, veltor::engines::MeterPipe>;
using CTPEOnlineAFPacket = CTPEFullBlown<veltor::packetpipe::CPipeOnlineAFPacket, veltor::engines::MeterPipe>;
using CTPEOnlineRXRingMax = CTPEFullBlown<veltor::packetpipe::CPipeOnlineRXRingMax, veltor::engines::MeterPipeBatch>;
using CTPEOnlineAFPacketMax =
    CTPEFullBlown<veltor::packetpipe::CPipeOnlineAFPacketMax, veltor::engines::MeterPipeBatch>;

// The "instant" run mode: generated traffic, no real-time manager, 200000 records per analysis queue unless
// configured; its feedback queue is bounded by //Tuning/FeedbackQueueCapacity like the others'.
class CTPEOnlineInstant final
    : public CTPEFullBlown<veltor::packetpipe::CPipeOnlineInstant, veltor::engines::MeterPipe> {
 public:
  CTPEOnlineInstant(const std::string& configFile, int backendCount, MeterBackendFactory backends)
      : CTPEFullBlown(configFile, backendCount, "instant", std::move(backends),
                      Options{.realTimeManager = false, .analysisCapacity = 200000, .tag = "[INSTANT]"}) {}
};
