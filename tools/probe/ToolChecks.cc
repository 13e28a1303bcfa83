#include "tools/probe/ToolChecks.h"

#include <exception>
#include <iostream>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/OptionNumbers.h"

namespace veltor::packetpipe {

std::string ConfigurationProblem(const std::string& config) {
  try {
    // The reads with a default take a file that does not load for one without the key: the count does not.
    veltor::utils::config::GetNumChildren(config, "/*");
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

bool ReadWindowSeconds(const char* text, const char* what, uint32_t& out) {
  const std::string why = veltor::utils::options::ParseWholeNumber(text, out);
  if (!why.empty()) std::cerr << what << why << std::endl;
  return why.empty();
}

}  // namespace veltor::packetpipe
