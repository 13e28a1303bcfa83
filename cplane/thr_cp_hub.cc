#include "cplane/thr_cp_hub.h"

#include <czmq.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr const char* kExecutorId = "router0";
constexpr int kLingerMs = 100;

struct Received {
  VRP::Message msg;
  std::vector<std::string> labels;
  std::string peer;
  std::string certNodeId;
};

// False for a body that was not a VRP message (consumed and logged by the framing).
bool Receive(void* socket, Received& r) {
  try {
    VRP::RecvWithLabelPeerAndProperty(socket, r.msg, r.labels, r.peer, "node-id", r.certNodeId);
    return true;
  } catch (const std::runtime_error& e) {
    if (std::strncmp(e.what(), "VRP/recvlabels/parse", 20) == 0) return false;
    throw;
  }
}

std::vector<std::string> Reversed(std::vector<std::string> labels) {
  std::reverse(labels.begin(), labels.end());
  return labels;
}

}  // namespace

CHubDispatcherThread::CHubDispatcherThread(const std::string& id, const std::string& frontend,
                                           const std::string& backend, const std::string& serverCert,
                                           const std::string& clientCerts, std::function<void(bool)> ready)
    : routerId(id),
      frontendEndpoint(frontend),
      backendEndpoint(backend),
      logPrefix("[CTLHUB][" + id + "] "),
      serverCertFile(serverCert),
      clientCertDir(clientCerts),
      onReady(std::move(ready)) {}

void CHubDispatcherThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << logPrefix << "Thread entering loop at time " << startTime.to_s();
  // The authentication handler serves the whole process (one ZAP endpoint per context), and only CURVE
  // sockets ask it anything. Its policy is in place before either socket binds, so that no handshake meets
  // a handler that would still deny every key.
  zactor_t* auth = nullptr;
  if (!serverCertFile.empty()) {
    auth = zactor_new(zauth, nullptr);
    zstr_sendx(auth, "VERBOSE", nullptr);
    zsock_wait(auth);
    zstr_sendx(auth, "CURVE", clientCertDir.c_str(), nullptr);
    zsock_wait(auth);
  }
  zsock_t* backend = zsock_new(ZMQ_ROUTER);
  zsock_t* frontend = zsock_new(ZMQ_ROUTER);
  const auto report = [this](bool bound) {
    if (onReady) std::exchange(onReady, nullptr)(bound);
  };
  const auto cleanUp = [&]() {
    report(false);
    zsock_destroy(&frontend);
    zsock_destroy(&backend);
    if (auth != nullptr) zactor_destroy(&auth);
  };
  zsock_set_linger(backend, kLingerMs);
  zsock_set_linger(frontend, kLingerMs);
  // A requester that gave up on a reply connects again under its identity at once, often before the old
  // connection is gone here; without the hand-over the new one would be ignored as a duplicate for good.
  // Its messages still pass the certificate check below.
  zsock_set_router_handover(frontend, 1);

  const auto secure = [&](zsock_t* sock, const char* side, const std::string& endpoint) {
    if (serverCertFile.empty()) return true;
    if (!veltor::cplane::ApplyServerCurve(zsock_resolve(sock), serverCertFile)) {
      VELTLOG(INFO) << logPrefix << "Unable to load server certificate " << serverCertFile << " for socket "
                    << endpoint;
      return false;
    }
    VELTLOG(INFO) << logPrefix << "CURVE_SECURITY Set the security policies for " << side << " " << endpoint;
    return true;
  };
  if (!secure(backend, "backend", backendEndpoint)) return cleanUp();
  if (zsock_bind(backend, "%s", backendEndpoint.c_str()) < 0) {
    VELTLOG(ERROR) << logPrefix << "failed backend zmq_bind at " << backendEndpoint << " err=" << zmq_strerror(errno);
    return cleanUp();
  }
  VELTLOG(INFO) << logPrefix << "Backend  ROUTER socket bind  at " << backendEndpoint;
  if (!secure(frontend, "frontend", frontendEndpoint)) return cleanUp();
  if (zsock_bind(frontend, "%s", frontendEndpoint.c_str()) < 0) {
    VELTLOG(ERROR) << logPrefix << "failed frontend ROUTER zmq_bind at " << frontendEndpoint
                   << " err=" << zmq_strerror(errno);
    return cleanUp();
  }
  VELTLOG(INFO) << logPrefix << "Frontend   ROUTER  socket bind  at " << frontendEndpoint;
  report(true);

  quit = false;
  checkedIn = false;
  const Sockets s{zsock_resolve(frontend), zsock_resolve(backend)};
  zmq_pollitem_t items[2] = {{s.frontend, 0, ZMQ_POLLIN, 0}, {s.backend, 0, ZMQ_POLLIN, 0}};
  while (!quit) {
    const int rc = zmq_poll(items, 2, -1);
    // A signal is no reason to stop brokering the domain.
    if (VRP::RetryInterrupted(rc, "[CTLHUB] zmq_poll")) continue;
    if (rc < 0) {
      VELTLOG(ERROR) << logPrefix << "QUITTING! Internal error in zmq_poll rc=" << rc << " err=" << zmq_strerror(zmq_errno());
      quit = true;
      break;
    }
    try {
      if (items[0].revents & ZMQ_POLLIN) OnFrontend(s);
      if (items[1].revents & ZMQ_POLLIN) OnBackend(s);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "QUITTING! socket failure: " << e.what();
      quit = true;
    }
  }
  cleanUp();
}

bool CHubDispatcherThread::SenderAdmitted(void* socket, const char* side, const VRP::Message& msg,
                                          const std::vector<std::string>& labels, const std::string& certNodeId) {
  if (serverCertFile.empty()) return true;  // no certificates, nothing to bind identities to
  const std::string identity = labels.empty() ? "" : labels.front();
  std::string refusal;
  if (identity.empty() || identity != certNodeId) {
    refusal = "identity '" + identity + "' does not match certificate node-id '" + certNodeId + "'";
  } else if (msg.command() == VRP::Message_Command_DOMAIN_REQUEST && msg.domain_request().operation() == VRP::REGISTER &&
             msg.domain_request().node_id() != certNodeId) {
    refusal = "REGISTER of node id '" + msg.domain_request().node_id() + "' does not match certificate node-id '" +
              certNodeId + "'";
  }
  if (refusal.empty()) return true;
  VELTLOG(ERROR) << logPrefix << "Refused " << side << " " << VRP::CommandName(msg.command()) << " from "
                 << VRP::LabelStackHex(labels) << ": " << refusal;
  // Requests are answered, so the sender learns why; the answer goes back to the connection it came from.
  const bool isRequest = std::strcmp(side, "frontend") == 0 || msg.command() == VRP::Message_Command_DOMAIN_REQUEST;
  if (!identity.empty() && isRequest) {
    const std::vector<std::string> back = std::strcmp(side, "frontend") == 0 ? labels : std::vector{identity};
    VRP::SendWithLabel(socket, CPBufUtils::MkErrorResponse(msg, "refused: " + refusal), back);
  }
  return false;
}

void CHubDispatcherThread::OnFrontend(const Sockets& s) {
  VELTLOG(DEBUG) << logPrefix << "Got activity on frontend socket ";
  Received r;
  if (!Receive(s.frontend, r)) return;
  VELTLOG(INFO) << logPrefix << "Frontend VRP " << VRP::CommandName(r.msg.command()) << " from "
                << VRP::LabelStack(r.labels);
  if (!SenderAdmitted(s.frontend, "frontend", r.msg, r.labels, r.certNodeId)) return;
  if (r.msg.command() == VRP::Message_Command_DOMAIN_PING) {
    VRP::Message answer;
    CPBufUtils::MkOKResponse(answer, VRP::Message_Command_DOMAIN_PING, "ping success");
    VRP::SendWithLabel(s.frontend, answer, r.labels);
    return;
  }
  if (r.msg.command() == VRP::Message_Command_DOMAIN_REQUEST)
    r.msg.mutable_domain_request()->set_peer_address(r.peer);
  const std::vector<std::string> forward = Reversed(r.labels);
  if (!serverCertFile.empty() && (forward.empty() || !admittedBackend.contains(forward.front()))) {
    const std::string destination = forward.empty() ? "" : forward.front();
    VELTLOG(ERROR) << logPrefix << "No registered node '" << destination << "' for " << VRP::CommandName(r.msg.command())
                   << " from " << VRP::LabelStack(r.labels);
    VRP::SendWithLabel(s.frontend, CPBufUtils::MkErrorResponse(r.msg, "node '" + destination + "' is not connected"),
                       r.labels);
    return;
  }
  VRP::SendWithLabel(s.backend, r.msg, forward);
}

void CHubDispatcherThread::OnBackend(const Sockets& s) {
  VELTLOG(DEBUG) << logPrefix << "Got activity on backend socket ";
  Received r;
  if (!Receive(s.backend, r)) return;
  VELTLOG(INFO) << logPrefix << "Backend VRP : " << VRP::CommandName(r.msg.command()) << " from "
                << VRP::LabelStack(r.labels) << " peer address " << r.peer;
  if (!SenderAdmitted(s.backend, "backend", r.msg, r.labels, r.certNodeId)) return;
  if (!r.labels.empty()) admittedBackend.insert(r.labels.front());

  switch (r.msg.command()) {
    case VRP::Message_Command_DOMAIN_REQUEST: {
      r.msg.mutable_domain_request()->set_peer_address(r.peer);
      VELTLOG(INFO) << logPrefix << "routing DOMAIN REQUEST " << VRP::DomainOperationName(r.msg.domain_request().operation())
                    << " peer=" << (r.peer.empty() ? "(none)" : r.peer) << " request internally  ";
      if (checkedIn || (!r.labels.empty() && r.labels.front() == kExecutorId)) {
        VRP::SendWithLabel(s.backend, r.msg, Reversed(r.labels));
        return;
      }
      VRP::Message retry;
      retry.set_command(VRP::Message_Command_ERROR_RESPONSE);
      VRP::ErrorResponse* error = retry.mutable_error_response();
      error->set_original_command(VRP::Message_Command_DOMAIN_REQUEST);
      error->set_error_code(1);
      error->set_error_message("retry: router0 not ready yet");
      std::vector<std::string> back = r.labels;
      if (!back.empty()) back.pop_back();
      VRP::SendWithLabel(s.backend, retry, back);
      VELTLOG(INFO) << logPrefix << "router0 not yet checked in, sent RETRY message back " << VRP::LabelStack(back);
      return;
    }
    case VRP::Message_Command_DOMAIN_RESPONSE: {
      const int operation = r.msg.domain_response().operation();
      VELTLOG(INFO) << logPrefix << "routing DOMAIN RESPONSE " << VRP::DomainOperationName(operation)
                    << " request internally  ";
      if (operation == VRP::HEARTBEAT || operation == VRP::REGISTER) {
        VRP::SendWithLabel(s.backend, r.msg, Reversed(r.labels));
        checkedIn = true;
      } else {
        VRP::SendWithLabel(s.frontend, r.msg, Reversed(r.labels));
      }
      return;
    }
    default: VRP::SendWithLabel(s.frontend, r.msg, Reversed(r.labels)); return;
  }
}
