#include "engine/engines/TPEBatch.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/engines/UnmeteredDrain.h"

CTPEBatch::CTPEBatch(int backendCount, const char* engine, const char* tag) : m_tag(tag), m_backendCount(backendCount) {
  if (backendCount > MAX_QBACKENDS) {
    VELTLOG(FATAL) << tag << " " << engine << ": nBackends " << backendCount << " >  MAX_QBACKENDS " << MAX_QBACKENDS;
    throw std::runtime_error(std::string(engine) + ": nBackends > MAX_QBACKENDS");
  }
  if (backendCount < 0) throw std::invalid_argument(std::string(engine) + ": negative back-end count");
}

CTPEBatch::~CTPEBatch() { m_feedback.FreeAll(); }

void CTPEBatch::BuildBackends(const std::string& configFile, bool overlay, const std::string& runMode,
                              MeterBackendFactory backends, size_t analysisCapacity) {
  m_endOfRun = std::make_unique<veltor::meterpipe::CEndOfRun>(&m_feedback, m_analysis, m_backendCount);
  for (int i = 0; i < m_backendCount; ++i) {
    m_analysis[i].set_capacity(analysisCapacity);
    m_backends[i] = std::make_unique<MeterPipe>(&m_analysis[i], &m_feedback, configFile, i, overlay, runMode, backends,
                                                m_endOfRun.get());
  }
}

bool CTPEBatch::Start() {
  // Before the packet pipe makes its slabs, which take their stats engines from it.
  veltor::engines::RegisterSlabStatsEngines();
  m_packetThread = std::thread([this] { RunPacketThread(); });
  for (int i = 0; i < m_backendCount; ++i) m_backendThreads[i] = std::thread([this, i] { RunMeterPipe(i); });
  return true;
}

void CTPEBatch::Wait() {
  if (m_packetThread.joinable()) m_packetThread.join();
  // Only for started back ends: one that never ran would never report its last flush.
  if (m_backendCount == 0 || m_backendThreads[0].joinable()) m_endOfRun->Finish();
  for (int i = 0; i < m_backendCount; ++i)
    if (m_backendThreads[i].joinable()) m_backendThreads[i].join();
  m_endOfRun->DiscardRest();
  for (auto& b : m_backends) b.reset();
}

void CTPEBatch::RunPacketThread() {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag.store(true, std::memory_order_release); }
  } ended{m_packetPipeEnded};
  try {
    RunPacketPipe();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << m_tag << " packet pipe ended by an error: " << e.what();
  }
  m_failed = true;
  // The back ends still get their end, flush what they metered and stop: Wait must not hang on them.
  for (int i = 0; i < m_backendCount; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN("End of pipeline")) m_analysis[i].push(rec);
}

void CTPEBatch::RunMeterPipe(int i) {
  try {
    MeterPipe meter(*m_backends[i]);
    meter();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << m_tag << " meter pipe " << i << " ended by an error: " << e.what();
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
      m_tag, i);
}
