/*
 * Builds and prints the slab context of a meter pipe: the id text becomes both a number and part
 * of the statistics file name, and the back-end factory is called once per context.
 */
#include "engine/engines/SPipeContext.h"

#include <cstdio>
#include <cstdlib>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"

namespace veltor::meterpipe {

namespace {

// Text that does not start with a number gives 0: "7" becomes 7, "x7" becomes 0.
int IdNumber(const std::string& id) { return static_cast<int>(std::strtol(id.c_str(), nullptr, 10)); }

std::string StatsFile(const std::string& configFile, const std::string& id) {
  const std::string runDir = veltor::utils::config::GetString(configFile, "ZYDASurgeConfig/App/DBRoot") + "/run";
  MiscUtils::EnsureDirExists_P(runDir);  // a failure shows when the file cannot be made
  char path[512];
  std::snprintf(path, sizeof path, "%s/meterpipe_%s", runDir.c_str(), id.c_str());
  return path;
}

}  // namespace

// StatsFile runs in the initializer list because the base class needs the path, so the attempt to
// make the run directory precedes both the base and the back end.
CSPipeContext::CSPipeContext(const std::string& configFile, uint32_t sliceLength_, const std::string& idText,
                             CPMSQueue* feedback, const MeterBackendFactory& backends)
    : CPipelineContextBase(IdNumber(idText), 0, StatsFile(configFile, idText)),
      sliceLength(sliceLength_),
      id(IdNumber(idText)) {
  m_backend = backends(configFile, idText, feedback);
}

void CSPipeContext::Dump() const {
  std::printf("%d ThisPtr = %p, Commands = %lu , Idle = %d, FlushReqd = %d \n", id, static_cast<const void*>(this),
              static_cast<unsigned long>(records.size()), idle ? 1 : 0, flushRequired ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace veltor::meterpipe
