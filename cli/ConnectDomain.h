#pragma once
// What "connect domain" does alike in both shells: the depth of connects running inside each other, the
// configuration root a found domain file gives, the session's new REQ socket to the node's agent, and the
// hello that asks hub0 for its clock.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli {

// Counts the connects running inside each other (Cmd_State::connect_depth) while one runs.
class ConnectDepth {
 public:
  explicit ConnectDepth(Cmd_State* s) : m_state(s) { ++m_state->connect_depth; }
  ~ConnectDepth() { --m_state->connect_depth; }
  ConnectDepth(const ConnectDepth&) = delete;
  ConnectDepth& operator=(const ConnectDepth&) = delete;

 private:
  Cmd_State* m_state;
};

// The //Node/ConfigRoot of the domain file `file` the search found. As root it is the file's own directory:
// the file is the domain account's, so nothing it names is trusted or made. Otherwise the setting, made when
// it is missing.
std::string FoundConfigRoot(const std::string& file);

// Closes the socket the session holds (the progress line says "<closing>" when `verbose`), then a new context
// and REQ socket connected to the agent at `endpoint` (recorded in agent_endpoint). False, with the error line
// printed and the session's socket, context and domain cleared, when the socket file of an ipc endpoint is not
// readable and writable or the connect fails.
bool OpenAgentSocket(Cmd_State& s, const std::string& name, const std::string& endpoint, const char* closing,
                     bool verbose);

// The hello that asks hub0 for its clock.
VRP::Message HubClockHello();

// Runs the shell's connect command on "connect domain <domain>" followed by `words`, quiet when asked; its
// result.
template <class Connect>
bool RunConnectDomain(Cmd_State* state, const std::string& domain, bool quiet = false, const char* words = "") {
  Connect connect(state);
  connect.quiet = quiet;
  return RunCommand(connect, ("connect domain " + domain + words).c_str());
}

}  // namespace veltor::cli
