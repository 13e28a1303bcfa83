#include "engine/engines/TPELive.h"

#include <chrono>
#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/capture/FilterAFPacket.h"
#include "engine/capture/FilterInstant.h"
#include "engine/capture/FilterNetPcap.h"
#include "engine/capture/FilterRXRing.h"
#include "engine/capture/LiveStop.h"
#include "engine/capture/LuaAlertFilter.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/engines/UnmeteredDrain.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/MsgOutputStages.h"

template <typename Pipe, typename Alert, typename Meter>
CTPEFullBlown<Pipe, Alert, Meter>::CTPEFullBlown(const std::string& configFile, int backendCount, const std::string& runMode,
                                          MeterBackendFactory backends, Options options)
    : m_backendCount(backendCount), m_options(options) {
  if (backendCount > MAX_LIVE_BACKENDS) {
    VELTLOG(FATAL) << options.tag << " CTPEFullBlown: nBackends " << backendCount << " >  MAX_QBACKENDS "
                   << MAX_LIVE_BACKENDS;
    throw std::runtime_error("CTPEFullBlown: nBackends > MAX_QBACKENDS");
  }
  if (backendCount < 0) throw std::invalid_argument("CTPEFullBlown: negative back-end count");
  // Before the heads make their slabs (the instant head makes them here), which take their stats engines
  // from it.
  veltor::engines::RegisterSlabStatsEngines();
  m_packetPipe = std::make_unique<Pipe>(configFile, &m_feedback, backendCount, m_analysis);
  if constexpr (kHasAlertPipe) {
    veltor::alertpipe::AlertPipeOptions alertOptions;
    alertOptions.sendShutdown = false;  // only the packet pipe's end ends the back ends
    alertOptions.filters = veltor::alertpipe::LoadLuaAlertInputFilters;
    m_alert = std::make_unique<Alert>(configFile, backendCount, m_analysis, 2, alertOptions);
  }
  m_metronome = std::make_unique<CMetronomeThread>(configFile, backendCount, m_analysis);
  if (options.realTimeManager) m_pubsub = std::make_unique<CPubsubMgrThread>(backendCount, m_analysis);
  for (int i = 0; i < backendCount; ++i) {
    m_analysis[i].set_capacity(ReadPMSQueueCapacity(configFile, PMS_ANALYSIS_CAPACITY_KEY, options.analysisCapacity));
    m_backends[i] = std::make_unique<Meter>(&m_analysis[i], &m_feedback, configFile, i, false, runMode, backends);
  }
  m_feedback.set_capacity(ReadPMSQueueCapacity(configFile, PMS_FEEDBACK_CAPACITY_KEY, 150000));
}

template <typename Pipe, typename Alert, typename Meter>
CTPEFullBlown<Pipe, Alert, Meter>::~CTPEFullBlown() {
  m_feedback.FreeAll();
}

template <typename Pipe, typename Alert, typename Meter>
bool CTPEFullBlown<Pipe, Alert, Meter>::Start() {
  veltor::packetpipe::InstallLiveStopHandlers();
  m_packetThread = std::thread([this] { RunPacketPipe(); });
  for (int i = 0; i < m_backendCount; ++i) m_backendThreads[i] = std::thread([this, i] { RunMeterPipe(i); });
  if constexpr (kHasAlertPipe) m_alertThread = std::thread([this] { RunAlertPipe(); });
  m_metronomeThread = std::thread([this] { (*m_metronome)(); });
  if (m_pubsub) m_pubsubThread = std::thread([manager = *m_pubsub]() mutable { manager(); });
  return true;
}

template <typename Pipe, typename Alert, typename Meter>
bool CTPEFullBlown<Pipe, Alert, Meter>::WaitForInput() {
  using State = typename Pipe::InputState;
  // The heads come up at their first invocation, as soon as their workers run: a short wait, looked at often.
  for (;;) {
    const State state = m_packetPipe->Input();
    if (state == State::kUp) return true;
    if (state == State::kFailed || m_packetPipeEnded.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

template <typename Pipe, typename Alert, typename Meter>
void CTPEFullBlown<Pipe, Alert, Meter>::Wait() {
  if (m_packetThread.joinable()) m_packetThread.join();
  for (int i = 0; i < m_backendCount; ++i) {
    if (m_backendThreads[i].joinable()) m_backendThreads[i].join();
    m_backends[i].reset();
  }
  // None of these ends by itself; the back ends no longer read alerts or ticks, nor publish. The alert
  // input ends at its next poll time-out.
  if constexpr (kHasAlertPipe) m_alert->RequestStop();
  if (m_alertThread.joinable()) m_alertThread.join();
  m_metronome->Stop();
  if (m_metronomeThread.joinable()) m_metronomeThread.join();
  if (m_pubsub) m_pubsub->Stop();
  if (m_pubsubThread.joinable()) m_pubsubThread.join();
  VELTLOG(INFO) << m_options.tag << " every thread of the engine has ended";
}

template <typename Pipe, typename Alert, typename Meter>
void CTPEFullBlown<Pipe, Alert, Meter>::RunPacketPipe() {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag.store(true, std::memory_order_release); }
  } ended{m_packetPipeEnded};
  try {
    Pipe pipe(*m_packetPipe);
    pipe();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << m_options.tag << " packet pipe ended by an error: " << e.what();
  }
  m_failed = true;
  // The back ends still get their end, flush what they metered and stop: Wait must not hang on them.
  for (int i = 0; i < m_backendCount; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN(veltor::packetpipe::CFilterMsgOutput::kEndOfPipeline))
      m_analysis[i].push(rec);
}

template <typename Pipe, typename Alert, typename Meter>
void CTPEFullBlown<Pipe, Alert, Meter>::RunAlertPipe() {
  if constexpr (kHasAlertPipe) {
    try {
      // Copies share the stop request: Wait's RequestStop reaches this one.
      Alert pipe(*m_alert);
      pipe();
    } catch (const std::exception& e) {
      // Capture and metering go on; only the IDS alerts are missing from this run.
      VELTLOG(ERROR) << m_options.tag << " alert pipe ended by an error, running without IDS alerts: " << e.what();
    }
  }
}

template <typename Pipe, typename Alert, typename Meter>
void CTPEFullBlown<Pipe, Alert, Meter>::RunMeterPipe(int i) {
  try {
    Meter meter(*m_backends[i]);
    meter();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << m_options.tag << " meter pipe " << i << " ended by an error: " << e.what();
  }
  m_failed = true;
  veltor::engines::DiscardUnmetered(
      m_analysis[i], {[](const PMS_BASE& rec) { return rec.msgtype == PM_PIPE_SHUTDOWN; }, {}}, m_options.tag, i);
}

// The ten full-blown forms (five heads and outputs by two alert pipes) and the instant engine.
#define VELTOR_ONLINE_ENGINES(Alert)                                                                     \
  template class CTPEFullBlown<veltor::packetpipe::CPipeOnlinePcap, Alert, veltor::engines::MeterPipe>;     \
  template class CTPEFullBlown<veltor::packetpipe::CPipeOnlineRXRing, Alert, veltor::engines::MeterPipe>;   \
  template class CTPEFullBlown<veltor::packetpipe::CPipeOnlineAFPacket, Alert, veltor::engines::MeterPipe>; \
  template class CTPEFullBlown<veltor::packetpipe::CPipeOnlineRXRingMax, Alert, veltor::engines::MeterPipeBatch>; \
  template class CTPEFullBlown<veltor::packetpipe::CPipeOnlineAFPacketMax, Alert, veltor::engines::MeterPipeBatch>;
VELTOR_ONLINE_ENGINES(veltor::alertpipe::CPipeAlert)
VELTOR_ONLINE_ENGINES(veltor::alertpipe::CPipeAlertUnified2)
#undef VELTOR_ONLINE_ENGINES
template class CTPEFullBlown<veltor::packetpipe::CPipeOnlineInstant, void, veltor::engines::MeterPipe>;
