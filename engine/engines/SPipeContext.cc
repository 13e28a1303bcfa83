#include "engine/engines/SPipeContext.h"

#include <cstdio>
#include <cstdlib>

#include "common/ConfigUtils.h"

namespace veltor::meterpipe {

CSPipeContext::CSPipeContext(const std::string& configFile, uint32_t sliceLength_, const std::string& idText,
                             CPMSQueue* feedback, const MeterBackendFactory& backends)
    : sliceLength(sliceLength_), id(static_cast<int32_t>(std::strtol(idText.c_str(), nullptr, 10))) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/run/meterpipe_%s",
                veltor::utils::config::GetString(configFile, "ZYDASurgeConfig/App/DBRoot").c_str(), idText.c_str());
  m_statsPath = path;
  m_backend = backends(configFile, idText, feedback);
}

uint64_t* CSPipeContext::GetFilterStats(const char* name, const std::vector<const char*>& labels) {
  auto& counters = m_pages[name];
  // A page keeps its first size: stages hold its address for the slab.
  if (counters.empty()) counters.assign(labels.size() + 1, 0);
  return counters.data();
}

void CSPipeContext::Dump() const {
  std::printf("%d ThisPtr = %p, Commands = %lu , Idle = %d, FlushReqd = %d \n", id, static_cast<const void*>(this),
              static_cast<unsigned long>(records.size()), idle ? 1 : 0, flushRequired ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace veltor::meterpipe
