/*
 * Sends one ping over a short-lived REQ socket and turns the outcome into 1 or 0. The options,
 * identity and CURVE keys are set before the connect, since they apply to connections made
 * afterwards. A successful connect proves little, as libzmq connects in the background; only a
 * received answer counts as success.
 */
#include "cplane/DomainPing.h"

#include <zmq.h>

#include <cstring>

#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

int PingDomainRouter(const std::string& nodeId, const std::string& endpoint, const std::string& domainCertFile,
                     const std::string& nodeCertFile) {
  // Declared before the socket, so it is destroyed after it.
  VRP::CZmqContext context;
  VRP::CZmqSocket socket(context.get(), ZMQ_REQ);
  // Two milliseconds, so a ping that could not be delivered hardly delays the return.
  socket.SetOption(ZMQ_LINGER, 2);
  veltor::cplane::ApplyMessageLimit(socket.get());
  const std::string identity = veltor::cplane::ConnectionIdentity(nodeId);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
  // When CURVE was asked for but cannot be set up, the ping is given up and not sent in the clear.
  if (!nodeCertFile.empty() &&
      !veltor::cplane::SecureClientSocket(socket.get(), nodeCertFile, domainCertFile, "", "[DOMTESTING]-" + nodeId, endpoint))
    return 0;
  if (zmq_connect(socket.get(), endpoint.c_str()) != 0) {
    // Saved at once, because the logging calls may change errno.
    const int err = errno;
    VELTLOG(ERROR) << "[DOMTESTING]" << nodeId << "EXTERNAL REQ failed zmq_connect at " << endpoint
                   << " e=" << CPrintErrno(err).text() << " ze=" << zmq_strerror(err);
    return 0;
  }
  VELTLOG(INFO) << "[DOMTESTING]" << nodeId << "EXTERNAL REQ  socket connected at " << endpoint;
  VRP::Message ping;
  ping.set_command(VRP::Message_Command_DOMAIN_PING);
  ping.set_destination_node("router0");
  VRP::Send(socket.get(), ping);
  try {
    VRP::Message answer;
    // The answer, or the agent's stop (SIGTERM), whichever comes first.
    VRP::RecvWithTimeout(socket.get(), answer, 10, veltor::utils::proc::StopSignalFd());
  } catch (const std::exception& e) {
    if (std::strcmp(e.what(), VRP::kStopped) == 0)
      VELTLOG(WARN) << "[DOMTESTING]" << nodeId << "SIGTERM before router0 answered on : " << endpoint;
    else
      VELTLOG(ERROR) << "[DOMTESTING]" << nodeId << "Failed to exchange DOMAIN-PING-REQUEST with router0 on : "
                     << endpoint;
    return 0;
  }
  VELTLOG(INFO) << "[DOMTESTING]" << nodeId << "SUCCESS DOMAIN-PING-REQUEST with router0 on : " << endpoint;
  return 1;
}
