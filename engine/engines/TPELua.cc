#include "engine/engines/TPELua.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/engines/UnmeteredDrain.h"
#include "engine/pipeline/FilterLua.h"

CTPELua::CTPELua(const std::string& configFile, const std::string& script, const std::string& args, int backendCount,
                 bool overlay, MeterBackendFactory backends)
    : m_backendCount(backendCount) {
  if (backendCount > MAX_QBACKENDS) {
    VELTLOG(FATAL) << "[LUA] CTPELua: nBackends " << backendCount << " >  MAX_QBACKENDS " << MAX_QBACKENDS;
    throw std::runtime_error("CTPELua: nBackends > MAX_QBACKENDS");
  }
  if (script.empty()) throw std::domain_error("Unable to create lua engine. No input filter script specified");
  if (backendCount < 0) throw std::invalid_argument("CTPELua: negative back-end count");
  // A script that cannot feed the pipe stops the start here rather than on the pipe's thread.
  { veltor::packetpipe::CFilterLUA check(configFile, script, args, nullptr); }

  m_packetPipe = std::make_unique<veltor::packetpipe::CPipeLua>(configFile, script, args, &m_feedback, backendCount,
                                                                m_analysis);
  m_endOfRun = std::make_unique<veltor::meterpipe::CEndOfRun>(&m_feedback, m_analysis, backendCount);
  for (int i = 0; i < backendCount; ++i) {
    m_analysis[i].set_capacity(kAnalysisCapacity);
    m_backends[i] = std::make_unique<MeterPipe>(&m_analysis[i], &m_feedback, configFile, i, overlay, "lua", backends,
                                                m_endOfRun.get());
  }
  m_feedback.set_capacity(kFeedbackCapacity);
}

CTPELua::~CTPELua() { m_feedback.FreeAll(); }

bool CTPELua::Start() {
  // Before the packet pipe makes its slabs, which take their stats engines from it.
  veltor::engines::RegisterSlabStatsEngines();
  m_packetThread = std::thread([this] { RunPacketPipe(); });
  for (int i = 0; i < m_backendCount; ++i) m_backendThreads[i] = std::thread([this, i] { RunMeterPipe(i); });
  return true;
}

void CTPELua::Wait() {
  if (m_packetThread.joinable()) m_packetThread.join();
  if (m_backendCount == 0 || m_backendThreads[0].joinable()) m_endOfRun->Finish();
  for (int i = 0; i < m_backendCount; ++i)
    if (m_backendThreads[i].joinable()) m_backendThreads[i].join();
  m_endOfRun->DiscardRest();
  for (auto& b : m_backends) b.reset();
}

void CTPELua::RunPacketPipe() {
  try {
    veltor::packetpipe::CPipeLua pipe(*m_packetPipe);
    pipe();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[LUA] packet pipe ended by an error: " << e.what();
  }
  m_failed = true;
  // The back ends still get their end, flush what they metered and stop: Wait must not hang on them.
  for (int i = 0; i < m_backendCount; ++i)
    if (PMS_BASE* rec = NewPMS_PIPE_SHUTDOWN("End of pipeline")) m_analysis[i].push(rec);
}

void CTPELua::RunMeterPipe(int i) {
  try {
    MeterPipe meter(*m_backends[i]);
    meter();
    return;
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[LUA] meter pipe " << i << " ended by an error: " << e.what();
  }
  m_failed = true;
  m_endOfRun->Abandon(i);
  veltor::engines::DiscardUnmetered(
      m_analysis[i],
      {[](const PMS_BASE& rec) {
         return rec.msgtype == PM_PIPE_SHUTDOWN && veltor::meterpipe::CEndOfRun::IsFinal(&rec);
       },
       [this] { return m_endOfRun->Finished(); }},
      "[LUA]", i);
}
