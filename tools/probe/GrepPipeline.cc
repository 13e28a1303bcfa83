#include "tools/probe/GrepPipeline.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "engine/capture/IpReassemblyStage.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "tools/probe/RingPlayback.h"
#include "tools/probe/SearchOutput.h"
#include "tools/probe/StreamSearch.h"
#include "tools/probe/ToolRunState.h"

namespace veltor::packetpipe {

CGrepPipeline::CGrepPipeline(const std::string& configFile, const CVeltTimeWindow& window, const std::string& pattern,
                             const std::string& outputPath)
    : CPipeTunables(configFile), m_pattern(pattern), m_output(outputPath), m_window(window) {}

CGrepPipeline::CGrepPipeline(const std::string& configFile, const CVeltTimeWindow& window,
                             const std::set<std::string>& md5s, const std::string& outputPath)
    : CPipeTunables(configFile), m_md5s(md5s), m_output(outputPath), m_window(window) {}

void CGrepPipeline::Run() {
  CPMSQueueArray frontEnd(1);
  const BlockBitmapRuleList none;
  // What the plug-ins write when their sites end (a template dump), the search has no use for: it goes to a
  // directory of the run's own, outlived by the stages.
  const CToolRunState runState(veltor::utils::config::GetString(m_configFile, "//App/RunStateDirectory", ""), "");
  std::vector<std::unique_ptr<newpipe::filter>> stages;
  // Stages go in reverse order of creation; the output's destructor closes the file.
  const auto destroy = [&] {
    while (!stages.empty()) stages.pop_back();
  };
  try {
    auto playback = std::make_unique<CFilterRingPlayback>(m_configFile, m_window, none, &frontEnd, runState.Path());
    const CFilterRingPlayback& head = *playback;
    stages.push_back(std::move(playback));
    stages.push_back(std::make_unique<CFilterIPReass>(m_configFile));
    auto search = m_md5s.empty() ? std::make_unique<CFilterTCPStreamer>(m_pattern, 0)
                                 : std::make_unique<CFilterTCPStreamer>(m_md5s, 0);
    if (m_flowCut != 0) search->flowcut = m_flowCut;
    stages.push_back(std::move(search));
    auto output = std::make_unique<CFilterSearchOutput>(m_output);
    CFilterSearchOutput& out = *output;
    stages.push_back(std::move(output));
    stages.push_back(std::make_unique<CFilterJanitor>());

    newpipe::worker_group group;
    for (const auto& stage : stages) group.add_filter(*stage);
    group.run(m_inflightTokens);
    if (head.Failed()) throw std::runtime_error(head.FailureText());
    if (!out.Finish()) throw std::runtime_error(out.FailureText());
  } catch (...) {
    destroy();
    throw;
  }
  destroy();
}

}  // namespace veltor::packetpipe
