#include "cli/hub/HubConnDomain.h"

#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/DomainTree.h"
#include "cli/Interrupt.h"
#include "cli/hub/HubDomainControl.h"
#include "cli/hub/HubState.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

// Counts the connects running inside each other while one runs.
struct Depth {
  explicit Depth(Cmd_State* s) : state(s) { ++state->connect_depth; }
  ~Depth() { --state->connect_depth; }
  Cmd_State* state;
};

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
  Depth depth(state);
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
  std::string root = config::GetString(file, "//Node/ConfigRoot");
  const std::string localReq = config::GetString(file, "//Domain/LocalReq");
  if (geteuid() == 0) {
    // The file is the domain account's: as root the prefix is where the search found it, and nothing the
    // file names is made.
    root = proc::Dirname(file);
  } else if (!MiscUtils::ValidDir(root)) {
    MiscUtils::EnsureDirExists_P(root);
  }
  const std::string prefix = PrefixOf(root);
  s.hub_cfg = file;
  s.prefix = prefix;
  if (s.HasSocket()) {
    if (Verbose()) std::cout << "   + already connected to domain " << s.domain << ".. disconnecting..";
    s.CloseSocket();
    if (Verbose()) std::cout << " closed" << std::endl;
  }
  s.NewContext();
  const std::string endpoint = FindAgentEndpoint(localReq, root);
  if (Verbose()) std::cout << "   * connecting to " << name << " at " << endpoint << std::endl;
  s.req_socket = VRP::CZmqSocket(s.zmq_ctx->get(), ZMQ_REQ);
  s.req_socket.SetOption(ZMQ_LINGER, s.linger);
  if (RE2::PartialMatch(endpoint, "^ipc://")) {
    const std::string socketFile = endpoint.substr(6);
    if (MiscUtils::ValidSocket(socketFile) && access(socketFile.c_str(), R_OK | W_OK) != 0) {
      const int err = errno;
      std::cerr << kRed << "Error : accessing  " << endpoint << " msg=" << std::strerror(err) << std::endl << kReset;
      s.CloseSocket();
      s.CloseContext();
      s.domain.clear();
      return false;
    }
  }
  if (zmq_connect(s.Socket(), endpoint.c_str()) != 0) {
    std::cerr << "Error : zmq_connect " << zmq_strerror(zmq_errno()) << std::endl;
    s.CloseSocket();
    s.CloseContext();
    s.domain.clear();
    return false;
  }
  s.agent_endpoint = endpoint;
  Cmd_DomStatus status(state);
  status.quiet = true;
  RunCommand(status, ("status domain " + name).c_str());
  bool hubAnswered = true;
  // After Ctrl-C the session only needs its fresh socket: the operator is not kept waiting for hub0.
  if (status.agent_running && !Interrupted()) {
    try {
      VRP::Message request;
      request.set_command(VRP::Message_Command_HELLO_REQUEST);
      request.set_destination_node("hub0");
      request.mutable_hello_request()->set_station_id("checking drift");
      VRP::Send(s.Socket(), request);
      VRP::Message reply;
      VRP::RecvWithTimeout(s.Socket(), reply, 1);
    } catch (const std::exception&) {
      s.domain = name;
      if (Verbose())
        std::cerr << "   ! cannot contact [hub0] for timestamp drift check " << s.drift_retries << std::endl;
      ++s.drift_retries;
      if (s.drift_retries > kHubCheckRetries) {
        std::cerr << kRed << std::flush;
        std::cerr << "   X cannot contact [hub0] after " << s.drift_retries << " retries. " << std::endl;
        std::cerr << kReset << std::flush;
        return false;
      }
      s.Reconnect();
      hubAnswered = s.drift_retries <= kHubCheckRetries;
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
