// A stand-in for a domain's hub agent in the shells' tests: the node framework registered as a HUB node whose
// HELLO answer the test steers, for the shells' clock check.
//
//   cli_test_hub <config-file> <node-id>
//
// The configuration file has the agents' keys (//Node/HeartbeatSecs, //Node/HeartbeatRetries,
// //Node/ConfigRoot, //Logging/Logdir, //Domain/LocalReq, //Domain/LocalRep). The log is
// <Logdir>/<node id>/testhub.log; every HELLO logs "[TESTHUB] hello <station id>". The file
// <Logdir>/<node id>/hello.ctl, read at every HELLO, holds "<clock offset in seconds> <delay in ms>
// <local_time_secs given: 1 or 0>" (missing: "0 0 1").

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "cplane/CurveCerts.h"
#include "cplane/NodeFramework.h"

namespace {

VRP::Message Hello(const VRP::Message& request, const task_context_t& context) {
  const std::string dir = veltor::utils::config::GetString(context.configFile, "//Logging/Logdir") + "/" + context.nodeId;
  long offset = 0, delayMs = 0, withSeconds = 1;
  std::ifstream(dir + "/hello.ctl") >> offset >> delayMs >> withSeconds;
  VELTLOG(INFO) << "[TESTHUB] hello " << request.hello_request().station_id();
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  VRP::HelloResponse* hello = reply.mutable_hello_response();
  hello->set_node_id(context.nodeId);
  hello->set_greeting("hello from " + context.nodeId);
  const long now = CVeltTime::now_tv_sec() + offset;
  if (withSeconds) hello->set_local_time_secs(now);
  hello->set_local_time(CVeltTime(static_cast<uint32_t>(now), 0).to_s_vshort());
  hello->set_is_primary(true);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cli_test_hub <config-file> <node-id>\n";
    return 255;
  }
  namespace config = veltor::utils::config;
  const std::string cfg = argv[1];
  const std::string nodeId = argv[2];
  try {
    const std::string logDir = config::GetString(cfg, "//Logging/Logdir") + "/" + nodeId;
    MiscUtils::EnsureDirExists_P(logDir);
    InitSurgeLogger((logDir + "/testhub.log").c_str(), CLogUtils::MakeLogLevel("INFO"));
    const std::string configRoot = config::GetString(cfg, "//Node/ConfigRoot");
    NodeFrameworkOptions o;
    o.nodeId = nodeId;
    o.nodeType = VRP::HUB;
    o.configFile = cfg;
    o.requestEndpoint = config::GetString(cfg, "//Domain/LocalReq") + "_" + nodeId;
    o.executorEndpoint = config::GetString(cfg, "//Domain/LocalRep") + "_" + nodeId;
    o.heartbeatSecs = config::GetInt(cfg, "//Node/HeartbeatSecs");
    o.heartbeatRetries = config::GetInt(cfg, "//Node/HeartbeatRetries");
    o.domainCertFile = configRoot + "/" + veltor::utils::proc::Basename(configRoot) + ".cert";
    o.nodeCertFile = configRoot + "/" + nodeId + ".cert";
    veltor::cplane::DomainEndpoints endpoints;
    if (!veltor::cplane::ReadDomainEndpoints(o.domainCertFile, endpoints))
      throw std::runtime_error("cannot load domain certificate " + o.domainCertFile);
    o.frontendEndpoint = endpoints.frontend;
    o.backendEndpoint = endpoints.backend;
    o.installHandlers = [](DomainHandlerTable& table) { table[VRP::Message_Command_HELLO_REQUEST] = Hello; };
    ReadFrameworkLimits(cfg, o);
    EnsureIpcDirectory(o.requestEndpoint);
    EnsureIpcDirectory(o.executorEndpoint);
    RunNodeFramework(o);
  } catch (const std::exception& e) {
    std::cerr << "cli_test_hub: " << e.what() << "\n";
    return 255;
  }
  return 0;
}
