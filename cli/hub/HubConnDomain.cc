#include "cli/hub/HubConnDomain.h"

#include <iostream>

#include "cli/ConnectDomain.h"
#include "cli/DomainTree.h"
#include "cli/Interrupt.h"
#include "cli/hub/HubDomainControl.h"
#include "cli/hub/HubState.h"
#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

std::string PrefixOf(const std::string& configRoot) {
  if (RE2::PartialMatch(configRoot, "^/usr/local/etc")) return "/usr/local";
  return proc::RealPath(configRoot + "/../../..");
}

}  // namespace

std::string FindAgentEndpoint(const std::string& localReq, const std::string& configRoot) {
  std::string path = localReq;
  RE2::GlobalReplace(&path, "ipc://", "");
  // The socket's own name is text to find, not a pattern.
  const RE2 agentSocket(RE2::QuoteMeta(proc::Basename(path)) + R"(\.(hub|probe).+)");
  std::string endpoint;
  proc::L_files_in_directory(proc::Dirname(path), ".*", 1, [&](const std::string& entry) {
    if (RE2::PartialMatch(proc::Basename(entry), agentSocket)) endpoint = "ipc://" + entry;
    return true;
  });
  if (!endpoint.empty()) return endpoint;
  const std::vector<AgentCert> hubs = AgentCertificates(configRoot, AgentTable()[2]);
  return hubs.empty() ? localReq : localReq + "." + hubs.front().id;
}

bool Cmd_ConnDomain::execute(const char* line) {
  std::string name;
  RE2::PartialMatch(line, R"(\s*connect\s+domain\s+(\S+))", &name);
  if (name.empty()) {
    std::cerr << "Error : Usage  connect domain <domain_name>" << std::endl;
    return false;
  }
  ConnectDepth depth(state);
  return Connect(name);
}

bool Cmd_ConnDomain::Connect(const std::string& name) {
  Cmd_State& s = *state;
  // The first tree that holds the domain wins (the installed one); everything the file must give is read
  // before the session changes, so a mistyped name or a bad file loses nothing.
  const std::string file = SearchDomainConfig(state, "veltor-hub", name, true);
  if (file.empty()) {
    if (Verbose())
      std::cerr << "Err : Unable to find a configuration for " << name << " Use 'show state' to see search paths"
                << std::endl;
    return false;
  }
  if (Verbose()) std::cout << "   * found  veltor-hub    " << file << std::endl;
  const std::string root = FoundConfigRoot(file);
  const std::string localReq = config::GetString(file, "//Domain/LocalReq");
  const std::string prefix = PrefixOf(root);
  s.hub_cfg = file;
  s.prefix = prefix;
  const std::string endpoint = FindAgentEndpoint(localReq, root);
  if (!OpenAgentSocket(s, name, endpoint, "disconnecting..", Verbose())) return false;
  Cmd_DomStatus status(state);
  status.quiet = true;
  RunCommand(status, ("status domain " + name).c_str());
  bool hubAnswered = true;
  // After Ctrl-C the session only needs its fresh socket: the operator is not kept waiting for hub0. Without a
  // hub agent at the endpoint there is nobody to ask (start domain is about to start it), and a reconnect after
  // a failed exchange asks for no more than a fresh socket.
  if (status.agent_running && hub_check && !Interrupted() && EndpointListening(endpoint)) {
    try {
      Exchange(state, HubClockHello(), 1);
    } catch (const std::exception& e) {
      if (std::string(e.what()) != "Interrupted") {
        hubAnswered = false;
        // Once, with its cause: another try would only wait as long again.
        if (Verbose()) std::cerr << "   ! cannot contact [hub0] for timestamp drift check: " << e.what() << std::endl;
      }
    }
  } else if (!status.agent_running && Verbose()) {
    std::cerr << "   + connecting to domain [" << name << "] " << std::endl;
  }
  s.endpoint = endpoint;
  s.domain = name;
  s.Prompt();
  if (!hubAnswered && s.connect_depth == 1)
    std::cerr << "   ! connected to domain [" << name << "] but [hub0] did not answer" << std::endl;
  return hubAnswered;
}

}  // namespace veltor::cli::hub
