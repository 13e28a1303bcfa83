/*
 * Runs the geo agent from command line to exit. Settings come from the configuration file and the
 * domain certificate, and the node's own certificate must name the same node before the process is
 * started with its pid file and log. The node framework then serves requests on the main thread,
 * while a second thread learns the geo server's endpoint through the agent's requester and gets
 * the server running. Errors in the settings or certificates go to stderr and exit with 255; a
 * server that cannot be started is only logged.
 */
#include "cplane/geo/GeoMain.h"

#include <czmq.h>
#include <re2/re2.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/NodeFramework.h"
#include "cplane/NodeStartup.h"
#include "cplane/geo/GeoHandlers.h"
#include "cplane/geo/GeoServer.h"

std::string GFLAGS_geo_id;

namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr int kMajor = 8, kMinor = 0, kBuild = 3027;

// Holds the settings as read at first; GeoMain then adds the node's suffix to the two local
// endpoints and turns logFile from a bare name into a full path.
struct Sopt {
  std::string user, logDir, logFile, logLevel, pidFile, domainRoot;
  int logRotateCount = 3;
  std::string frontendEndpoint, backendEndpoint, executorEndpoint, requestEndpoint;
  int heartbeatSecs = 0, heartbeatRetries = 0;
  std::string nodeCertFile, domainCertFile;
  bool haConfigured = false;
};

void print_usage() {
  std::printf("Usage : veltor_cp_geo  [ --version ] [-demon | -nodemon ]  cplane-config-file GEO-id\n\n");
  std::fflush(stdout);
}

// Fills opt or throws; GeoMain turns the exception into a message and exit status 255.
void ReadConfiguration(const std::string& configFile, const std::string& nodeId, Sopt& opt) {
  opt.user = config::GetString(configFile, "//Node/User", "veltor.veltor");
  opt.logDir = config::GetString(configFile, "//Logging/Logdir");
  opt.logFile = config::GetString(configFile, "//Logging/Logfile");
  opt.logLevel = config::GetString(configFile, "//Logging/Loglevel");
  opt.domainRoot = config::GetString(configFile, "//Node/DomainRoot");
  opt.logRotateCount = config::GetInt(configFile, "//Logging/LogRotateCount", 3);
  opt.executorEndpoint = RequiredNodeSetting(configFile, "//Domain/LocalRep");
  opt.requestEndpoint = RequiredNodeSetting(configFile, "//Domain/LocalReq");
  opt.heartbeatSecs = config::GetInt(configFile, "//Node/HeartbeatSecs");
  opt.heartbeatRetries = config::GetInt(configFile, "//Node/HeartbeatRetries");
  const std::string configRoot = config::GetString(configFile, "//Node/ConfigRoot");
  std::string domainName;
  // The domain's name is the last part of ConfigRoot, and the certificate is named after it:
  // "/etc/conf/dom1" gives "/etc/conf/dom1/dom1.cert". That part must consist of letters, digits
  // and underscores, with no slash after it.
  RE2::PartialMatch(configRoot, "/(\\w+)$", &domainName);
  opt.domainCertFile = proc::MkPath({configRoot, domainName + ".cert"});
  veltor::cplane::DomainEndpoints endpoints;
  if (!veltor::cplane::ReadDomainEndpoints(opt.domainCertFile, endpoints))
    throw std::runtime_error("Unable to load domain certificate file " + opt.domainCertFile);
  if (endpoints.frontend.empty() || endpoints.backend.empty())
    throw std::runtime_error("Domain certificate " + opt.domainCertFile + " names no domain-frontend or domain-backend");
  opt.frontendEndpoint = endpoints.frontend;
  opt.backendEndpoint = endpoints.backend;
  opt.haConfigured = endpoints.HaConfigured();
  opt.nodeCertFile = proc::MkPath({configRoot, nodeId + ".cert"});
  if (!MiscUtils::ValidFile(opt.nodeCertFile))
    throw std::invalid_argument("Unable to find geo certificate file" + opt.nodeCertFile);
}

}  // namespace

int GeoMain(int argc, char** argv) {
  // CZMQ would otherwise catch SIGINT and SIGTERM for itself. A SIGCHLD ignored by whoever started the agent
  // is inherited, and would make every wait for a child's status (unzip, the server's start) fail.
  zsys_handler_set(nullptr);
  signal(SIGCHLD, SIG_DFL);

  const NodeProgram program{"veltor_cp_geo", "GEO", kMajor, kMinor, kBuild, print_usage, false};
  // The geo agent takes no "backup-ha".
  if (argc == 5) {
    // For example, "veltor_cp_geo -nodemon file geo0 backup-ha" has an argc of 5 and ends here.
    print_usage();
    return 255;
  }
  NodeCommandLine line;
  // A negative status means carry on; zero or more is the exit status.
  if (const int status = ParseNodeCommandLine(program, argc, argv, line); status >= 0) return status;
  const std::string& nodeId = line.nodeId;
  GFLAGS_geo_id = nodeId;

  Sopt opt;
  try {
    ReadConfiguration(line.configFile, nodeId, opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltor_cp_geo: %s\n", e.what());
    return 255;
  }
  std::string certNodeId;
  if (!veltor::cplane::ReadCertMeta(opt.nodeCertFile, "node-id", certNodeId)) {
    std::fprintf(stderr, "Invalid geo certificate in %s\n", opt.nodeCertFile.c_str());
    return 255;
  }
  // Keeps an agent from running under one node id with another node's certificate.
  if (certNodeId != nodeId) {
    std::fprintf(stderr, "GEO ID (%s) does not match that in certificate (%s) \n", nodeId.c_str(), certNodeId.c_str());
    return 255;
  }

  // With node geo0, an endpoint ending in "/hq" becomes "/hq_geo0". The feed refresh in
  // GeoHandlers.cc builds the requester's name in the same way, so the two must change together.
  opt.executorEndpoint += "_" + nodeId;
  opt.requestEndpoint += "_" + nodeId;
  opt.pidFile = proc::MkPath({opt.domainRoot, nodeId, "run", "veltor_cp_geo.pid"});
  opt.logFile = proc::MkPath({opt.logDir, nodeId, opt.logFile});

  NodeRunFiles files{opt.user, opt.pidFile, opt.logFile, opt.logLevel, opt.logRotateCount};
  files.startLines = {"CTL GEO server for control plane mgmt channel "};
  std::string logFile;
  if (!StartNodeProcess(program, line, files, logFile)) return 255;
  signal(SIGCHLD, SIG_DFL);  // detaching ignores it; the children's statuses are read
  const std::string configFile = proc::RealPath(line.configFile);

  // An ipc socket cannot be bound in a directory that does not exist, so this precedes the
  // framework.
  EnsureIpcDirectory(opt.executorEndpoint);
  EnsureIpcDirectory(opt.requestEndpoint);

  NodeFrameworkOptions o;
  o.nodeId = nodeId;
  o.nodeType = VRP::GEO;
  o.configFile = configFile;
  o.requestEndpoint = opt.requestEndpoint;
  o.executorEndpoint = opt.executorEndpoint;
  o.frontendEndpoint = opt.frontendEndpoint;
  o.backendEndpoint = opt.backendEndpoint;
  o.heartbeatSecs = opt.heartbeatSecs;
  o.heartbeatRetries = opt.heartbeatRetries;
  o.nodeCertFile = opt.nodeCertFile;
  o.domainCertFile = opt.domainCertFile;
  o.haConfigured = opt.haConfigured;
  o.installHandlers = veltor::domain::geo::InstallHandlers;
  ReadFrameworkLimits(configFile, o);

  // The server's endpoint is learnt through the agent's own requester, so it runs beside the framework;
  // it waits for the router as long as the framework runs.
  std::atomic<bool> stop{false};
  // The thread refers to stop, opt, nodeId and configFile in this function's frame, so it must be
  // joined before they go. Exceptions are caught inside because one that left the thread would
  // terminate the whole agent.
  std::thread geoServer([&] {
    const task_context_t context{configFile, nodeId, "", "[CFGEXC][" + nodeId + "]", {}};
    try {
      // An empty endpoint ends the thread without starting a server.
      if (veltor::domain::geo::DiscoverGeoServerEndpoint(context, opt.requestEndpoint, stop).empty()) return;
      veltor::domain::geo::EnsureGeoServerRunning(context);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "Cannot start veltor_geoserver : " << e.what();
    }
  });
  const NodeFrameworkEnd end = RunNodeFramework(o);
  // Must be set before the join, which would otherwise wait for as long as the endpoint search
  // goes on.
  stop = true;
  geoServer.join();
  syslog(LOG_INFO, "veltor: CP GEO domain down : %s", nodeId.c_str());
  return end == NodeFrameworkEnd::kFailed ? 1 : 0;
}
