#pragma once
// The engines of the live run modes: the full-blown online engine (online_libpcap, online_rxring,
// online_afpacket, online_rxring_max, online_afpacket_max) and the instant engine, which has the same shape
// over generated traffic without the IDS alert pipe and the real-time manager. One live packet pipe, one
// meter pipe per back end (at most MAX_LIVE_BACKENDS), the alert pipe (Snort records, or Barnyard2 records
// for a "barnyard2_alert" socket), the metronome and the publish/subscribe manager, each on a thread of its
// own, joined by the bounded queues the engine owns.
//
// The run ends with the orderly stop (LiveStop.h): Start installs the SIGTERM/SIGINT handlers, the heads end
// their input, the pipe's output sends "End of pipeline", each back end runs its last flush and ends, then
// Wait stops and joins the alert pipe, the metronome and the manager. Only the packet pipe ends the back
// ends: the alert pipe's end of input (its control datagram, an error) ends the alert pipe alone.

#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "engine/capture/AlertPipe.h"
#include "engine/capture/PipeOnlineQueue.h"
#include "engine/engines/MeterBackend.h"
#include "engine/engines/MetronomeThread.h"
#include "engine/engines/PipeMeter.h"
#include "engine/engines/TPE.h"
#include "engine/hublink/PubsubMgrThread.h"
#include "engine/messaging/PMSQueue.h"

inline constexpr int MAX_LIVE_BACKENDS = 8;

// `Alert` is the alert pipe class, or void for none.
template <typename Pipe, typename Alert, typename Meter>
class CTPEFullBlown : public CTPE {
 public:
  struct Options {
    bool realTimeManager = true;
    int analysisCapacity = 500000;  // without //Tuning/AnalysisQueueCapacity
    const char* tag = "[ONLINE]";
  };

  // Refuses more than MAX_LIVE_BACKENDS back ends (FATAL line, std::runtime_error) before building anything;
  // then the queues, the packet pipe (its capture heads open their devices here), the alert pipe, the
  // metronome, the manager and the meter pipes. Throws what building them throws.
  CTPEFullBlown(const std::string& configFile, int backendCount, const std::string& runMode,
                MeterBackendFactory backends, Options options);
  CTPEFullBlown(const std::string& configFile, int backendCount, const std::string& runMode,
                MeterBackendFactory backends)
      : CTPEFullBlown(configFile, backendCount, runMode, std::move(backends), Options{}) {}
  ~CTPEFullBlown() override;

  bool Start() override;
  // Until every capture head has come up, one failed, or the packet pipe ended.
  bool WaitForInput() override;
  void Wait() override;
  bool Succeeded() const override { return !m_failed; }

  int BackendCount() const { return m_backendCount; }
  const Pipe& PacketPipe() const { return *m_packetPipe; }
  CPMSQueue& Analysis(int i) { return m_analysis[i]; }
  CPMSQueue& Feedback() { return m_feedback; }
  static constexpr bool kHasAlertPipe = !std::is_void_v<Alert>;

 private:
  void RunPacketPipe();
  void RunMeterPipe(int i);
  void RunAlertPipe();
  // A placeholder type where there is no alert pipe.
  using AlertPipe = std::conditional_t<kHasAlertPipe, Alert, int>;

  int m_backendCount;
  Options m_options;
  CPMSQueue m_analysis[MAX_LIVE_BACKENDS];
  CPMSQueue m_feedback;
  std::unique_ptr<Pipe> m_packetPipe;
  std::unique_ptr<Meter> m_backends[MAX_LIVE_BACKENDS];
  std::unique_ptr<AlertPipe> m_alert;
  std::unique_ptr<CMetronomeThread> m_metronome;
  std::unique_ptr<CPubsubMgrThread> m_pubsub;
  std::thread m_packetThread;
  std::thread m_backendThreads[MAX_LIVE_BACKENDS];
  std::thread m_alertThread;
  std::thread m_metronomeThread;
  std::thread m_pubsubThread;
  std::atomic<bool> m_failed{false};
  std::atomic<bool> m_packetPipeEnded{false};
};

namespace veltor::engines {
using MeterPipe = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueue>;
using MeterPipeBatch = veltor::meterpipe::CPipeMeterT<veltor::meterpipe::CFilterCmdQueueBatch>;
}  // namespace veltor::engines

namespace veltor::engines {
// One live engine per head, output stage, alert pipe and meter input.
template <typename Pipe, typename Alert>
using OnlineEngine = CTPEFullBlown<Pipe, Alert, MeterPipe>;
template <typename Pipe, typename Alert>
using OnlineEngineBatch = CTPEFullBlown<Pipe, Alert, MeterPipeBatch>;
}  // namespace veltor::engines

template <typename Alert>
using CTPEOnlinePcap = veltor::engines::OnlineEngine<veltor::packetpipe::CPipeOnlinePcap, Alert>;
template <typename Alert>
using CTPEOnlineRXRing = veltor::engines::OnlineEngine<veltor::packetpipe::CPipeOnlineRXRing, Alert>;
template <typename Alert>
using CTPEOnlineAFPacket = veltor::engines::OnlineEngine<veltor::packetpipe::CPipeOnlineAFPacket, Alert>;
template <typename Alert>
using CTPEOnlineRXRingMax = veltor::engines::OnlineEngineBatch<veltor::packetpipe::CPipeOnlineRXRingMax, Alert>;
template <typename Alert>
using CTPEOnlineAFPacketMax = veltor::engines::OnlineEngineBatch<veltor::packetpipe::CPipeOnlineAFPacketMax, Alert>;

// The "instant" run mode: generated traffic, no real-time manager, 200000 records per analysis queue unless
// configured; its feedback queue is bounded by //Tuning/FeedbackQueueCapacity like the others'.
class CTPEOnlineInstant final
    : public CTPEFullBlown<veltor::packetpipe::CPipeOnlineInstant, void, veltor::engines::MeterPipe> {
 public:
  CTPEOnlineInstant(const std::string& configFile, int backendCount, MeterBackendFactory backends)
      : CTPEFullBlown(configFile, backendCount, "instant", std::move(backends),
                      Options{.realTimeManager = false, .analysisCapacity = 200000, .tag = "[INSTANT]"}) {}
};
