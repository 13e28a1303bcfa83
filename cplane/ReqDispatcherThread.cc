#include "cplane/ReqDispatcherThread.h"

#include <zmq.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr int kExternalLingerMs = 2;
constexpr int kInternalLingerMs = 100;
constexpr int kMaxRestartPauseSecs = 30;

}  // namespace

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
  VRP::CZmqSocket socket(context, ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, kExternalLingerMs);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, nodeId.data(), nodeId.size());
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

void CReqDispatcherThread::Serve(void* context) {
  VRP::CZmqSocket external = ConnectExternalSocket(context);
  if (external.get() == nullptr) return;
  VRP::CZmqSocket internal = BindInternalSocket(context);
  if (internal.get() == nullptr) return;

  while (!exitRequested) {
    VRP::Message request;
    VRP::Message reply;
    try {
      VRP::Recv(internal.get(), request);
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
      VRP::SendWithLabel(external.get(), request, {request.destination_node()});
      VRP::RecvWithTimeout(external.get(), reply, kReplySecs);
      VRP::Send(internal.get(), reply);
    } catch (const std::exception& e) {
      const bool timeout = std::strcmp(e.what(), "Timeout") == 0;
      if (timeout)
        VELTLOG(WARN) << logPrefix << "Timeout waiting for response from domain : closing socket and reconnecting ";
      else
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << e.what();
      reply.Clear();
      CPBufUtils::MkErrorResponse(reply, request,
                                  timeout ? "timeout waiting for domain response" : "domain request failed");
      try {
        VRP::Send(internal.get(), reply);
      } catch (const std::exception& sendError) {
        VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << sendError.what();
        return;
      }
      if (!timeout) return;
      // A REQ socket whose reply never came refuses the next request: start a fresh connection.
      external.Close();
      external = ConnectExternalSocket(context);
      if (external.get() == nullptr) return;
    }
  }
}
