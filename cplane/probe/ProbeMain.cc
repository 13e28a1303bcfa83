#include "cplane/probe/ProbeMain.h"

#include <czmq.h>
#include <re2/re2.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainPing.h"
#include "cplane/NodeFramework.h"
#include "cplane/probe/ProbeContext.h"
#include "cplane/probe/probe_tasks.h"

namespace {

namespace probe = veltor::domain::probe;

void print_usage() {
  std::printf("veltor control plane probe agent\n");
  std::printf("Usage : cp_probe  [ --version ] [-demon | -nodemon ]  cplane-config-file PROBE-id <backup-ha>\n");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

void ReadConfiguration(const std::string& configFile, const std::string& nodeId, Sopt& opt) {
  namespace config = veltor::utils::config;
  namespace proc = veltor::utils::proc;
  opt.heartbeatSecs = config::GetInt(configFile, "//Node/HeartbeatSecs");
  opt.heartbeatRetries = config::GetInt(configFile, "//Node/HeartbeatRetries");
  opt.user = config::GetString(configFile, "//Node/User", "veltor.veltor");
  opt.logDir = config::GetString(configFile, "//Logging/Logdir");
  opt.logFile = config::GetString(configFile, "//Logging/Logfile");
  opt.logLevel = config::GetString(configFile, "//Logging/Loglevel");
  opt.logRotateCount = config::GetInt(configFile, "//Logging/LogRotateCount", 3);
  opt.domainRoot = config::GetString(configFile, "//Node/DomainRoot");
  opt.executorEndpoint = config::GetString(configFile, "//Domain/LocalRep", "/tmp/lr");
  opt.requestEndpoint = config::GetString(configFile, "//Domain/LocalReq", "/tmp/lq");
  const std::string configRoot = config::GetString(configFile, "//Node/ConfigRoot");
  std::string domainName;
  RE2::PartialMatch(configRoot, "/(\\w+)$", &domainName);
  opt.domainCertFile = proc::MkPath({configRoot, domainName + ".cert"});
  veltor::cplane::DomainEndpoints endpoints;
  if (!veltor::cplane::ReadDomainEndpoints(opt.domainCertFile, endpoints))
    throw std::runtime_error("Unable to load domain certificate file " + opt.domainCertFile);
  opt.frontendEndpoint = endpoints.frontend;
  opt.backendEndpoint = endpoints.backend;
  opt.frontendBackupEndpoint = endpoints.frontendBackup;
  opt.backendBackupEndpoint = endpoints.backendBackup;
  opt.nodeCertFile = proc::MkPath({configRoot, nodeId + ".cert"});
  if (!MiscUtils::ValidFile(opt.nodeCertFile))
    throw std::invalid_argument("Unable to find probe certificate file" + opt.nodeCertFile);
}

int ProbeMain(int argc, char** argv) {
  namespace proc = veltor::utils::proc;
  namespace config = veltor::utils::config;
  // CZMQ would otherwise catch SIGINT and SIGTERM for itself. A SIGCHLD ignored by whoever started the
  // agent is inherited, and would make every wait for a child's status fail.
  zsys_handler_set(nullptr);
  signal(SIGCHLD, SIG_DFL);

  const int args = argc - 1;
  if (args != 1 && args != 3 && args != 4) {
    print_usage();
    return 255;
  }
  const std::string first = argv[1];
  if (first == "--version") {
    std::printf("%d.%d.%d\n", probe::kVersionMajor, probe::kVersionMinor, probe::kVersionBuild);
    return 0;
  }
  if (first == "--help") {
    print_usage();
    return 0;
  }
  if (args == 1) {
    print_usage();
    return 255;
  }
  bool backup = false;
  if (args == 4) {
    if (std::string(argv[4]) != "backup-ha") {
      print_usage();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    backup = true;
  }
  std::string configFile = argv[2];
  if (!MiscUtils::ValidFile(configFile)) {
    print_usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", configFile.c_str());
    return 255;
  }
  const std::string nodeId = argv[3];

  Sopt opt;
  try {
    ReadConfiguration(configFile, nodeId, opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltor_cp_probe: %s\n", e.what());
    return 255;
  }

  if (backup) {
    std::printf("Domain router [%s] running in HA mode \n", nodeId.c_str());
    std::printf("Frontend HA endpoint :  %s\n", opt.frontendBackupEndpoint.c_str());
    std::printf("Backend  HA endpoint :  %s\n", opt.backendBackupEndpoint.c_str());
    std::fflush(stdout);
    opt.frontendEndpoint = opt.frontendBackupEndpoint;
    opt.backendEndpoint = opt.backendBackupEndpoint;
  }

  const std::string configRoot = config::GetString(configFile, "//Node/ConfigRoot", "");
  const std::string certPath = proc::MkPath({configRoot, nodeId + ".cert"});
  std::string certNodeId;
  if (!veltor::cplane::ReadCertMeta(certPath, "node-id", certNodeId)) {
    std::fprintf(stderr, "Invalid probe certificate in %s\n", certPath.c_str());
    return 255;
  }
  if (certNodeId.empty()) {
    std::fprintf(stderr, "\n\nInvalid probe id %s\nCannot find probe id certificates in %s/%s\n", nodeId.c_str(),
                 configRoot.c_str(), nodeId.c_str());
    return 255;
  }
  if (certNodeId != nodeId) {
    std::fprintf(stderr, "Probe ID (%s) does not match that in certificate (%s) \n", nodeId.c_str(),
                 certNodeId.c_str());
    return 255;
  }

  opt.executorEndpoint += "_" + nodeId;
  opt.pidFile = proc::MkPath({opt.domainRoot, nodeId, "run", "veltor_cp_probe.pid"});
  opt.logFile = proc::MkPath({opt.logDir, nodeId, opt.logFile});

  if (!DropToRunAsUser(opt.user, "veltor_cp_probe")) return 255;

  const std::string mode = argv[1];
  bool detach = false;
  if (!ParseDetachMode(mode, configFile, print_usage, detach)) return 255;
  // Handlers may run while another one has moved the process's working directory (archive unpacking).
  configFile = proc::RealPath(configFile);

  if (std::string pid; OtherInstanceRuns(opt.pidFile, "veltor_cp_probe\\0", pid)) {
    std::fprintf(stderr, "veltor_cp_probe: already running pidfile=%s \n", opt.pidFile.c_str());
    syslog(LOG_ERR, "veltor: failed to start CP PROBE already running pidfile-pid: %s", pid.c_str());
    std::fprintf(stderr, "veltor: failed to start CP PROBE already running pidfile-pid: %s\n", pid.c_str());
    return 255;
  }

  if (detach) {
    proc::daemonize();
    signal(SIGCHLD, SIG_DFL);  // daemonize ignores it; the handlers wait for their children
  }
  syslog(LOG_INFO, "veltor: CP PROBE running : %s", nodeId.c_str());

  MiscUtils::EnsureDirExists_P(proc::Dirname(opt.logFile));
  InitSurgeLogger(CLogUtils::GetFirst(opt.logFile.c_str(), opt.logRotateCount),
                  CLogUtils::MakeLogLevel(opt.logLevel.c_str()));
  VELTLOG(INFO) << "veltor control plane probe agent";
  VELTLOG(INFO) << "Version  : " << probe::kVersionMajor << "." << probe::kVersionMinor << "." << probe::kVersionBuild;
  VELTLOG(INFO) << "CTL PROBE server for control plane mgmt channel ";

  MiscUtils::EnsureDirExists_P(proc::Dirname(opt.pidFile));
  WritePidFile(opt.pidFile);

  EnsureIpcDirectory(opt.executorEndpoint);
  EnsureIpcDirectory(opt.requestEndpoint);

  const bool haConfigured = !opt.frontendBackupEndpoint.empty();
  bool reachable = true;
  if (haConfigured) {
    VELTLOG(INFO) << "HA-TESTING : Testing domain endpoint ";
    reachable = PingDomainRouter(nodeId, opt.frontendEndpoint, opt.domainCertFile, opt.nodeCertFile) != 0;
  }
  bool stopped = false;  // told to stop: no restart in the other mode
  if (reachable) {
    NodeFrameworkOptions o;
    o.nodeId = nodeId;
    o.nodeType = VRP::PROBE;
    o.configFile = configFile;
    o.requestEndpoint = opt.requestEndpoint;
    o.executorEndpoint = opt.executorEndpoint;
    o.frontendEndpoint = opt.frontendEndpoint;
    o.backendEndpoint = opt.backendEndpoint;
    o.heartbeatSecs = opt.heartbeatSecs;
    o.heartbeatRetries = opt.heartbeatRetries;
    o.nodeCertFile = opt.nodeCertFile;
    o.domainCertFile = opt.domainCertFile;
    o.haConfigured = haConfigured;
    o.installHandlers = probe::InstallHandlers;
    ReadFrameworkLimits(configFile, o);
    stopped = RunNodeFramework(o);
  }
  VELTLOG(INFO) << "HA-SWITCH : Exiting primary domain process ";

  if (haConfigured && !stopped) {
    // The same program and arguments, with the mode flipped; each argument stays one argument.
    std::vector<std::string> next = {argv[0], argv[1], argv[2], argv[3]};
    if (!backup) next.push_back("backup-ha");
    std::string shown;
    for (const std::string& arg : next) shown += arg + " ";
    VELTLOG(INFO) << "HA-SWITCH : Spawning new HA domain process with cmd line " << shown;
    try {
      if (proc::RunExecvp(next) < 0)
        VELTLOG(ERROR) << nodeId << ":" << "HA-SWITCH execvp() fail popen e=" << CPrintErrno(errno).text()
                       << " c=" << shown;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << nodeId << ":" << "HA-SWITCH execvp() fail popen e=" << e.what() << " c=" << shown;
    }
  }
  syslog(LOG_INFO, "veltor: CP PROBE %s domain down : %s", backup ? "BACKUP" : "PRIMARY", nodeId.c_str());
  return 0;
}
