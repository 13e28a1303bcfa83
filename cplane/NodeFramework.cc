#include "cplane/NodeFramework.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/DomainSockets.h"
#include "cplane/NodeStartup.h"
#include "cplane/ReqDispatcherThread.h"
#include "cplane/RespDispatcherThread.h"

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

NodeFrameworkEnd RunNodeFramework(const NodeFrameworkOptions& o) {
  namespace proc = veltor::utils::proc;
  // A SIGTERM during the start-up (the domain test, the migrations) starts nothing.
  if (proc::StopRequested()) {
    VELTLOG(INFO) << "SIGTERM received before the node framework started: the agent ends";
    return NodeFrameworkEnd::kStopped;
  }
  // The executor and the requester are told to end through descriptors of their own, not through their
  // endpoints: those are paths, and a tear-down that removed the node's files first left a SUBSYSTEM_EXIT sent
  // there with nobody to take it, the agent kept from its end until it was killed.
  veltor::platform::CStopSignal stopExecutor("the executor's stop signal");
  veltor::platform::CStopSignal stopRequester("the requester's stop signal");
  auto stopRequested = std::make_shared<std::atomic<bool>>(false);
  CReqDispatcherThread requesterBody(o.nodeId, o.requestEndpoint, o.frontendEndpoint, o.nodeCertFile,
                                     o.domainCertFile);
  requesterBody.SetStopSignal(stopRequester.fd());
  std::thread requester(std::move(requesterBody));
  // The executor is bound before the responder registers the node: registered beside an executor whose bind
  // failed, the node took requests that waited for nobody until their time-out, a stop among them.
  std::promise<std::string> bound;
  CCmdExecThread executorBody(o.configFile, o.nodeId, o.executorEndpoint, o.installHandlers, o.execLimits);
  executorBody.SetStopSignal(stopExecutor.fd());
  executorBody.SetBindReport([&bound](const std::string& error) { bound.set_value(error); });
  std::future<std::string> bindResult = bound.get_future();
  std::thread executor(std::move(executorBody));
  std::string bindError;
  try {
    bindError = bindResult.get();
  } catch (const std::future_error&) {
    bindError = "the executor ended before its bind";
  }
  if (!bindError.empty()) {
    VELTLOG(ERROR) << "The executor could not bind " << o.executorEndpoint << " (" << bindError << "): " << o.nodeId
                   << " cannot serve, the agent ends";
    std::fprintf(stderr, "%s: the executor could not bind %s: %s\n", program_invocation_short_name,
                 o.executorEndpoint.c_str(), bindError.c_str());
    executor.join();
    stopRequester.Raise();
    requester.join();
    return NodeFrameworkEnd::kFailed;
  }
  CRespDispatcherThread responderBody(o.nodeId, o.nodeType, o.executorEndpoint, o.backendEndpoint, o.heartbeatSecs,
                                      o.heartbeatRetries, o.nodeCertFile, o.domainCertFile, o.haConfigured,
                                      o.handlerTimeoutSecs);
  responderBody.SetStopRequestFlag(stopRequested);
  responderBody.SetStopSignal(proc::StopSignalFd());
  std::thread responder(std::move(responderBody));
  // The requester binds again until its endpoint is free, so a taken one delays its serving, not the start.
  NodeServes();

  responder.join();
  VELTLOG(INFO) << "HA-SWITCH : Responder thread quit (step 1/3) ";
  VELTLOG(INFO) << "HA-SWITCH : Triggering HA  reconnection  ";
  stopExecutor.Raise();
  executor.join();
  VELTLOG(INFO) << "HA-SWITCH : Executor thread quit (step 2/3) ";
  stopRequester.Raise();
  requester.join();
  VELTLOG(INFO) << "HA-SWITCH : Requestor thread quit (step 3/3) ";
  return stopRequested->load() || proc::StopRequested() ? NodeFrameworkEnd::kStopped : NodeFrameworkEnd::kSwitch;
}
