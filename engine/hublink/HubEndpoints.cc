/*
 * Asks the node agent which endpoints a hub takes flushes on, and pushes a terminate message to
 * each of them when the probe goes away. GetBackendPoints does the request and reply and throws on
 * failure. The lookup for the context's own hub turns that failure into an empty list, while the
 * one for the partner hub lets it through. TerminateFlush builds on the forgiving lookup, so a
 * failed lookup leaves it nothing to send and it returns true.
 */
#include "engine/hublink/HubEndpoints.h"

#include <zmq.h>

#include <optional>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/DomainClient.h"
#include "engine/hublink/HubSend.h"
#include "idl/ReqClient.h"
#include "idl/flusher.pb.h"

namespace veltor::hublink {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;
using veltor::idl::domain::kAgentLingerMs;
using veltor::idl::domain::kRequestTimeoutSecs;

namespace {

// The default serves an absent key and the second test a key that is present but empty, so the
// result is never empty and GetBackendPoints does not take its early return for it.
std::string HubName(const std::string& configFile) {
  std::string hub = config::GetString(configFile, "//Domain/Hub", "hub0");
  return hub.empty() ? "hub0" : hub;
}

// Sleep after each attempt that would block: 4000 ms * 1000 / 100000 gives 40 attempts, 4 s in
// all. A larger step notices a new connection later.
constexpr int kTerminateWaitStepUsecs = 100000;

}  // namespace

std::vector<std::string> GetBackendPoints(const std::string& configFile, const std::string& hub) {
  const std::string domainFile = proc::MkPath({proc::Dirname(configFile), "../../domain.xml"});
  const std::string endpoint = config::GetString(domainFile, "//Domain/LocalReq");
  // Tested after the domain file is read, so an error from that read reaches the caller even when
  // no hub is named.
  if (hub.empty()) return {};

  VRP::CZmqContext context;
  // Declared after the context so that it is destroyed first; the optional lets the construction
  // sit in a try block while the client outlives it.
  std::optional<VRP::CReqClient> agent;
  try {
    // The agent may be silent: a bounded linger keeps a request it never took from holding up the close.
    agent.emplace(context.get(), endpoint, kAgentLingerMs);
  } catch (const std::runtime_error&) {
    VELTLOG(ERROR) << "[CPProtocol]" << "[GetBackendPoints]" << hub << " "
                   << "Error downloading domain config - socket open  ";
    throw std::runtime_error("Unable to connect to domain ");
  }

  VRP::Message request;
  request.set_command(VRP::Message::CONTEXT_CONFIG_REQUEST);
  request.set_destination_node(hub);
  request.set_source_node(g_strProbeID);
  request.mutable_context_config_request()->set_context_name(veltor::idl::domain::GetContextName(configFile));
  VRP::Message reply;
  try {
    agent->Exchange(request, reply, kRequestTimeoutSecs);
  } catch (const std::runtime_error& e) {
    // The time-out is recognised by its exact text; any other transport error goes on unchanged
    // and is not logged here.
    if (std::string(e.what()) != "Timeout") throw;
    VELTLOG(ERROR) << "[CPProtocol]" << "[GetBackendPoints]" << hub << " "
                   << "Error downloading domain config - no reply in " << kRequestTimeoutSecs << " s";
    throw std::runtime_error("Unable to get backend ZMQ connection endpoints");
  }
  if (reply.command() != VRP::Message::CONTEXT_CONFIG_RESPONSE) {
    VELTLOG(ERROR) << "[CPProtocol]" << "[GetBackendPoints]" << hub << " "
                   << "Error downloading domain config - VRP Error cmd=" << VRP::CommandName(reply.command());
    if (reply.command() == VRP::Message::ERROR_RESPONSE)
      VELTLOG(ERROR) << "[CPProtocol]" << "[GetBackendPoints]" << hub << " "
                     << "Error Response msg=" << reply.error_response().error_message();
    throw std::runtime_error("Unable to get backend ZMQ connection endpoints");
  }
  const auto& flush = reply.context_config_response().endpoints_flush();
  return {flush.begin(), flush.end()};
}

std::vector<std::string> GetHubBackendPoints(const std::string& configFile) {
  // Declared outside the try so that the handler can name the hub, and still "hub0" if reading the
  // name is what threw.
  std::string hub = "hub0";
  try {
    hub = HubName(configFile);
    return GetBackendPoints(configFile, hub);
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "[CPProtocol]" << "[GetHubBackendPoints]" << hub << " no flush endpoints: " << e.what();
    return {};
  }
}

std::vector<std::string> GetHAPairHubBackendPoints(const std::string& configFile) {
  return GetBackendPoints(configFile, config::GetString(configFile, "//Domain/HAPair/Hub", ""));
}

bool TerminateFlush(const std::string& configFile) {
  VELTLOG(DEBUG) << "[CPProtocol]" << "TerminateFlush called";
  const std::vector<std::string> endpoints = GetHubBackendPoints(configFile);

  FLUSHER::Message msg;
  msg.set_command(FLUSHER::Message::TERMINATE_ENGINE);
  msg.set_probe_id("probe shutting");
  msg.mutable_terminate_engine()->set_text("TERMINATE ENGINE send to Flushd ");
  std::string bytes;
  // The partial form does not check for required fields; the bytes are built once and serve every
  // endpoint.
  msg.SerializePartialToString(&bytes);

  size_t unsent = 0;
  for (const std::string& endpoint : endpoints) {
    VRP::CZmqContext context;
    // Socket and context end with each pass, socket first, so the wait for delivery is over before
    // the next endpoint is tried and the waits add up.
    VRP::CZmqSocket push(context.get(), ZMQ_PUSH);
    try {
      // Only a live connection may take the message, and the close waits a bounded time to deliver it: a hub
      // that is down costs kTerminateWaitMs twice at most instead of holding the probe's exit for ever.
      push.SetOption(ZMQ_IMMEDIATE, 1);
      push.SetOption(ZMQ_LINGER, kTerminateWaitMs);
      push.Connect(endpoint.c_str());
    } catch (const std::runtime_error&) {
      VELTLOG(ERROR) << "[CPProtocol]" << "zmq_connect  PUSH  [" << endpoint << "]" << " e=" << zmq_strerror(zmq_errno());
      return false;
    }
    int err = 0;
    switch (SendNonBlocking(push.get(), bytes, kTerminateWaitMs * 1000 / kTerminateWaitStepUsecs,
                            kTerminateWaitStepUsecs, err)) {
      case SendOutcome::kSent:
        VELTLOG(INFO) << "[CPProtocol]" << "TERMINATE-ENGINE sent to " << endpoint;
        break;
      case SendOutcome::kBlocked:
        // Unlike a failed connect, this does not end the loop: later endpoints still get their
        // message.
        ++unsent;
        VELTLOG(ERROR) << "[CPProtocol]" << "TERMINATE-ENGINE not taken by " << endpoint << " within "
                       << kTerminateWaitMs << " ms: hub not connected";
        break;
      case SendOutcome::kFailed: CPrintErrno(err).throw_runtime_exception("ZMQ/Flusher/zmq_send");
    }
  }
  if (unsent > 0) {
    VELTLOG(ERROR) << "[CPProtocol]" << "TerminateFlush: " << unsent << " of " << endpoints.size()
                   << " TERMINATE-ENGINE messages left unsent";
    return false;
  }
  // Each socket took its message, which is no proof that the hub read it, as a PUSH socket gets no
  // acknowledgement.
  return true;
}

}  // namespace veltor::hublink
