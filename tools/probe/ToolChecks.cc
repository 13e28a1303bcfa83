#include "tools/probe/ToolChecks.h"

#include <exception>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"

namespace veltor::packetpipe {

std::string ConfigurationProblem(const std::string& config) {
  try {
    // Any key: the reader loads the whole file, and every later read of it would fail the same way.
    veltor::utils::config::GetString(config, "//App/ConfigDB", "");
    return "";
  } catch (const std::exception& e) {
    return "the configuration " + config + " cannot be loaded: " + e.what();
  }
}

std::string OutputProblem(const std::string& path, const std::string& why) {
  const std::string dir = MiscUtils::Dirname(path);
  if (!MiscUtils::ValidDir(dir)) return "its directory " + dir + " does not exist";
  return why;
}

}  // namespace veltor::packetpipe
