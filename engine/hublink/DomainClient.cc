/*
 * Asks the domain's nodes for liveness and context state, and passes on ready-made requests,
 * through the agent on this machine. Each call opens its own context and connection with
 * ConnectAgent, exchanges one message at a time and closes both on return. The node loops reuse
 * one request, change only its destination and stop at the first failure, so node order decides
 * which failure is reported.
 */
#include "engine/hublink/DomainClient.h"

#include <re2/re2.h>
#include <zmq.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "idl/ReqClient.h"

namespace veltor::idl::domain {

namespace {

std::string LocalReq(const std::string& domainFile) {
  return veltor::utils::config::GetString(domainFile, "//Domain/LocalReq");
}

// A REQ connection to the agent, or nothing when the endpoint cannot be connected; `err` then holds
// ZeroMQ's error number.
std::optional<VRP::CReqClient> ConnectAgent(void* context, const std::string& endpoint, int& err) {
  try {
    return std::optional<VRP::CReqClient>(std::in_place, context, endpoint, kAgentLingerMs);
  } catch (const std::runtime_error&) {
    // Read first thing in the handler, because a later ZeroMQ call on this thread may overwrite
    // the number. On success `err` is left as it was.
    err = zmq_errno();
    return std::nullopt;
  }
}

}  // namespace

std::string GetContextName(const std::string& configPath) {
  // Compiled once, on first use, and shared by all threads. A path ending in
  // "context_lab-1/veltorProbeConfig.xml" gives "lab-1"; "context0/veltorProbeConfig.xml" has no
  // underscore and gives an empty name.
  static const RE2 pattern("context_([-_\\w]+)/veltorProbeConfig.xml");
  std::string name;
  if (!RE2::PartialMatch(configPath, pattern, &name)) return {};
  return name;
}

bool PingDomainNodes(const std::string& domainFile, const std::vector<std::string>& nodes) {
  const std::string endpoint = LocalReq(domainFile);
  // Declared before the connection here and in the functions below, so that it is destroyed after
  // it: ending a ZeroMQ context waits until its sockets are closed.
  VRP::CZmqContext context;
  int err = 0;
  std::optional<VRP::CReqClient> agent = ConnectAgent(context.get(), endpoint, err);
  if (!agent) {
    VELTLOG(ERROR) << "PingDomainNodes " << "zmq_connect to " << endpoint << " failed " << " err=" << strerror(err);
    return false;
  }

  VRP::Message hello;
  hello.set_command(VRP::Message::HELLO_REQUEST);
  hello.mutable_hello_request()->set_station_id("veltor");
  for (const std::string& node : nodes) {
    if (node == "overlay") continue;
    hello.set_destination_node(node);
    VRP::Message reply;
    try {
      // The time-out applies to each node, not to the whole call: three nodes that each answer
      // just in time take almost 9 s.
      agent->Exchange(hello, reply, kPingTimeoutSecs);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "PingDomainNodes " << "Failed to exchange HelloRequest with node = " << node << " err="
                     << e.what() << " try restarting domain on that node ( eg. veltorctl_probe restart  domain ) ";
      return false;
    }
  }
  return true;
}

bool IsContextRunning_Throw(const std::string& domainFile, const std::string& contextName,
                            const std::vector<std::string>& nodes) {
  const std::string endpoint = LocalReq(domainFile);
  VRP::CZmqContext context;
  int err = 0;
  std::optional<VRP::CReqClient> agent = ConnectAgent(context.get(), endpoint, err);
  // This has to throw, as the loop below uses `agent` without another check.
  if (!agent) CPrintErrno(err).throw_runtime_exception("IsContextRunning/zmq_connect");

  VRP::Message query;
  query.set_command(VRP::Message::CONTEXT_INFO_REQUEST);
  // GetContextName returns an empty name for a path without a "context_" part, so its result can
  // be passed here as it is.
  query.mutable_context_info_request()->set_context_name(contextName.empty() ? "default" : contextName);
  for (const std::string& node : nodes) {
    query.set_destination_node(node);
    VRP::Message reply;
    try {
      agent->Exchange(query, reply, kContextQueryTimeoutSecs);
    } catch (const std::exception&) {
      // The cause of the failed exchange is replaced by the node's name; the caller does not see
      // whether it was a time-out.
      throw std::runtime_error("Failed to get ContextInfoRequest with node = " + node);
    }
    if (reply.command() != VRP::Message::CONTEXT_INFO_RESPONSE) {
      // The node answered, but not the question: say what it said, which tells more than a lost reply.
      std::string text = "Failed to get ContextInfoResponse from  node = " + node;
      if (reply.command() == VRP::Message::ERROR_RESPONSE) text += " err=" + reply.error_response().error_message();
      throw std::runtime_error(text);
    }
    // A node without an entry for the context does not run it.
    const VRP::ContextInfoResponse& info = reply.context_info_response();
    // The size test must come first, since items(0) may not be read from an empty list.
    if (info.items_size() == 0 || !info.items(0).running()) return false;
  }
  return true;
}

// False here means either that a node does not run the context or that the question failed; a
// caller that must tell them apart needs IsContextRunning_Throw.
bool IsContextRunning(const std::string& domainFile, const std::string& contextName,
                      const std::vector<std::string>& nodes) {
  try {
    return IsContextRunning_Throw(domainFile, contextName, nodes);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "IsContextRunning/ " << "Exception ex= " << e.what();
    return false;
  }
}

VRP::Message GetResponseWithTimeout(const std::string& endpoint, const std::string& /*node*/,
                                    const VRP::Message& request) {
  VRP::CZmqContext context;
  int err = 0;
  std::optional<VRP::CReqClient> agent = ConnectAgent(context.get(), endpoint, err);
  if (!agent) {
    VELTLOG(ERROR) << "Error downloading domain config - socket open  ";
    throw std::runtime_error("Unable to connect to domain ");
  }
  VRP::Message reply;
  // Not wrapped in a try, so a time-out or transport error reaches the caller unchanged, and
  // nothing is logged for it here.
  agent->Exchange(request, reply, kRequestTimeoutSecs);
  // The agent's or node's own error text goes to the log only; the exception carries a fixed text.
  if (reply.command() == VRP::Message::ERROR_RESPONSE) {
    VELTLOG(ERROR) << "Error Response msg=" << reply.error_response().error_message();
    throw std::runtime_error("Unable to get backend ZMQ connection endpoints");
  }
  return reply;
}

}  // namespace veltor::idl::domain
