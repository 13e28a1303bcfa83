#include "cli/probe/ProbeState.h"

#include "cli/ConnectDomain.h"
#include "cli/probe/ConnDomain.h"
#include "cli/ShellMain.h"
#include "common/StrTokenizer.h"
#include "common/VeltorVersion.h"

namespace veltor::cli::probe {

const char* const kVersion = VELTOR_VERSION_TEXT;

CProbeState::CProbeState(const std::string& installedPrefix) {
  prompt = "veltor_probe> ";
  prompt_name = "veltor_probe";
  const std::string installed = installedPrefix.empty() ? "/usr/local" : installedPrefix;
  prefix = installed;
  const std::string builtIn =
      installed + "/etc/veltor-probe," + installed + "/etc/veltor-geo,/tmp/devdomain/veltor-probe,/tmp/devdomain/veltor-geo";
  StrTokenizer(builtIn.c_str(), ",").each_token([&](const char* dir) { search_path.emplace_back(dir); });
  dev_trees = {"/tmp/devdomain/veltor-probe", "/tmp/devdomain/veltor-geo"};
  hostname = HostName();
}

// After a failed exchange the session needs a fresh socket, not another wait on hub0.
void CProbeState::Reconnect() { ReconnectNoDriftCheck(); }

void CProbeState::ReconnectNoDriftCheck() { RunConnectDomain<Cmd_ConnDomain>(this, domain, true, " nodriftcheck"); }

}  // namespace veltor::cli::probe
