/*
 * Prepares a session to talk to its node's agent: a configuration root from the found domain file,
 * then a fresh ZeroMQ context and REQ socket. A refused endpoint leaves the session with neither,
 * so callers need no cleanup. The clock hello is only built here; the caller sends it.
 */
#include "cli/ConnectDomain.h"

#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli {

std::string FoundConfigRoot(const std::string& file) {
  // Read even as root: a file without the setting is refused alike for every account.
  const std::string root = veltor::utils::config::GetString(file, "//Node/ConfigRoot");
  // The effective user decides: as root, /a/b/x.xml gives /a/b and the setting read above goes
  // unused.
  if (geteuid() == 0) return veltor::utils::proc::Dirname(file);
  if (!MiscUtils::ValidDir(root)) MiscUtils::EnsureDirExists_P(root);
  return root;
}

bool OpenAgentSocket(Cmd_State& s, const std::string& name, const std::string& endpoint, const char* closing,
                     bool verbose) {
  if (s.HasSocket()) {
    if (verbose) std::cout << "   + already connected to domain " << s.domain << ".. " << closing;
    s.CloseSocket();
    if (verbose) std::cout << " closed" << std::endl;
  }
  s.NewContext();
  if (verbose) std::cout << "   * connecting to " << name << " at " << endpoint << std::endl;
  s.req_socket = VRP::CZmqSocket(s.zmq_ctx->get(), ZMQ_REQ);
  s.req_socket.SetOption(ZMQ_LINGER, s.linger);
  bool refused = false;
  // A socket file the session may not use fails here with its reason, not later as a silent time-out.
  if (RE2::PartialMatch(endpoint, "^ipc://")) {
    const std::string socketFile = endpoint.substr(6);
    if (MiscUtils::ValidSocket(socketFile) && access(socketFile.c_str(), R_OK | W_OK) != 0) {
      // Saved first, since the output below may change errno.
      const int err = errno;
      std::cerr << kRed << "Error : accessing  " << endpoint << " msg=" << std::strerror(err) << std::endl << kReset;
      refused = true;
    }
  }
  // ZeroMQ connects in the background, so success does not prove that an agent is listening.
  if (!refused && zmq_connect(s.Socket(), endpoint.c_str()) != 0) {
    std::cerr << "Error : zmq_connect " << zmq_strerror(zmq_errno()) << std::endl;
    refused = true;
  }
  // The socket goes first: terminating a context blocks while its sockets are open.
  if (refused) {
    s.CloseSocket();
    s.CloseContext();
    s.domain.clear();
    return false;
  }
  s.agent_endpoint = endpoint;
  return true;
}

VRP::Message HubClockHello() {
  VRP::Message request;
  request.set_command(VRP::Message_Command_HELLO_REQUEST);
  request.set_destination_node("hub0");
  request.mutable_hello_request()->set_station_id("checking drift");
  return request;
}

}  // namespace veltor::cli
