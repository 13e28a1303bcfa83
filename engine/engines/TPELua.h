#pragma once
// The engine of the run mode "lua": an input-filter script drives the pipeline. One packet-pipe thread runs
// the script-fed pipe (CPipeLua) into one meter pipe per back end (CTPEBatch: at most MAX_QBACKENDS, the end
// of run, failed threads). The queue capacities are fixed (analysis 100000, feedback 150000), whatever the
// configuration says.

#include <memory>
#include <string>

#include "engine/engines/PipeLua.h"
#include "engine/engines/TPEBatch.h"

class CTPELua final : public CTPEBatch {
 public:
  static constexpr size_t kAnalysisCapacity = 100000;
  static constexpr size_t kFeedbackCapacity = 150000;

  // Refuses more than MAX_QBACKENDS back ends (std::runtime_error) and an empty script path
  // (std::domain_error) before it builds anything, then loads the script once: one that cannot feed the
  // pipe stops the start with the input stage's std::domain_error.
  CTPELua(const std::string& configFile, const std::string& script, const std::string& args, int backendCount,
          bool overlay, MeterBackendFactory backends);

 private:
  void RunPacketPipe() override;

  std::unique_ptr<veltor::packetpipe::CPipeLua> m_packetPipe;
};
