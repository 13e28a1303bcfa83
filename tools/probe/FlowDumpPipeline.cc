#include "tools/probe/FlowDumpPipeline.h"

#include <pugixml.hpp>

#include <memory>
#include <stdexcept>

#include "engine/capture/IpReassemblyStage.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "common/ConfigUtils.h"
#include "tools/probe/RingPlayback.h"
#include "tools/probe/ToolRunState.h"

namespace veltor::packetpipe {

CFlowDumpPipeline::CFlowDumpPipeline(const std::string& configFile, const CVeltTimeWindow& window)
    : m_config(configFile), m_window(window) {}

void CFlowDumpPipeline::Run() {
  CPMSQueueArray frontEnd(1);
  const BlockBitmapRuleList none;
  // Each slab meters through a local stats engine of its own, made with the slab: before the playback stage.
  veltor::engines::RegisterSlabStatsEngines();
  // The flow-export plug-in reads the template dumps the engine left and writes its own when its site ends:
  // it reads copies, in a directory of the run's own, and what it writes goes there, never over the engine's.
  const CToolRunState runState(veltor::utils::config::GetString(m_config, "//App/RunStateDirectory", ""),
                               "TemplateDump");
  std::vector<std::unique_ptr<newpipe::filter>> stages;
  auto destroy = [&] {
    while (!stages.empty()) stages.pop_back();
  };
  try {
    stages.push_back(std::make_unique<CFilterRingPlayback>(m_config, m_window, none, &frontEnd, runState.Path()));
    stages.push_back(std::make_unique<CFilterIPReass>(m_config));
    stages.push_back(std::make_unique<CFilterGPU>());
    stages.push_back(std::make_unique<CFilterGCU>());
    stages.push_back(std::make_unique<CFilterJanitor>());
    newpipe::worker_group group;
    for (const auto& stage : stages) group.add_filter(*stage);
    group.run(1);
    const auto& head = static_cast<const CFilterRingPlayback&>(*stages.front());
    if (head.Failed()) throw std::runtime_error(head.FailureText());
  } catch (...) {
    destroy();
    throw;
  }
  destroy();
}

void SetSectionElements(const std::string& path, const char* section,
                        const std::vector<std::pair<std::string, std::string>>& elements) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_full);
  if (!parsed) throw std::runtime_error("Failed to load XML file: " + path + ": " + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw std::runtime_error("Failed to load XML file: " + path + ": no root element");
  pugi::xml_node parent = std::string(root.name()) == section ? root : root.child(section);
  if (!parent) parent = root.append_child(section);
  for (const auto& [name, value] : elements) {
    pugi::xml_node node = parent.child(name.c_str());
    if (!node) node = parent.append_child(name.c_str());
    node.text().set(value.c_str());
  }
  if (!doc.save_file(path.c_str(), "", pugi::format_raw | pugi::format_no_declaration))
    throw std::runtime_error("Failed to write XML file: " + path);
}

}  // namespace veltor::packetpipe
