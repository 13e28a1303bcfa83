#pragma once
// The hub's flush endpoints of this context, asked of the domain through the node agent, and the
// terminate-flush that tells every endpoint of the hub that the probe is going away. Position i of an
// endpoint list is the endpoint of back-end engine i; an empty list means no hub is known. Log tag
// "[CPProtocol]". Each call owns its ZeroMQ context and sockets and shares nothing.

#include <string>
#include <vector>

namespace veltor::hublink {

// How long TerminateFlush waits for each endpoint to take its message, and then to deliver it.
inline constexpr int kTerminateWaitMs = 4000;

// CONTEXT_CONFIG_REQUEST to node `hub` for the context named in `configFile`'s path, from the engine's
// probe id (g_strProbeID); the reply's flush endpoints in their order. The agent is //Domain/LocalReq of the
// domain file "../../domain.xml" beside the configuration file's directory. An empty `hub` gives an empty
// list after reading that key. Throws the configuration reader's std::invalid_argument, std::runtime_error
// "Unable to connect to domain " or "Unable to get backend ZMQ connection endpoints" (an error reply, a
// reply of another command, or none within 10 s; each logged at ERROR), and the framing's transport errors.
std::vector<std::string> GetBackendPoints(const std::string& configFile, const std::string& hub);

// The endpoints of the context's hub (//Domain/Hub, "hub0" when absent or empty). Never throws: a failed
// lookup is logged and gives an empty list.
std::vector<std::string> GetHubBackendPoints(const std::string& configFile);

// The endpoints of the high-availability partner hub (//Domain/HAPair/Hub); an empty list without asking
// anyone when none is configured. Errors of the lookup reach the caller.
std::vector<std::string> GetHAPairHubBackendPoints(const std::string& configFile);

// TERMINATE_ENGINE to every endpoint of the context's hub, in order. Each endpoint gets at most
// kTerminateWaitMs to take its message and as long again to deliver it, so a hub that is down never holds
// the caller for longer; the messages left unsent are counted in an ERROR line. True when every endpoint
// took its message (or the list is empty); false at the first endpoint that cannot be connected (later ones
// are not tried) or when some message was left unsent. A send error other than a hub that does not take the
// message throws std::runtime_error "<system text> : ZMQ/Flusher/zmq_send".
bool TerminateFlush(const std::string& configFile);

}  // namespace veltor::hublink
