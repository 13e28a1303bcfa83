/*
 * Loads the filter script once in a throwaway input stage, then builds the script-fed packet pipe
 * and the back ends; the run works on a copy of that pipe.
 */
#include "engine/engines/TPELua.h"

#include <stdexcept>

#include "engine/engines/FilterLua.h"

CTPELua::CTPELua(const std::string& configFile, const std::string& script, const std::string& args, int backendCount,
                 bool overlay, MeterBackendFactory backends)
    : CTPEBatch(backendCount, "CTPELua", "[LUA]") {
  if (script.empty()) throw std::domain_error("Unable to create lua engine. No input filter script specified");
  { veltor::packetpipe::CFilterLUA check(configFile, script, args, nullptr); }
  m_packetPipe = std::make_unique<veltor::packetpipe::CPipeLua>(configFile, script, args, &m_feedback, backendCount,
                                                                m_analysis);
  BuildBackends(configFile, overlay, "lua", backends, kAnalysisCapacity);
  m_feedback.set_capacity(kFeedbackCapacity);
}

void CTPELua::RunPacketPipe() {
  // The copy is local to this call, so m_packetPipe itself stays as the constructor built it.
  veltor::packetpipe::CPipeLua pipe(*m_packetPipe);
  pipe();
}
