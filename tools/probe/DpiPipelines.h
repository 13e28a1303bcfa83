#pragma once
// The two replay pipelines of veltor_dpitool. The scan pipeline replays every block of the window through
// the engine's whole chain (IP and TCP reassembly, parse, meter, the counter-group generators) before the
// match; the fast pipeline, for strings that end with a host, port or flow term, lets the store reader skip
// blocks by their index and runs only parse, meter and the stat-value generator. Both end in the
// qualifier and output stages. One run per object.

#include <cstdint>
#include <memory>
#include <string>

#include "common/VeltTimeWindow.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/pipeline/PipeTunables.h"
#include "tools/probe/DpiStages.h"
#include "tools/probe/RingRFile.h"

namespace veltor::packetpipe {

class CDPIScanPipeline {
 public:
  // `shownAs`: the output as messages call it, when `outputPath` is a descriptor's path (see CFilterDPIOutput).
  CDPIScanPipeline(const std::string& configFile, const CVeltTimeWindow& window, const IConstraintsBase& constraints,
                   const std::string& outputPath, const std::string& shownAs = "");
  // Replays the window; the output is complete when Run returns. Throws what the stages throw when built,
  // a store read that failed, and an output that could not be written whole (naming it).
  void Run();
  // -1: no limit.
  int64_t m_maxBytes = -1;

 private:
  CPipeTunables m_tunables;
  std::string m_output, m_shown;
  CVeltTimeWindow m_window;
  CQFilterDPI m_filter;
};

class CDPIFastPipeline {
 public:
  explicit CDPIFastPipeline(const std::string& configFile);
  // maxBytes 0 or -1: no limit. Throws as the scan pipeline's Run does.
  void Run(const CVeltTimeWindow& window, const IConstraintsBase& constraints, const std::string& outputPath,
           int64_t maxBytes, const BlockBitmapRuleList& rules, const std::string& shownAs = "");

 private:
  CPipeTunables m_tunables;
};

}  // namespace veltor::packetpipe
