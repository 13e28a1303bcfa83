// A control-plane agent for tests: the node framework with a handler table whose HELLO requests say what
// to do, so tests can drive synchronous and asynchronous handlers, failures, overruns and post-reply
// actions through a real router.
//
//   cp_test_agent <config-file> <node-id> [backup-ha] [stop-in-order]
//
// With "stop-in-order" it ends in order on SIGTERM as the agents started with -demon do (the signal held in
// every thread, the framework's waits ending on it); otherwise SIGTERM ends it at once.
//
// The configuration file has the agents' keys: //Node/HeartbeatSecs, //Node/HeartbeatRetries,
// //Node/ConfigRoot, //Logging/Logdir, //Logging/Loglevel, //Domain/LocalReq, //Domain/LocalRep, and the
// framework's optional limits. The log goes to <Logdir>/<node id>/agent.log, the local request endpoint is
// LocalReq + "_" + node id, the executor's LocalRep + "_" + node id.
//
// HELLO_REQUEST's message:
//   ""                  HELLO_RESPONSE, node_id = this node, greeting "hello from " + node id
//   "sleep <ms>"        the same after sleeping
//   "hold <path>"       writes <path>.held, then answers once <path> exists (60 s at most)
//   "throw <text>"      throws std::runtime_error(text)
//   "odd"               throws an int
//   "actions <path>"    answers, then appends "first\n" and "second\n" to path as two post-reply actions
// SUBSYSTEM_INIT logs "[TESTAGENT] initialised".
// CONTEXT_CONFIG_REQUEST (a stand-in hub receiving configuration pushes) writes the payload to
// <Logdir>/<node id>/push-<n>.sqdb, logs "[TESTAGENT] config push <n> context=<name> bytes=<size>" and answers
// CONTEXT_CONFIG_RESPONSE, carrying <Logdir>/<node id>/archive.tgz as its configuration archive when that file
// exists (the configuration node's answer to a hub's download after a start).
// FILE_REQUEST serves chunks of <Logdir>/<node id>/files through the framework's sandboxed reader; the name
// "hang" is answered only after 7 seconds, longer than a downloader waits for a chunk.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/LogUtils.h"
#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/NodeFramework.h"
#include "cplane/SandboxFiles.h"

namespace {

VRP::Message Hello(const VRP::Message& request, const task_context_t& context) {
  const std::string what = request.hello_request().message();
  if (what.rfind("sleep ", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(what.substr(6))));
  if (what.rfind("hold ", 0) == 0) {
    const std::string path = what.substr(5);
    std::ofstream(path + ".held") << "held\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!MiscUtils::ValidFile(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (what.rfind("throw ", 0) == 0) throw std::runtime_error(what.substr(6));
  if (what == "odd") throw 42;
  if (what.rfind("actions ", 0) == 0) {
    const std::string path = what.substr(8);
    for (const char* word : {"first\n", "second\n"})
      context.postReplyActions.push_back([path, word]() { std::ofstream(path, std::ios::app) << word; });
  }
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  reply.mutable_hello_response()->set_node_id(context.nodeId);
  reply.mutable_hello_response()->set_greeting("hello from " + context.nodeId);
  return reply;
}

VRP::Message ConfigPush(const VRP::Message& request, const task_context_t& context) {
  static std::atomic<int> pushes{0};
  const int n = ++pushes;
  const VRP::ContextConfigRequest& req = request.context_config_request();
  const std::string dir = veltor::utils::config::GetString(context.configFile, "//Logging/Logdir") + "/" + context.nodeId;
  std::ofstream(dir + "/push-" + std::to_string(n) + ".sqdb", std::ios::binary) << req.config_payload();
  VELTLOG(INFO) << "[TESTAGENT] config push " << n << " context=" << req.context_name()
                << " bytes=" << req.config_payload().size();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  reply.mutable_context_config_response()->set_context_name(req.context_name());
  if (MiscUtils::ValidFile(dir + "/archive.tgz"))
    reply.mutable_context_config_response()->set_config_archive(MiscUtils::File2String((dir + "/archive.tgz").c_str()));
  return reply;
}

VRP::Message ServeFile(const VRP::Message& request, const task_context_t& context) {
  const VRP::FileRequest& req = request.file_request();
  if (req.file_name() == "hang") std::this_thread::sleep_for(std::chrono::seconds(7));
  const std::string dir =
      veltor::utils::config::GetString(context.configFile, "//Logging/Logdir") + "/" + context.nodeId + "/files";
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_FILE_RESPONSE);
  veltor::cplane::ReadSandboxedChunk(dir, req.file_name(), req.offset(), false, *reply.mutable_file_response());
  return reply;
}

void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_FILE_REQUEST] = ServeFile;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ConfigPush;
  table[VRP::Message_Command_HELLO_REQUEST] = Hello;
  table[VRP::Message_Command_SUBSYSTEM_INIT] = [](const VRP::Message&, const task_context_t& context) {
    VELTLOG(INFO) << "[TESTAGENT] initialised " << context.nodeId;
    return VRP::Message();
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool backup = false, inOrder = false, known = argc >= 3 && argc <= 5;
  for (int i = 3; known && i < argc; ++i) {
    const std::string word = argv[i];
    backup = backup || word == "backup-ha";
    inOrder = inOrder || word == "stop-in-order";
    known = word == "backup-ha" || word == "stop-in-order";
  }
  if (!known) {
    std::cerr << "usage: cp_test_agent <config-file> <node-id> [backup-ha] [stop-in-order]\n";
    return 255;
  }
  namespace config = veltor::utils::config;
  const std::string cfg = argv[1];
  const std::string nodeId = argv[2];
  try {
    if (inOrder) veltor::utils::proc::WatchStopSignal();
    const std::string logDir = config::GetString(cfg, "//Logging/Logdir") + "/" + nodeId;
    MiscUtils::EnsureDirExists_P(logDir);
    InitSurgeLogger((logDir + "/agent.log").c_str(),
                    CLogUtils::MakeLogLevel(config::GetString(cfg, "//Logging/Loglevel", "DBG").c_str()));
    const std::string configRoot = config::GetString(cfg, "//Node/ConfigRoot");
    NodeFrameworkOptions o;
    o.nodeId = nodeId;
    o.nodeType = VRP::PROBE;
    o.configFile = cfg;
    o.requestEndpoint = config::GetString(cfg, "//Domain/LocalReq") + "_" + nodeId;
    o.executorEndpoint = config::GetString(cfg, "//Domain/LocalRep") + "_" + nodeId;
    o.heartbeatSecs = config::GetInt(cfg, "//Node/HeartbeatSecs");
    o.heartbeatRetries = config::GetInt(cfg, "//Node/HeartbeatRetries");
    const std::string domainName = veltor::utils::proc::Basename(configRoot);
    o.domainCertFile = configRoot + "/" + domainName + ".cert";
    o.nodeCertFile = configRoot + "/" + nodeId + ".cert";
    veltor::cplane::DomainEndpoints endpoints;
    if (!veltor::cplane::ReadDomainEndpoints(o.domainCertFile, endpoints))
      throw std::runtime_error("cannot load domain certificate " + o.domainCertFile);
    o.frontendEndpoint = backup ? endpoints.frontendBackup : endpoints.frontend;
    o.backendEndpoint = backup ? endpoints.backendBackup : endpoints.backend;
    o.haConfigured = endpoints.HaConfigured();
    o.installHandlers = InstallHandlers;
    ReadFrameworkLimits(cfg, o);
    EnsureIpcDirectory(o.requestEndpoint);
    EnsureIpcDirectory(o.executorEndpoint);
    VELTLOG(INFO) << "[TESTAGENT] starting " << nodeId << (backup ? " backup-ha" : "");
    if (RunNodeFramework(o) == NodeFrameworkEnd::kFailed) return 1;
    VELTLOG(INFO) << "[TESTAGENT] framework ended " << nodeId;
  } catch (const std::exception& e) {
    std::cerr << "cp_test_agent: " << e.what() << "\n";
    return 255;
  }
  return 0;
}
