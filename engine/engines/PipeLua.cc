#include "engine/engines/PipeLua.h"

#include <memory>
#include <vector>

#include "common/VeltLogger.h"
#include "engine/engines/FilterLua.h"
#include "engine/engines/MeterInput.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/ChannelStages.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::packetpipe {

CPipeLua::CPipeLua(const std::string& configFile, const std::string& script, const std::string& args,
                   CPMSQueue* feedback, int backendCount, CPMSQueue* analysis)
    : m_tunables(configFile),
      m_script(script),
      m_args(args),
      m_feedback(feedback),
      m_analysis(analysis),
      m_backendCount(backendCount) {}

void CPipeLua::operator()() const {
  const std::string& config = m_tunables.m_configFile;
  // Held by the broadcast stage until the input stage has made its slabs.
  CPMSQueueArray broadcasts(1);

  // Locals in pipeline order, so that a stage that fails to build leaves the ones before it destroyed.
  CFilterLUA input(config, m_script, m_args, &broadcasts);
  // The script's datagrams are parsed and metered right away, as a capture head's are.
  CFilterGPU parse;
  CFilterGCU meter;
  CFilterBCast broadcast(broadcasts);
  CFilterFBQ feedback(config, m_feedback, m_tunables.m_fbqDrainChunk);
  CFilterMMON messageMonitors;
  std::vector<std::unique_ptr<newpipe::filter>> generators;
  {
    veltor::generators::ConfigConnection db(m_tunables.m_configDB);  // one read for every generator
    generators.push_back(std::make_unique<CFilterSTID>(db));
    generators.push_back(std::make_unique<CFilterKSET>(db));
    generators.push_back(std::make_unique<CFilterRSET>(db));
    generators.push_back(std::make_unique<CFilterDYNC>(db));
    generators.push_back(std::make_unique<CFilterFM>(db));
    generators.push_back(std::make_unique<CFilterCard>(db));
  }
  const int32_t slice = veltor::meterpipe::CFilterMsgInputBase::ReadSliceLength(config);
  CFilterMsgSponge sponge(m_tunables.m_spongeWindow, slice);
  sponge.ExpectInputs(1);
  CFilterMsgOutput output(m_backendCount, m_analysis, 0);  // waits for room, and out every global flush
  CFilterJanitor janitor;

  newpipe::worker_group group;
  group.add_filter(input);
  group.add_filter(parse);
  group.add_filter(meter);
  group.add_filter(broadcast);
  group.add_filter(feedback);
  group.add_filter(messageMonitors);
  for (auto& stage : generators) group.add_filter(*stage);
  group.add_filter(sponge);
  group.add_filter(output);
  group.add_filter(janitor);
  group.run(1);
  group.finalize();
  output.EndInputsLeft();
  VELTLOG(INFO) << "PipeLua :  pipeline run end, thread stopped ";
}

}  // namespace veltor::packetpipe
