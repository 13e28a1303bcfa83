#pragma once
// The engine's client of its domain: every request goes over a REQ socket to the node agent on this machine
// (//Domain/LocalReq of the domain file), which forwards it to the node named in the envelope's
// destination_node and returns that node's reply. Each call owns its ZeroMQ context and socket for its whole
// duration (linger 4000 ms, so closing never waits longer for a request the agent did not take), shares
// nothing, and may run on any thread.

#include <string>
#include <vector>

#include "idl/vrp.pb.h"

namespace veltor::idl::domain {

// Reply time-outs, per node asked.
inline constexpr int kPingTimeoutSecs = 3;
inline constexpr int kContextQueryTimeoutSecs = 8;
inline constexpr int kRequestTimeoutSecs = 10;
inline constexpr int kAgentLingerMs = 4000;

// The name in ".../context_<name>/veltorProbeConfig.xml" anywhere in the path; empty when the path has no
// such part (the default context lives in "context0").
std::string GetContextName(const std::string& configPath);

// HELLO_REQUEST from "veltor" to each node in order ("overlay", the engine's own id in the overlay run
// modes, is skipped); true when every node answered within 3 s. False, after one ERROR line, when the agent
// cannot be connected or at the first node that does not answer; later nodes are not asked. Throws only the
// configuration reader's std::invalid_argument for an unreadable domain file or a missing //Domain/LocalReq.
bool PingDomainNodes(const std::string& domainFile, const std::vector<std::string>& nodes);

// Asks each node in order whether context `contextName` ("default" when empty) runs there; true when all
// say so (and for an empty list, which sends nothing), false at the first that does not. Throws
// std::runtime_error when a node cannot be asked in 8 s or does not answer with CONTEXT_INFO_RESPONSE, and
// the configuration reader's std::invalid_argument.
bool IsContextRunning_Throw(const std::string& domainFile, const std::string& contextName,
                            const std::vector<std::string>& nodes);
// IsContextRunning_Throw, with every std::exception logged at ERROR and answered with false.
bool IsContextRunning(const std::string& domainFile, const std::string& contextName,
                      const std::vector<std::string>& nodes);

// Sends `request` (destination_node already set by the caller; `node` is not used) to the agent at
// `endpoint` and returns the reply of any command but ERROR_RESPONSE. Throws std::runtime_error "Unable to
// connect to domain ", "Timeout" (no reply in 10 s), or "Unable to get backend ZMQ connection endpoints" for
// an ERROR_RESPONSE (logged with its text), and the framing's transport errors.
VRP::Message GetResponseWithTimeout(const std::string& endpoint, const std::string& node, const VRP::Message& request);

}  // namespace veltor::idl::domain
