#include "cplane/NodeFramework.h"

#include <zmq.h>

#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/DomainSockets.h"
#include "cplane/NodeStartup.h"
#include "cplane/ReqDispatcherThread.h"
#include "cplane/RespDispatcherThread.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

void ReadFrameworkLimits(const std::string& configFile, NodeFrameworkOptions& options) {
  namespace config = veltor::utils::config;
  options.handlerTimeoutSecs = config::GetInt(configFile, "//Node/HandlerTimeoutSecs", 60);
  options.execLimits.maxPendingAsync =
      static_cast<size_t>(std::max(1, config::GetInt(configFile, "//Node/AsyncMaxPending", 32)));
  options.execLimits.asyncResultSecs = config::GetInt(configFile, "//Node/AsyncResultSecs", 600);
  veltor::cplane::ReadMessageLimit(configFile);
}

bool EnsureIpcDirectory(const std::string& endpoint) {
  constexpr std::string_view kIpc = "ipc://";
  if (endpoint.compare(0, kIpc.size(), kIpc) != 0) return true;
  return MiscUtils::EnsureDirExists_P(MiscUtils::Dirname(endpoint.substr(kIpc.size())));
}

bool SendLocalMessage(const std::string& endpoint, const VRP::Message& msg) {
  VRP::CZmqContext context;
  VRP::CZmqSocket socket(context.get(), ZMQ_REQ);
  // Long enough for a listening thread to take the message, short enough for one that never will.
  socket.SetOption(ZMQ_LINGER, 2000);
  socket.SetOption(ZMQ_SNDTIMEO, 2000);
  if (zmq_connect(socket.get(), endpoint.c_str()) != 0) {
    VELTLOG(ERROR) << "Send failed zmq_bind e=" << zmq_strerror(errno);
    return false;
  }
  try {
    VRP::Send(socket.get(), msg);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Send failed to " << endpoint << ": " << e.what();
    return false;
  }
  return true;
}

bool RunNodeFramework(const NodeFrameworkOptions& o) {
  namespace proc = veltor::utils::proc;
  // A SIGTERM during the start-up (the domain test, the migrations) starts nothing.
  if (proc::StopRequested()) {
    VELTLOG(INFO) << "SIGTERM received before the node framework started: the agent ends";
    return true;
  }
  auto stopRequester = std::make_shared<std::atomic<bool>>(false);
  auto stopRequested = std::make_shared<std::atomic<bool>>(false);
  CReqDispatcherThread requesterBody(o.nodeId, o.requestEndpoint, o.frontendEndpoint, o.nodeCertFile,
                                     o.domainCertFile);
  requesterBody.SetStopFlag(stopRequester);
  std::thread requester(std::move(requesterBody));
  CRespDispatcherThread responderBody(o.nodeId, o.nodeType, o.executorEndpoint, o.backendEndpoint, o.heartbeatSecs,
                                      o.heartbeatRetries, o.nodeCertFile, o.domainCertFile, o.haConfigured,
                                      o.handlerTimeoutSecs);
  responderBody.SetStopRequestFlag(stopRequested);
  responderBody.SetStopSignal(proc::StopSignalFd());
  std::thread responder(std::move(responderBody));
  std::thread executor(CCmdExecThread(o.configFile, o.nodeId, o.executorEndpoint, o.installHandlers, o.execLimits));
  // The requester binds again until its endpoint is free, so a taken one delays its serving, not the start.
  NodeServes();

  responder.join();
  VELTLOG(INFO) << "HA-SWITCH : Responder thread quit (step 1/3) ";
  VELTLOG(INFO) << "HA-SWITCH : Triggering HA  reconnection  ";
  VRP::Message exitMsg;
  exitMsg.set_command(VRP::Message_Command_SUBSYSTEM_EXIT);
  SendLocalMessage(o.executorEndpoint, exitMsg);
  executor.join();
  VELTLOG(INFO) << "HA-SWITCH : Executor thread quit (step 2/3) ";
  stopRequester->store(true);
  SendLocalMessage(o.requestEndpoint, exitMsg);
  requester.join();
  VELTLOG(INFO) << "HA-SWITCH : Requestor thread quit (step 3/3) ";
  return stopRequested->load() || proc::StopRequested();
}
