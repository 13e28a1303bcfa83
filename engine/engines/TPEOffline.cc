#include "engine/engines/TPEOffline.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/engines/UnmeteredDrain.h"

CTPEOffline::CTPEOffline(const std::string& configFile, const std::string& input, int backendCount, bool overlay,
                         const std::string& runMode, MeterBackendFactory backends)
    : m_backendCount(backendCount) {
  // Both refusals come before anything is built, so that nothing is left half-made.
  if (backendCount > MAX_QBACKENDS) {
    VELTLOG(FATAL) << "[OFFLINE] CTPEOffline: nBackends " << backendCount << " >  MAX_QBACKENDS " << MAX_QBACKENDS;
    throw std::runtime_error("CTPEOffline: nBackends > MAX_QBACKENDS");
  }
  if (input.empty()) throw std::domain_error("Unable to create offline engine. No input file specified");
  if (backendCount < 0) throw std::invalid_argument("CTPEOffline: negative back-end count");

  m_packetPipe =
      std::make_unique<veltor::packetpipe::CPipeCapfile>(configFile, input, &m_feedback, backendCount, m_analysis);
  m_endOfRun = std::make_unique<veltor::meterpipe::CEndOfRun>(&m_feedback, m_analysis, backendCount);
  for (int i = 0; i < backendCount; ++i) {
    m_analysis[i].set_capacity(ReadPMSQueueCapacity(configFile, PMS_ANALYSIS_CAPACITY_KEY, 100000));
    m_backends[i] = std::make_unique<MeterPipe>(&m_analysis[i], &m_feedback, configFile, i, overlay, runMode, backends,
                                                m_endOfRun.get());
  }
  m_feedback.set_capacity(ReadPMSQueueCapacity(configFile, PMS_FEEDBACK_CAPACITY_KEY, 100000));
}

CTPEOffline::~CTPEOffline() { m_feedback.FreeAll(); }

bool CTPEOffline::Start() {
  // Before the packet pipe makes its slabs, which take their stats engines from it.
  veltor::engines::RegisterSlabStatsEngines();
  m_packetThread = std::thread([this] { RunPacketPipe(); });
  for (int i = 0; i < m_backendCount; ++i) m_backendThreads[i] = std::thread([this, i] { RunMeterPipe(i); });
  return true;
}

void CTPEOffline::Wait() {
  if (m_packetThread.joinable()) m_packetThread.join();
  // Only for started back ends: one that never ran would never report its last flush.
  if (m_backendCount == 0 || m_backendThreads[0].joinable()) m_endOfRun->Finish();
  for (int i = 0; i < m_backendCount; ++i)
    if (m_backendThreads[i].joinable()) m_backendThreads[i].join();
  m_endOfRun->DiscardRest();
  for (auto& b : m_backends) b.reset();
}

void CTPEOffline::RunPacketPipe() {
  try {
    veltor::packetpipe::CPipeCapfile pipe(*m_packetPipe);
    // The back ends had their end with the input's; a failed import only makes the run fail.
    if (!pipe()) {
      VELTLOG(FATAL) << "[OFFLINE] the import of " << pipe.Input() << " failed, see the errors above";
      m_failed = true;
    }
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[OFFLINE] packet pipe ended by an error: " << e.what();
  }
  m_failed = true;
  // The back ends still get their end, flush what they metered and stop: Wait must not hang on them.
  for (int i = 0; i < m_backendCount; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN("End of pipeline")) m_analysis[i].push(rec);
}

void CTPEOffline::RunMeterPipe(int i) {
  try {
    MeterPipe meter(*m_backends[i]);
    meter();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[OFFLINE] meter pipe " << i << " ended by an error: " << e.what();
  }
  m_failed = true;
  m_endOfRun->Abandon(i);
  // Its "End of pipeline" comes first; "End of run", after the other back ends' last flushes, ends it.
  veltor::engines::DiscardUnmetered(
      m_analysis[i],
      {[](const PMS_BASE& rec) {
         return rec.msgtype == PM_PIPE_SHUTDOWN && veltor::meterpipe::CEndOfRun::IsFinal(&rec);
       },
       [this] { return m_endOfRun->Finished(); }},
      "[OFFLINE]", i);
}
