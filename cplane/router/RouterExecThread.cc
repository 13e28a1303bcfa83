/*
 * Serves domain requests on one thread through a single DEALER socket: set-up connects and sends
 * the router's own REGISTER, then a loop receives a message, lets Handle fill an answer and
 * returns it under the labels the message came with. DomainRequest does the registry work for
 * Handle. Failures in handling travel as exceptions to the loop, which turns them into error
 * responses. The registry has no lock, so Handle has to run on the loop's thread; news from the
 * dispatcher's thread comes in only through the locked departures object.
 */
#include "cplane/router/RouterExecThread.h"

#include <zmq.h>

#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "cplane/thr_cp_hub.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

CRouterExecThread::CRouterExecThread(const std::string& id, const std::string& backend,
                                     const std::string& clientCert, const std::string& serverCert,
                                     const std::string& config, bool isPrimary,
                                     std::shared_ptr<CNodeDepartures> gone)
    : routerId(id),
      backendEndpoint(backend),
      logPrefix("[RTREXC][" + id + "] "),
      clientCertFile(clientCert),
      serverCertFile(serverCert),
      configFile(config),
      primary(isPrimary),
      departures(std::move(gone)) {}

void CRouterExecThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << logPrefix << " Thread entering loop at time " << startTime.to_s();
  // Context and socket live on this thread's stack because a ZeroMQ socket must not be shared
  // between threads. The context is declared first so that it is destroyed last; ending it with a
  // socket still open would block.
  VRP::CZmqContext context;
  VRP::CZmqSocket socket(context.get(), ZMQ_DEALER);
  veltor::cplane::ApplyMessageLimit(socket.get());
  // Identity and CURVE settings have to precede zmq_connect, since ZeroMQ applies them only to
  // connections made afterwards.
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, routerId.data(), routerId.size());
  // Closing the socket may hold up the context's end for at most 100 ms while unsent messages
  // drain.
  socket.SetOption(ZMQ_LINGER, 100);
  if (!clientCertFile.empty() &&
      !veltor::cplane::SecureClientSocket(socket.get(), clientCertFile, serverCertFile, logPrefix, logPrefix, backendEndpoint))
    return;
  // Success means only that the endpoint was accepted: ZeroMQ connects in the background, so the
  // log line below does not prove that a peer is there.
  if (zmq_connect(socket.get(), backendEndpoint.c_str()) != 0) {
    VELTLOG(ERROR) << logPrefix << "EXTERNAL to ROUTER  failed zmq_connect  at " << backendEndpoint;
    return;
  }
  VELTLOG(INFO) << logPrefix << " External  REQ  socket connected at " << backendEndpoint;
  VRP::Message registration;
  registration.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  VRP::DomainRequest* request = registration.mutable_domain_request();
  request->set_operation(VRP::REGISTER);
  request->set_node_id(routerId);
  request->set_node_type(VRP::ROUTER);
  request->set_message("Loopback router  checking in.. ready to accept");
  try {
    // A DEALER's send waits for ever on a connection that takes nothing; a new one always takes its first.
    if (!VRP::SendWithLabelNow(socket.get(), registration, {"router0"})) {
      VELTLOG(ERROR) << logPrefix << " failed PRIME at " << backendEndpoint << ": the connection takes nothing";
      return;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << logPrefix << " failed PRIME at " << e.what() << " at " << backendEndpoint;
    return;
  }

  quit = false;
  while (!quit) {
    // Declared outside the try so that the catch below can still build its error response from the
    // message and address it by the labels. Both are new on each pass, so nothing carries over
    // from the previous message.
    VRP::Message msg;
    std::vector<std::string> labels;
    try {
      VRP::RecvWithLabel(socket.get(), msg, labels);
      // A heartbeat of a node that is not registered is the start of its coming back: said at INFO.
      const bool registered = !labels.empty() && registry.contains(std::string(veltor::cplane::NodeOfIdentity(labels.front())));
      const VeltLogger::PRIORITY_T level = registered ? RouterLineLevel(msg) : VeltLogger::INFO;
      *VeltLogger::StreamGuard(&(SURGELOG << level))
          << logPrefix << "Message " << VRP::CommandName(msg.command()) << " from  " << VRP::LabelStack(labels);
      VRP::Message answer;
      // The answer goes out under the unchanged labels, which lead it back to the asker. A throw
      // in either call lands in the catch below.
      if (Handle(msg, labels, answer)) Answer(socket.get(), answer, labels);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << e.what();
      // Sending the error can throw as well. Without this inner try the exception would leave the
      // thread function, and std::thread would then terminate the whole process.
      try {
        Answer(socket.get(), CPBufUtils::MkErrorResponse(msg, std::string("Unable to dispatch e=") + e.what()), labels);
      } catch (const std::exception& sendError) {
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << sendError.what();
      }
    }
  }
}

void CRouterExecThread::Answer(void* socket, const VRP::Message& answer, const std::vector<std::string>& labels) const {
  // The dispatcher's back end is in this process; should its connection ever take nothing, the answer is
  // lost (the asker's own wait ends), never this thread's service.
  if (!VRP::SendWithLabelNow(socket, answer, labels))
    VELTLOG(ERROR) << logPrefix << "Answer " << VRP::CommandName(answer.command()) << " for "
                   << VRP::LabelStack(labels) << " not sent: the connection to " << backendEndpoint << " takes nothing";
}

namespace {

// What a node says of itself in a domain request, as registered now.
DomainNodeEntry MkEntry(const std::string& routingId, const VRP::DomainRequest& request, const CVeltTime& now) {
  // Both times start at the same moment, so a node that has sent no heartbeat since registering
  // shows equal values.
  DomainNodeEntry entry;
  entry.routingId = routingId;
  entry.nodeId = request.node_id();
  entry.nodeType = request.node_type();
  entry.registeredAt = now;
  entry.lastHeartbeat = now;
  entry.peerAddress = request.peer_address();
  return entry;
}

}  // namespace

void CRouterExecThread::AddNode(VRP::DomainResponse* response, const DomainNodeEntry& entry) const {
  VRP::DomainResponse_Node* node = response->add_nodes();
  node->set_routing_id(entry.routingId);
  node->set_node_type(static_cast<VRP::DomainNodeType>(entry.nodeType));
  node->set_node_id(entry.nodeId);
  CPBufUtils::SetTimestamp(node->mutable_register_time(), entry.registeredAt);
  CPBufUtils::SetTimestamp(node->mutable_heartbeat_time(), entry.lastHeartbeat);
  // This is the router's own mode, not something the entry holds: a listing from one router
  // carries the same value for all its nodes.
  node->set_primary(primary);
  node->set_peer_address(entry.peerAddress);
}

bool CRouterExecThread::Handle(const VRP::Message& msg, const std::vector<std::string>& labels, VRP::Message& answer) {
  // Departures are taken before the switch because the message may be a REGISTER from a node just
  // reported gone: the old entry goes first and the new one stays. Taken afterwards, they would
  // delete the fresh entry. A name not in the registry is skipped silently.
  if (departures)
    for (const std::string& node : departures->Take())
      if (registry.erase(node) > 0) VELTLOG(INFO) << logPrefix << "DOMAIN: node " << node << " left, its connection closed";
  switch (msg.command()) {
    case VRP::Message_Command_DOMAIN_REQUEST: DomainRequest(msg, labels, answer); return true;
    case VRP::Message_Command_DOMAIN_RESPONSE: {
      const int operation = msg.domain_response().operation();
      VELTLOG(INFO) << logPrefix << "Message " << VRP::DomainOperationName(operation) << " from  "
                    << VRP::LabelStack(labels);
      if (operation == VRP::REGISTER)
        VELTLOG(INFO) << logPrefix << "Successfully registered this command responder with router ";
      // A response gets no answer; replying to it would send the sender a message it never asked
      // for.
      return false;
    }
    case VRP::Message_Command_HELLO_REQUEST: {
      answer.set_command(VRP::Message_Command_HELLO_RESPONSE);
      VRP::HelloResponse* hello = answer.mutable_hello_response();
      // The host name goes into node_id, while the router id appears only in the greeting, for
      // example "router0 active ".
      hello->set_node_id(MiscUtils::GetHostName());
      hello->set_greeting(routerId + " active ");
      CVeltTime now;
      now.SetNow();
      hello->set_local_time(now.to_s_rfc2822());
      hello->set_is_primary(primary);
      return true;
    }
    case VRP::Message_Command_HA_CONTROL_REQUEST: {
      if (msg.ha_control_request().operation() != VRP::HAControlRequest::HA_TEST_REACHABILITY)
        throw std::runtime_error("unsupported HA Control message in router");
      answer.set_command(VRP::Message_Command_HA_CONTROL_RESPONSE);
      VRP::HAControlResponse* ha = answer.mutable_ha_control_response();
      if (primary)
        ha->set_primary_reachable(true);
      else
        ha->set_backup_reachable(false);
      ha->set_message(std::string("from ") + (primary ? " primary " : " backup ") + " domain router");
      return true;
    }
    default: throw std::runtime_error("router backend can only handle DOMAIN_REQUEST RESPONSE andHELLO  commands");
  }
}

void CRouterExecThread::DomainRequest(const VRP::Message& msg, const std::vector<std::string>& labels,
                                      VRP::Message& answer) {
  const VRP::DomainRequest& request = msg.domain_request();
  if (labels.empty()) throw std::runtime_error("no routing id for the sender");
  // A front-end connection's identity names its node before "#"; the node is what is routed to.
  const std::string routingId(veltor::cplane::NodeOfIdentity(labels.front()));
  answer.set_command(VRP::Message_Command_DOMAIN_RESPONSE);
  VRP::DomainResponse* response = answer.mutable_domain_response();
  CVeltTime now;
  now.SetNow();
  switch (request.operation()) {
    case VRP::GETNODES:
      response->set_operation(VRP::GETNODES);
      for (const auto& [key, entry] : registry) AddNode(response, entry);
      return;
    case VRP::HEARTBEAT: {
      response->set_operation(VRP::HEARTBEAT);
      if (request.has_message()) response->set_echo(request.message());
      // find, not operator[], so that a heartbeat never creates an entry. An unknown node still
      // gets a normal answer, with need_reconnect telling it that it is not registered.
      auto it = registry.find(routingId);
      if (it != registry.end()) {
        it->second.lastHeartbeat = now;
        response->set_status("Registered heartbeat ok");
        response->set_need_reconnect(false);
      } else {
        response->set_status("Unregistered heartbeat ok");
        response->set_need_reconnect(true);
      }
      return;
    }
    case VRP::REGISTER: {
      response->set_operation(VRP::REGISTER);
      response->set_status("register success ");
      VELTLOG(INFO) << logPrefix << "DOMAIN:REGISTER  adding sid=" << request.node_id() << " peer="
                    << (request.peer_address().empty() ? "(no routable address)" : request.peer_address())
                    << " m= " << request.message();
      // Registering again replaces the whole entry, including registeredAt, so a node is never
      // listed twice. The reply carries just this entry, not the full registry.
      DomainNodeEntry& entry = registry[routingId] = MkEntry(routingId, request, now);
      AddNode(response, entry);
      return;
    }
    case VRP::GETSERVICES: {
      response->set_operation(VRP::GETSERVICES);
      namespace config = veltor::utils::config;
      config::ForEachChild(configFile, "/ZYDASurgeConfig/DomainServices", "DomainService", [response](void* node) {
        VRP::DomainResponse_DomainService* service = response->add_services();
        service->set_name(config::GetNodeChildValue(node, "Name"));
        service->set_type(config::GetNodeChildValue(node, "Type"));
        service->set_port(config::GetNodeChildValue(node, "Port"));
      });
      // The asker is described from its own request by a temporary entry that is never stored, so
      // asking for services does not register it.
      AddNode(response, MkEntry(routingId, request, now));
      // AddNode always sets primary, so it is removed again here. The node just added is the last
      // one: with one node in the response, the index is 1 - 1 = 0.
      response->mutable_nodes(response->nodes_size() - 1)->clear_primary();
      return;
    }
    // The answer already has its command set by now, but the loop drops it and builds a separate
    // error response.
    default: throw std::runtime_error("unknown DOMAIN_ command ");
  }
}
