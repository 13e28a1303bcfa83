#include "cli/probe/ConnDomain.h"

#include <cstdlib>
#include <iostream>

#include "cli/ConnectDomain.h"
#include "cli/DomainTree.h"
#include "cli/Interrupt.h"
#include "cli/probe/DomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltTime.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

bool Cmd_ConnDomain::execute(const char* line) {
  std::string name, word;
  RE2::PartialMatch(line, R"(\s*connect\s*domain\s*(\S+)\s*(nodriftcheck)*)", &name, &word);
  if (name.empty()) {
    std::cerr << "Error : Usage  connect domain <domain_name>" << std::endl;
    return false;
  }
  ConnectDepth depth(state);
  return Connect(name, word.empty());
}

bool Cmd_ConnDomain::Connect(const std::string& name, bool driftCheck) {
  Cmd_State& s = *state;
  // The first tree that holds the domain wins; a file recorded for another name is never used for this one.
  const std::string probeFile = SearchDomainConfig(state, "veltor-probe", name, true);
  const std::string geoFile = SearchDomainConfig(state, "veltor-geo", name, true);
  // Everything the files must give is read before the session changes, so a bad file loses nothing.
  std::string prefix, endpoint;
  if (!probeFile.empty()) {
    if (Verbose()) std::cout << "   * found  veltor-probe  " << probeFile << std::endl;
    const std::string root = FoundConfigRoot(probeFile);
    prefix = proc::RealPath(proc::Dirname(proc::Dirname(proc::Dirname(root))));
  }
  if (!geoFile.empty()) {
    if (Verbose()) std::cout << "   * found  veltor-geo    " << geoFile << std::endl;
    s.geo_cfg = geoFile;
  }
  const std::string& file = !probeFile.empty() ? probeFile : s.hub_cfg;
  if (file.empty() || !MiscUtils::ValidFile(file)) {
    if (Verbose())
      std::cerr << "Err : Unable to find configuration and certificate for [" << name
                << "]. Type 'show state' to see search paths" << std::endl;
    return false;
  }
  endpoint = config::GetString(file, "//Domain/LocalReq");
  if (!probeFile.empty()) {
    s.probe_cfg = probeFile;
    s.prefix = prefix;
  }
  if (!OpenAgentSocket(s, name, endpoint, "reconnecting..", Verbose())) return false;
  Cmd_DomStatus status(state);
  status.quiet = true;
  RunCommand(status, "status domain domain0 ");
  // After Ctrl-C the session only needs its fresh socket: the operator is not kept waiting for the clock check.
  // Without an agent at the session's endpoint there is nobody to ask hub0 through (start domain is about to
  // start it).
  if (!status.any_running) {
    if (Verbose()) std::cerr << "   + connecting to domain [" << name << "] " << std::endl;
  } else if (driftCheck && !Interrupted() && EndpointListening(endpoint) && !ClockCheck(name)) {
    s.domain = name;
    s.Prompt();
    if (s.connect_depth == 1)
      std::cerr << "   ! connected to domain [" << name << "] without the clock check" << std::endl;
    return false;
  }
  s.domain = name;
  s.Prompt();
  return true;
}

bool Cmd_ConnDomain::ClockCheck(const std::string& name) {
  Cmd_State& s = *state;
  VRP::Message reply;
  try {
    reply = Exchange(state, HubClockHello(), 1);
  } catch (const std::exception& e) {
    // Ctrl-C: connected without the check, and nothing more to say.
    if (std::string(e.what()) == "Interrupted") return true;
    s.domain = name;
    // Once, with its cause: a second try would only wait as long again.
    if (Verbose()) std::cerr << "   ! cannot contact [hub0] for timestamp drift check: " << e.what() << std::endl;
    return false;
  }
  // A hub that does not give its time in seconds is not compared: its drift would be the whole epoch.
  if (reply.command() == VRP::Message_Command_HELLO_RESPONSE && reply.hello_response().has_local_time_secs()) {
    const long now = CVeltTime::now_tv_sec();
    const long hub = static_cast<long>(reply.hello_response().local_time_secs());
    const long drift = std::labs(now - hub);
    if (drift > 300) {
      std::cerr << kRed << std::flush;
      std::cout << "   * Error: TIMESTAMP DRIFT detected of " << drift << " seconds" << std::endl;
      std::cout << "   * Current time on hub0 is          " << CVeltTime(static_cast<uint32_t>(hub), 0).to_s_zone()
                << std::endl;
      std::cout << "   * Current time on local domain  is " << CVeltTime(static_cast<uint32_t>(now), 0).to_s_zone()
                << std::endl;
      std::cout << "   * Fix the localtime stamp and restart the domain" << std::endl;
      std::cerr << kReset << std::flush;
    }
  }
  return true;
}

}  // namespace veltor::cli::probe
