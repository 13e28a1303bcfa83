#include "cplane/thr_cp_hub.h"

#include <czmq.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/VeltLogger.h"
#include "cplane/ArrivalClock.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "idl/Deadline.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr const char* kExecutorId = "router0";
constexpr int kLingerMs = 100;
// ZMTP heartbeats: a peer that stops answering (a host gone without closing) counts as disconnected.
constexpr int kHeartbeatIvlMs = 5000;
constexpr int kHeartbeatTimeoutMs = 15000;
// Every back-end peer registers or answers as soon as it is connected; one that stays silent holds an
// identity it may not own.
constexpr auto kBackendAuthWindow = std::chrono::seconds(10);
// Long enough for a refusal answer to leave before its connection is closed.
constexpr auto kRefusedGrace = std::chrono::seconds(1);
// Taken off a deadline that goes on to a node, for the way there.
constexpr int kHopMarginMs = 50;

struct Received {
  VRP::Message msg;
  std::vector<std::string> labels;
  std::string peer;
  std::string certNodeId;
  int fd = -1;
};

// False for a body that was not a VRP message (consumed and logged by the framing).
bool Receive(void* socket, Received& r) {
  try {
    VRP::RecvWithLabelPeerAndProperty(socket, r.msg, r.labels, r.peer, "node-id", r.certNodeId, r.fd);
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

// An identity as text that is safe in a log line and a protobuf string: hexadecimal unless printable.
std::string Shown(const std::string& identity) {
  const bool printable = std::all_of(identity.begin(), identity.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  return printable ? identity : "0x" + VRP::LabelStackHex({identity});
}

std::string ShownStack(const std::vector<std::string>& labels) {
  std::string text;
  for (const std::string& label : labels) text += (text.empty() ? "" : "|") + Shown(label);
  return text;
}

// Erases the routes over the closed connection; `gone` is called with each key erased.
template <typename Routes, typename FdOf, typename Gone>
void EraseConnection(Routes& routes, int fd, const std::string& logPrefix, const char* side, FdOf fdOf, Gone gone) {
  for (auto it = routes.begin(); it != routes.end();) {
    if (fdOf(it->second) != fd) {
      ++it;
      continue;
    }
    VELTLOG(INFO) << logPrefix << side << " connection of '" << Shown(it->first) << "' closed";
    const std::string key = it->first;
    it = routes.erase(it);
    gone(key);
  }
}

}  // namespace

CHubDispatcherThread::CHubDispatcherThread(const std::string& id, const std::string& frontend,
                                           const std::string& backend, const std::string& serverCert,
                                           const std::string& clientCerts, std::function<void(bool)> ready,
                                           std::function<void(const std::string&)> gone)
    : routerId(id),
      frontendEndpoint(frontend),
      backendEndpoint(backend),
      logPrefix("[CTLHUB][" + id + "] "),
      serverCertFile(serverCert),
      clientCertDir(clientCerts),
      onReady(std::move(ready)),
      onNodeGone(std::move(gone)) {}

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
  zsock_t* frontendMonitor = nullptr;
  zsock_t* backendMonitor = nullptr;
  const auto report = [this](bool bound) {
    if (onReady) std::exchange(onReady, nullptr)(bound);
  };
  const auto cleanUp = [&]() {
    report(false);
    if (frontend != nullptr) zmq_socket_monitor(zsock_resolve(frontend), nullptr, 0);
    if (backend != nullptr) zmq_socket_monitor(zsock_resolve(backend), nullptr, 0);
    zsock_destroy(&frontendMonitor);
    zsock_destroy(&backendMonitor);
    zsock_destroy(&frontend);
    zsock_destroy(&backend);
    if (auth != nullptr) zactor_destroy(&auth);
  };
  // No identity hand-over on either side: a connection can never take an identity from a live one. A node
  // opens each front-end connection under an identity of its own (ConnectionIdentity), so that its new
  // connection needs no hand-over from the one it leaves.
  for (zsock_t* sock : {backend, frontend}) {
    zsock_set_linger(sock, kLingerMs);
    zsock_set_heartbeat_ivl(sock, kHeartbeatIvlMs);
    zsock_set_heartbeat_timeout(sock, kHeartbeatTimeoutMs);
    veltor::cplane::ApplyMessageLimit(zsock_resolve(sock));
  }
  // Connection events, on pairs of this thread only.
  const std::string monitorBase = "inproc://ctlhub-monitor-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  zmq_socket_monitor(zsock_resolve(frontend), (monitorBase + "-front").c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
  zmq_socket_monitor(zsock_resolve(backend), (monitorBase + "-back").c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
  frontendMonitor = zsock_new_pair((">" + monitorBase + "-front").c_str());
  backendMonitor = zsock_new_pair((">" + monitorBase + "-back").c_str());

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
  const Sockets s{zsock_resolve(frontend), zsock_resolve(backend), zsock_resolve(frontendMonitor),
                  zsock_resolve(backendMonitor)};
  zmq_pollitem_t items[4] = {{s.frontend, 0, ZMQ_POLLIN, 0},
                             {s.backend, 0, ZMQ_POLLIN, 0},
                             {s.frontendMonitor, 0, ZMQ_POLLIN, 0},
                             {s.backendMonitor, 0, ZMQ_POLLIN, 0}};
  veltor::cplane::CArrivalClock arrivals;
  while (!quit) {
    const int rc = arrivals.Wait(items, 4, 1000);
    // A signal is no reason to stop brokering the domain.
    if (VRP::RetryInterrupted(rc, "[CTLHUB] zmq_poll")) continue;
    if (rc < 0) {
      VELTLOG(ERROR) << logPrefix << "QUITTING! Internal error in zmq_poll rc=" << rc << " err=" << zmq_strerror(zmq_errno());
      quit = true;
      break;
    }
    try {
      DrainMonitors(s);
      CloseUnauthenticated();
      if (items[0].revents & ZMQ_POLLIN) OnFrontend(s, arrivals.Earliest());
      if (items[1].revents & ZMQ_POLLIN) OnBackend(s);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "QUITTING! socket failure: " << e.what();
      quit = true;
    }
  }
  cleanUp();
}

void CHubDispatcherThread::DrainMonitors(const Sockets& s) {
  for (const auto& [monitor, backendSide] : {std::pair{s.frontendMonitor, false}, std::pair{s.backendMonitor, true}}) {
    zmq_pollitem_t item = {monitor, 0, ZMQ_POLLIN, 0};
    while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) OnMonitorEvent(monitor, backendSide);
  }
}

void CHubDispatcherThread::OnMonitorEvent(void* monitor, bool backendSide) {
  const auto [event, value] = veltor::cplane::ReadMonitorEvent(monitor, 0);
  const int fd = static_cast<int>(value);
  std::set<int>& closed = backendSide ? backendClosed : frontendClosed;
  if (event == ZMQ_EVENT_ACCEPTED) {
    closed.erase(fd);
    if (backendSide) backendPending[fd] = Clock::now() + kBackendAuthWindow;
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    closed.insert(fd);
    if (backendSide) {
      EraseConnection(backendRoutes, fd, logPrefix, "Backend", [](const Route& r) { return r.fd; },
                      [this](const std::string& node) {
                        if (onNodeGone) onNodeGone(node);
                      });
      backendPending.erase(fd);
    } else {
      EraseConnection(frontendRoutes, fd, logPrefix, "Frontend", [](int routeFd) { return routeFd; },
                      [](const std::string&) {});
    }
  }
}

void CHubDispatcherThread::CloseUnauthenticated() {
  const Clock::time_point now = Clock::now();
  for (auto it = backendPending.begin(); it != backendPending.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // The socket's own thread closes the descriptor once it sees the connection end; shutdown only ends it.
    VELTLOG(ERROR) << logPrefix << "Closing a backend connection that did not speak under its node's certificate";
    shutdown(it->first, SHUT_RDWR);
    it = backendPending.erase(it);
  }
}

bool CHubDispatcherThread::SenderAdmitted(void* socket, const char* side, const VRP::Message& msg,
                                          const std::vector<std::string>& labels, const std::string& certNodeId,
                                          int sourceFd) {
  const bool frontSide = std::strcmp(side, "frontend") == 0;
  const std::string identity = labels.empty() ? "" : labels.front();
  // An identity names its node before any "#", on either side.
  const std::string named(veltor::cplane::NodeOfIdentity(identity));
  const std::set<int>& closed = frontSide ? frontendClosed : backendClosed;
  const auto admit = [&]() {
    if (!identity.empty() && !closed.contains(sourceFd)) {
      if (frontSide)
        frontendRoutes[identity] = sourceFd;
      else
        backendRoutes[named] = Route{identity, sourceFd};
    }
    if (!frontSide) backendPending.erase(sourceFd);
    return true;
  };
  if (serverCertFile.empty()) return admit();  // no certificates, nothing to bind identities to
  std::string refusal;
  if (named.empty() || named != certNodeId) {
    refusal = "identity '" + Shown(identity) + "' does not match certificate node-id '" + certNodeId + "'";
  } else if (msg.command() == VRP::Message_Command_DOMAIN_REQUEST && msg.domain_request().operation() == VRP::REGISTER &&
             msg.domain_request().node_id() != certNodeId) {
    refusal = "REGISTER of node id '" + msg.domain_request().node_id() + "' does not match certificate node-id '" +
              certNodeId + "'";
  }
  if (refusal.empty()) return admit();
  VELTLOG(ERROR) << logPrefix << "Refused " << side << " " << VRP::CommandName(msg.command()) << " from "
                 << VRP::LabelStackHex(labels) << ": " << refusal;
  if (!frontSide) {
    // The refused connection may hold an identity that is not its own: it goes once its answer is out. A
    // closed one has gone already, and its descriptor may soon be another file's.
    if (sourceFd >= 0 && !closed.contains(sourceFd)) {
      const Clock::time_point closeAt = Clock::now() + kRefusedGrace;
      auto [it, added] = backendPending.try_emplace(sourceFd, closeAt);
      it->second = added ? closeAt : std::max(it->second, closeAt);
    }
  }
  // Requests are answered, so the sender learns why; the answer goes back to the connection it came from.
  const bool isRequest = frontSide || msg.command() == VRP::Message_Command_DOMAIN_REQUEST;
  if (!identity.empty() && isRequest) {
    const std::vector<std::string> back = frontSide ? labels : std::vector{identity};
    VRP::SendWithLabel(socket, CPBufUtils::MkErrorResponse(msg, "refused: " + refusal), back);
  }
  return false;
}

void CHubDispatcherThread::OnFrontend(const Sockets& s, Clock::time_point arrival) {
  VELTLOG(DEBUG) << logPrefix << "Got activity on frontend socket ";
  Received r;
  if (!Receive(s.frontend, r)) return;
  VELTLOG(INFO) << logPrefix << "Frontend VRP " << VRP::CommandName(r.msg.command()) << " from "
                << ShownStack(r.labels);
  DrainMonitors(s);
  if (!SenderAdmitted(s.frontend, "frontend", r.msg, r.labels, r.certNodeId, r.fd)) return;
  if (r.msg.command() == VRP::Message_Command_DOMAIN_PING) {
    VRP::Message answer;
    CPBufUtils::MkOKResponse(answer, VRP::Message_Command_DOMAIN_PING, "ping success");
    VRP::SendWithLabel(s.frontend, answer, r.labels);
    return;
  }
  if (r.msg.command() == VRP::Message_Command_DOMAIN_REQUEST)
    r.msg.mutable_domain_request()->set_peer_address(r.peer);
  std::vector<std::string> forward = Reversed(r.labels);
  // A request that names no node goes to the sender's own node.
  if (forward.size() == 1) forward.insert(forward.begin(), std::string(veltor::cplane::NodeOfIdentity(forward.front())));
  const auto route = forward.size() < 2 ? backendRoutes.end() : backendRoutes.find(forward.front());
  if (route == backendRoutes.end()) {
    const std::string destination = forward.size() < 2 ? "" : Shown(forward.front());
    VELTLOG(ERROR) << logPrefix << "No registered node '" << destination << "' for " << VRP::CommandName(r.msg.command())
                   << " from " << ShownStack(r.labels);
    VRP::SendWithLabel(s.frontend, CPBufUtils::MkErrorResponse(r.msg, "node '" + destination + "' is not connected"),
                       r.labels);
    return;
  }
  if (const auto late = VRP::MsPastDeadline(r.msg, arrival)) {
    VELTLOG(WARN) << logPrefix << "Not routed: " << VRP::CommandName(r.msg.command()) << " for "
                  << Shown(forward.front()) << " from " << ShownStack(r.labels) << " came " << *late
                  << " ms after its caller's deadline";
    VRP::SendWithLabel(s.frontend, VRP::MkPastDeadlineReply(r.msg, "router0", *late), r.labels);
    return;
  }
  if (const auto deadline = VRP::DeadlineOf(r.msg, arrival)) VRP::PassOnDeadline(r.msg, *deadline, kHopMarginMs);
  forward.front() = route->second.identity;  // the node's own connection, under whatever suffix it opened
  VRP::SendWithLabel(s.backend, r.msg, forward);
}

VeltLogger::PRIORITY_T RouterLineLevel(const VRP::Message& msg) {
  const bool routine =
      (msg.command() == VRP::Message_Command_DOMAIN_REQUEST && msg.domain_request().operation() == VRP::HEARTBEAT) ||
      (msg.command() == VRP::Message_Command_DOMAIN_RESPONSE && msg.domain_response().operation() == VRP::HEARTBEAT &&
       !msg.domain_response().need_reconnect());
  return routine ? VeltLogger::DEBUG : VeltLogger::INFO;
}

void CHubDispatcherThread::OnBackend(const Sockets& s) {
  VELTLOG(DEBUG) << logPrefix << "Got activity on backend socket ";
  Received r;
  if (!Receive(s.backend, r)) return;
  const VeltLogger::PRIORITY_T level = RouterLineLevel(r.msg);
  *VeltLogger::StreamGuard(&(SURGELOG << level)) << logPrefix << "Backend VRP : " << VRP::CommandName(r.msg.command())
                                                 << " from " << ShownStack(r.labels) << " peer address " << r.peer;
  DrainMonitors(s);
  if (!SenderAdmitted(s.backend, "backend", r.msg, r.labels, r.certNodeId, r.fd)) return;
  // Answers for the front end go only to the connection that asked, while it is open; they come from the
  // node, whatever the suffix of the connection it answered on.
  const auto toFrontend = [&](std::vector<std::string> labels) {
    if (!labels.empty() && frontendRoutes.contains(labels.front())) {
      if (labels.size() > 1) labels.back() = std::string(veltor::cplane::NodeOfIdentity(labels.back()));
      VRP::SendWithLabel(s.frontend, r.msg, labels);
      return;
    }
    VELTLOG(WARN) << logPrefix << "Dropped " << VRP::CommandName(r.msg.command()) << " for "
                  << ShownStack(labels) << ": that connection is gone";
  };

  switch (r.msg.command()) {
    case VRP::Message_Command_DOMAIN_REQUEST: {
      r.msg.mutable_domain_request()->set_peer_address(r.peer);
      *VeltLogger::StreamGuard(&(SURGELOG << level))
          << logPrefix << "routing DOMAIN REQUEST " << VRP::DomainOperationName(r.msg.domain_request().operation())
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
      VELTLOG(INFO) << logPrefix << "router0 not yet checked in, sent RETRY message back " << ShownStack(back);
      return;
    }
    case VRP::Message_Command_DOMAIN_RESPONSE: {
      const int operation = r.msg.domain_response().operation();
      *VeltLogger::StreamGuard(&(SURGELOG << level))
          << logPrefix << "routing DOMAIN RESPONSE " << VRP::DomainOperationName(operation) << " request internally  ";
      if (operation == VRP::HEARTBEAT || operation == VRP::REGISTER) {
        VRP::SendWithLabel(s.backend, r.msg, Reversed(r.labels));
        checkedIn = true;
      } else {
        toFrontend(Reversed(r.labels));
      }
      return;
    }
    default: toFrontend(Reversed(r.labels)); return;
  }
}
