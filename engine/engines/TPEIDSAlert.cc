/*
 * Runs alert records from one alert pipe through a queue per back end into meter pipes, each on
 * its own thread. The constructor builds everything, Start launches the threads, and Wait joins
 * them. Shutdown travels with the data: the alert pipe's last record ends each meter pipe, so both
 * thread bodies must keep that record flowing even when they fail. They share m_failed, which
 * Succeeded reports.
 */
#include "engine/engines/TPEIDSAlert.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/capture/LiveStop.h"
#include "engine/engines/UnmeteredDrain.h"
#include "engine/messaging/PMSBuilders.h"

namespace {
template <typename Pipe>
const char* Tag() {
  return CTPEIDSAlertT<Pipe>::kUnified2 ? "CTPEIDSAlertU2" : "CTPEIDSAlert";
}
}  // namespace

template <typename Pipe>
CTPEIDSAlertT<Pipe>::CTPEIDSAlertT(const std::string& configFile, int backendCount, bool overlay,
                                   const std::string& runMode, MeterBackendFactory backends,
                                   veltor::alertpipe::AlertFilterLoader filters)
    : m_backendCount(backendCount), m_overlay(overlay) {
  // The queues, meter pipes and threads sit in arrays of MAX_IDS_BACKENDS, so 8 is accepted and 9
  // must stop here, before any indexing.
  if (backendCount > MAX_IDS_BACKENDS) {
    VELTLOG(FATAL) << "[IDSALERT] " << Tag<Pipe>() << ": nBackends " << backendCount << " >  MAX_QBACKENDS "
                   << MAX_IDS_BACKENDS;
    throw std::runtime_error(std::string(Tag<Pipe>()) + ": nBackends > MAX_QBACKENDS");
  }
  if (backendCount < 0) throw std::invalid_argument(std::string(Tag<Pipe>()) + ": negative back-end count");
  veltor::alertpipe::AlertPipeOptions options;
  options.overlay = overlay;
  // No packet pipe exists here to end the back ends, so the alert pipe has to; the live engine
  // sets this to false.
  options.sendShutdown = true;
  options.filters = filters;
  m_pipe = std::make_unique<Pipe>(configFile, backendCount, m_analysis, 2, options);
  m_pipe->StopWhen(veltor::packetpipe::LiveStopRequested);
  if constexpr (!kUnified2) m_metronome = std::make_unique<CMetronomeThread>(configFile, backendCount, m_analysis);
  for (int i = 0; i < backendCount; ++i) {
    m_analysis[i].set_capacity(kQueueCapacity);
    // The null stands where the live engine passes its feedback queue; this engine has none.
    m_backends[i] = std::make_unique<MeterPipe>(&m_analysis[i], nullptr, configFile, i, overlay, runMode, backends);
  }
}

template <typename Pipe>
bool CTPEIDSAlertT<Pipe>::Start() {
  veltor::packetpipe::InstallLiveStopHandlers();
  // In overlay mode the metronome exists but gets no thread. Running the member itself, not a
  // copy, lets Wait's Stop act on that object.
  if (m_metronome && !m_overlay) m_metronomeThread = std::thread([this] { (*m_metronome)(); });
  if constexpr (kUnified2) m_pipeThread = std::thread([this] { RunAlertPipe(); });
  for (int i = 0; i < m_backendCount; ++i) m_backendThreads[i] = std::thread([this, i] { RunMeterPipe(i); });
  if constexpr (!kUnified2) m_pipeThread = std::thread([this] { RunAlertPipe(); });
  return true;
}

// The back ends are joined first because they end on the shutdown record. The metronome goes last
// and needs an explicit Stop before its join.
template <typename Pipe>
void CTPEIDSAlertT<Pipe>::Wait() {
  for (int i = 0; i < m_backendCount; ++i) {
    if (m_backendThreads[i].joinable()) m_backendThreads[i].join();
    m_backends[i].reset();
  }
  if (m_pipeThread.joinable()) m_pipeThread.join();
  if (m_metronome) m_metronome->Stop();
  if (m_metronomeThread.joinable()) m_metronomeThread.join();
  VELTLOG(INFO) << "[IDSALERT] every thread of the engine has ended";
}

template <typename Pipe>
void CTPEIDSAlertT<Pipe>::RunAlertPipe() {
  try {
    Pipe pipe(*m_pipe);
    // The pipe's own end sends "End of pipeline" to every back end, also after a socket error.
    if (pipe() != 0) m_failed = true;
    // Skips the loop below, since the pipe has already sent each back end its shutdown record.
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[IDSALERT] alert pipe ended by an error: " << e.what();
  }
  m_failed = true;
  // The set-up failed before any record went out: the back ends still get their end, flush and stop.
  for (int i = 0; i < m_backendCount; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN("End of pipeline")) m_analysis[i].push(rec);
}

template <typename Pipe>
void CTPEIDSAlertT<Pipe>::RunMeterPipe(int i) {
  try {
    MeterPipe meter(*m_backends[i]);
    meter();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[IDSALERT] meter pipe " << i << " ended by an error: " << e.what();
  }
  m_failed = true;
  // Keeps emptying the bounded queue until the shutdown record, so a dead meter pipe does not
  // leave the alert pipe facing a full queue.
  veltor::engines::DiscardUnmetered(
      m_analysis[i], {[](const PMS_BASE& rec) { return rec.msgtype == PM_PIPE_SHUTDOWN; }, {}}, "[IDSALERT]", i);
}

// The member bodies live in this source file, so each pipe type needs its instantiation here to
// link.
template class CTPEIDSAlertT<veltor::alertpipe::CPipeAlert>;
template class CTPEIDSAlertT<veltor::alertpipe::CPipeAlertUnified2>;
