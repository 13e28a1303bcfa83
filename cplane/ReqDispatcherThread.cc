#include "cplane/ReqDispatcherThread.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>
#include <stdexcept>
#include <thread>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr int kExternalLingerMs = 2;
constexpr int kInternalLingerMs = 100;
constexpr int kMaxRestartPauseSecs = 30;

constexpr const char* kGivenUp = "Given up";

}  // namespace

namespace veltor::cplane {

// The local callers' connections as the local socket's monitor reports them, read in the order they came: a
// descriptor closed and then reused by a new connection counts as open again. A connection's accept is
// reported before any of its messages can be read, so every close reported after a request was read and the
// events then queued were taken in is the close of that request's connection, even when a new connection
// (the caller's next one) has taken its descriptor since.
class CCallerConnections {
 public:
  CCallerConnections(void* context, void* local) {
    const std::string endpoint = "inproc://ctlreq-callers-" + std::to_string(reinterpret_cast<uintptr_t>(local));
    if (zmq_socket_monitor(local, endpoint.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) return;
    VRP::CZmqSocket pair(context, ZMQ_PAIR);
    pair.SetOption(ZMQ_LINGER, 0);
    if (zmq_connect(pair.get(), endpoint.c_str()) == 0) monitor = std::move(pair);
  }

  // Null when the monitor could not be set up: requests are then never given up.
  void* Monitor() const { return monitor.get(); }

  // Takes in every event queued; whether one of them was the close of the connection on `fd`.
  bool Drain(int fd = -1) {
    bool closedNow = false;
    if (monitor.get() == nullptr) return false;
    zmq_pollitem_t item = {monitor.get(), 0, ZMQ_POLLIN, 0};
    while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) {
      const int gone = ReadEvent();
      if (fd >= 0 && gone == fd) closedNow = true;
    }
    return closedNow;
  }

  bool Closed(int fd) const { return fd >= 0 && closed.count(fd) > 0; }

 private:
  // The descriptor of a close, else -1.
  int ReadEvent() {
    const auto [event, value] = ReadMonitorEvent(monitor.get(), ZMQ_DONTWAIT);
    const int fd = static_cast<int>(value);
    if (event == ZMQ_EVENT_ACCEPTED) closed.erase(fd);
    if (event != ZMQ_EVENT_DISCONNECTED) return -1;
    closed.insert(fd);
    return fd;
  }

  VRP::CZmqSocket monitor;
  std::set<int> closed;
};

}  // namespace veltor::cplane

CReqDispatcherThread::CReqDispatcherThread(const std::string& nodeIdIn, const std::string& internal,
                                           const std::string& frontend, const std::string& nodeCert,
                                           const std::string& domainCert)
    : nodeId(nodeIdIn),
      internalEndpoint(internal),
      frontendEndpoint(frontend),
      logPrefix("[CTLREQ][" + nodeIdIn + "] "),
      nodeCertFile(nodeCert),
      domainCertFile(domainCert) {}

CReqDispatcherThread::~CReqDispatcherThread() = default;

bool CReqDispatcherThread::Stopping() const { return stopFlag && stopFlag->load(); }

void CReqDispatcherThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << logPrefix << "Thread entering loop at time " << startTime.to_s();
  exitRequested = false;
  int pauseSecs = 1;
  while (true) {
    {
      VRP::CZmqContext context;
      Serve(context.get());
    }
    if (exitRequested || Stopping()) break;
    VELTLOG(ERROR) << logPrefix << "Requester sockets closed after a failure, restarting in " << pauseSecs
                   << " s";
    for (int i = 0; i < pauseSecs * 10 && !Stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Stopping()) break;
    pauseSecs = std::min(pauseSecs * 2, kMaxRestartPauseSecs);
  }
  VELTLOG(INFO) << logPrefix << "Thread exiting on user request";
}

VRP::CZmqSocket CReqDispatcherThread::ConnectExternalSocket(void* context) {
  // A DEALER that frames like a REQ socket (an empty delimiter first), so that the router sees the same
  // frames, but that can tell whose reply arrives. Each connection has an identity of its own, so the one
  // that replaces a connection given up never waits for the router to see the old one go.
  VRP::CZmqSocket socket(context, ZMQ_DEALER);
  socket.SetOption(ZMQ_LINGER, kExternalLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  const std::string identity = veltor::cplane::ConnectionIdentity(nodeId);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
  if (!nodeCertFile.empty() &&
      !veltor::cplane::SecureClientSocket(socket.get(), nodeCertFile, domainCertFile, logPrefix, logPrefix, frontendEndpoint))
    return VRP::CZmqSocket();
  if (zmq_connect(socket.get(), frontendEndpoint.c_str()) != 0) {
    const int err = errno;
    VELTLOG(ERROR) << logPrefix << "EXTERNAL REQ failed zmq_connect at " << frontendEndpoint
                   << " e=" << CPrintErrno(err).text() << " ze=" << zmq_strerror(err);
    return VRP::CZmqSocket();
  }
  VELTLOG(INFO) << logPrefix << "EXTERNAL REQ  socket connected at " << frontendEndpoint;
  return socket;
}

VRP::CZmqSocket CReqDispatcherThread::BindInternalSocket(void* context) {
  VRP::CZmqSocket socket(context, ZMQ_REP);
  socket.SetOption(ZMQ_LINGER, kInternalLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  if (zmq_bind(socket.get(), internalEndpoint.c_str()) != 0) {
    const int err = errno;
    const std::string text = CPrintErrno(err).text();
    VELTLOG(ERROR) << logPrefix << "INTERNAL REP zmq_bind fail e=" << text << " sock= " << internalEndpoint
                   << " e=" << text << " ze=" << zmq_strerror(err);
    return VRP::CZmqSocket();
  }
  VELTLOG(INFO) << logPrefix << "INTERNAL REP bind success  at " << internalEndpoint;
  return socket;
}

void CReqDispatcherThread::Forward(void* external, const VRP::Message& request, VRP::Message& reply,
                                   veltor::cplane::CCallerConnections& callers, int callerFd) {
  const std::string& destination = request.destination_node();
  // What is queued now answers requests already given up.
  std::vector<std::string> labels;
  zmq_pollitem_t item = {external, 0, ZMQ_POLLIN, 0};
  while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) {
    labels.clear();
    VRP::Message stale;
    try {
      VRP::RecvWithLabel(external, stale, labels);
    } catch (const std::exception& e) {
      if (std::strncmp(e.what(), "VRP/recvlabels/parse", 20) != 0) throw;
    }
    VELTLOG(WARN) << logPrefix << "Dropped a late reply from " << VRP::LabelStack(labels);
  }
  VRP::THROWERR(zmq_send(external, nullptr, 0, ZMQ_SNDMORE), "CTLREQ/forward/delimiter");
  VRP::SendWithLabel(external, request, {destination});
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(kReplySecs);
  zmq_pollitem_t items[2] = {item, {callers.Monitor(), 0, ZMQ_POLLIN, 0}};
  const int watched = callers.Monitor() != nullptr && callerFd >= 0 ? 2 : 1;
  while (true) {
    const long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (leftMs <= 0) throw std::runtime_error("Timeout");
    const int rc = zmq_poll(items, watched, leftMs);
    if (VRP::RetryInterrupted(rc, "[CTLREQ] forward poll")) continue;
    VRP::THROWERR(rc, "CTLREQ/forward/poll");
    if (watched == 2 && (items[1].revents & ZMQ_POLLIN) != 0 && callers.Drain(callerFd))
      throw std::runtime_error(kGivenUp);
    if ((items[0].revents & ZMQ_POLLIN) == 0) continue;
    labels.clear();
    reply.Clear();
    VRP::RecvWithLabel(external, reply, labels);
    // The answer names the node it comes from; a request that named none went to this node itself.
    if (!labels.empty() && labels.back() == (destination.empty() ? nodeId : destination)) return;
    VELTLOG(WARN) << logPrefix << "Dropped a late reply from " << VRP::LabelStack(labels) << " while waiting for "
                  << destination;
  }
}

void CReqDispatcherThread::Serve(void* context) {
  VRP::CZmqSocket external = ConnectExternalSocket(context);
  if (external.get() == nullptr) return;
  VRP::CZmqSocket internal = BindInternalSocket(context);
  if (internal.get() == nullptr) return;
  veltor::cplane::CCallerConnections callers(context, internal.get());
  if (callers.Monitor() == nullptr)
    VELTLOG(WARN) << logPrefix << "No monitor of the local callers' connections: a request given up by its caller "
                  << "keeps the next one waiting for its answer";

  while (!exitRequested) {
    VRP::Message request;
    VRP::Message reply;
    int callerFd = -1;
    try {
      std::vector<std::string> labels;
      std::string peer, unused;
      VRP::RecvWithLabelPeerAndProperty(internal.get(), request, labels, peer, nullptr, unused, callerFd);
    } catch (const std::exception& e) {
      if (std::strncmp(e.what(), "VRP/recvlabels/parse", 20) != 0) {
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << e.what();
        return;
      }
      // The local caller is answered, so neither it nor the REP socket is left waiting.
      VRP::Send(internal.get(), CPBufUtils::MkErrorResponse(request, "malformed request"));
      continue;
    }
    if (request.command() == VRP::Message_Command_SUBSYSTEM_EXIT) {
      VELTLOG(INFO) << logPrefix << "Rcv " << VRP::CommandName(request.command());
      VELTLOG(INFO) << logPrefix << "Exiting subsystem thread due to command ";
      exitRequested = true;
      break;
    }
    try {
      // A caller gone before its request was read (Ctrl-C at once) is not forwarded at all.
      callers.Drain();
      if (callers.Closed(callerFd)) throw std::runtime_error(kGivenUp);
      Forward(external.get(), request, reply, callers, callerFd);
      VRP::Send(internal.get(), reply);
    } catch (const std::exception& e) {
      const bool givenUp = std::strcmp(e.what(), kGivenUp) == 0;
      const bool timeout = givenUp || std::strcmp(e.what(), "Timeout") == 0;
      if (givenUp)
        VELTLOG(INFO) << logPrefix << "Request " << VRP::CommandName(request.command()) << " for "
                      << request.destination_node() << " given up by its caller (connection closed): not waiting "
                      << "for its answer, reconnecting";
      else if (timeout)
        VELTLOG(WARN) << logPrefix << "Timeout waiting for response from domain : closing socket and reconnecting ";
      else
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << e.what();
      reply.Clear();
      // To a caller gone, the REP socket drops it; it only readies the socket for the next request.
      CPBufUtils::MkErrorResponse(reply, request,
                                  givenUp ? "request given up by its caller"
                                          : timeout ? "timeout waiting for domain response" : "domain request failed");
      try {
        VRP::Send(internal.get(), reply);
      } catch (const std::exception& sendError) {
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << sendError.what();
        return;
      }
      if (!timeout) return;
      // A fresh connection (with the certificates read again) for the next request.
      external.Close();
      external = ConnectExternalSocket(context);
      if (external.get() == nullptr) return;
    }
  }
}
