#include "tools/probe/DpiPipelines.h"

#include <stdexcept>
#include <vector>

#include "engine/capture/IpReassemblyStage.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/reassembly/TCPReassStage.h"
#include "tools/probe/RingPlayback.h"

namespace veltor::packetpipe {

namespace {

// Adds the stages in order, runs the group to the end of input; the stages are destroyed by the caller in
// reverse order of creation (the output's destructor completes the file). A store read that failed on the
// way is thrown once the pipeline has drained.
// An output that could not be written whole is thrown as well, with its file named.
void RunStages(const std::vector<std::unique_ptr<newpipe::filter>>& stages, CFilterDPIOutput& output, int workers) {
  newpipe::worker_group group;
  for (const auto& stage : stages) group.add_filter(*stage);
  group.run(workers);
  const auto& head = static_cast<const CFilterRingPlayback&>(*stages.front());
  if (head.Failed()) throw std::runtime_error(head.FailureText());
  if (!output.Finish()) throw std::runtime_error(output.FailureText());
}

// The output stage, kept at hand for RunStages.
CFilterDPIOutput& AddOutput(std::vector<std::unique_ptr<newpipe::filter>>& stages, const std::string& path,
                            int64_t maxBytes, const std::string& shownAs) {
  auto output = std::make_unique<CFilterDPIOutput>(path, maxBytes, shownAs);
  CFilterDPIOutput& kept = *output;
  stages.push_back(std::move(output));
  return kept;
}

// Each slab meters through a local stats engine of its own, made with the slab: before the playback stage.
void PrepareMetering() { veltor::engines::RegisterSlabStatsEngines(); }

void DestroyInReverse(std::vector<std::unique_ptr<newpipe::filter>>& stages) {
  while (!stages.empty()) stages.pop_back();
}

}  // namespace

CDPIScanPipeline::CDPIScanPipeline(const std::string& configFile, const CVeltTimeWindow& window,
                                   const IConstraintsBase& constraints, const std::string& outputPath,
                                   const std::string& shownAs)
    : m_tunables(configFile), m_output(outputPath), m_shown(shownAs), m_window(window), m_filter(constraints) {}

void CDPIScanPipeline::Run() {
  CPMSQueueArray frontEnd(1);
  const BlockBitmapRuleList none;
  const std::string& config = m_tunables.m_configFile;
  const std::string& db = m_tunables.m_configDB;
  std::vector<std::unique_ptr<newpipe::filter>> stages;
  PrepareMetering();
  try {
    stages.push_back(std::make_unique<CFilterRingPlayback>(config, m_window, none, &frontEnd));
    stages.push_back(std::make_unique<CFilterIPReass>(config));
    stages.push_back(std::make_unique<CFilterTCPReass>(config, 0));
    stages.push_back(std::make_unique<CFilterGPU>());
    stages.push_back(std::make_unique<CFilterGCU>());
    stages.push_back(std::make_unique<CFilterSTID>(db));
    stages.push_back(std::make_unique<CFilterKSET>(db));
    stages.push_back(std::make_unique<CFilterRSET>(db));
    stages.push_back(std::make_unique<CFilterDYNC>(db));
    stages.push_back(std::make_unique<CFilterQFILT>(&m_filter));
    CFilterDPIOutput& output = AddOutput(stages, m_output, m_maxBytes, m_shown);
    stages.push_back(std::make_unique<CFilterJanitor>());
    RunStages(stages, output, m_tunables.m_inflightTokens);
  } catch (...) {
    DestroyInReverse(stages);
    throw;
  }
  DestroyInReverse(stages);
}

CDPIFastPipeline::CDPIFastPipeline(const std::string& configFile) : m_tunables(configFile) {}

void CDPIFastPipeline::Run(const CVeltTimeWindow& window, const IConstraintsBase& constraints,
                           const std::string& outputPath, int64_t maxBytes, const BlockBitmapRuleList& rules,
                           const std::string& shownAs) {
  CQFilterDPI filter(constraints);
  const int64_t limit = maxBytes == 0 ? -1 : maxBytes;
  CPMSQueueArray frontEnd(1);
  const std::string& config = m_tunables.m_configFile;
  std::vector<std::unique_ptr<newpipe::filter>> stages;
  PrepareMetering();
  try {
    stages.push_back(std::make_unique<CFilterRingPlayback>(config, window, rules, &frontEnd));
    stages.push_back(std::make_unique<CFilterGPU>());
    stages.push_back(std::make_unique<CFilterGCU>());
    stages.push_back(std::make_unique<CFilterSTID>(m_tunables.m_configDB));
    stages.push_back(std::make_unique<CFilterQFILT>(&filter));
    CFilterDPIOutput& output = AddOutput(stages, outputPath, limit, shownAs);
    stages.push_back(std::make_unique<CFilterJanitor>());
    RunStages(stages, output, m_tunables.m_inflightTokens);
  } catch (...) {
    DestroyInReverse(stages);
    throw;
  }
  DestroyInReverse(stages);
}

}  // namespace veltor::packetpipe
