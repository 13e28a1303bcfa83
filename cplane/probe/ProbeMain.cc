/*
 * Brings the probe agent from its command line to a running node framework and back down to an
 * exit status. ReadConfiguration fills Sopt from the configuration file and the domain
 * certificate; ProbeMain then picks the primary or backup endpoints, checks the node certificate
 * against the id on the command line and completes the paths that carry that id. StartNodeProcess
 * divides the run: failures before it go to stderr and end with 255, later ones go to the log. The
 * engine reaper is started and the engines already running are watched before the framework runs
 * the handlers.
 */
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
#include "cplane/NodeStartup.h"
#include "cplane/TreeRemoval.h"
#include "cplane/probe/EngineReaper.h"
#include "cplane/probe/ProbeContext.h"
#include "cplane/probe/probe_tasks.h"

namespace {

namespace probe = veltor::domain::probe;

constexpr const char* kBanner = "veltor control plane probe agent";

void print_usage() {
  std::printf("%s\n", kBanner);
  std::printf("Usage : cp_probe  [ --version ] [-demon | -nodemon ]  cplane-config-file PROBE-id <backup-ha>\n");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// On a throw `opt` is left partly filled, so the caller must not go on with it. The executor
// endpoint and the log file are still without the node id here; ProbeMain adds it.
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
  opt.executorEndpoint = RequiredNodeSetting(configFile, "//Domain/LocalRep");
  opt.requestEndpoint = RequiredNodeSetting(configFile, "//Domain/LocalReq");
  const std::string configRoot = config::GetString(configFile, "//Node/ConfigRoot");
  std::string domainName;
  // The domain's name is the last component of ConfigRoot: "/srv/conf/north" gives "north" and the
  // certificate "north.cert" in that directory. That component must consist of word characters up
  // to the very end: with a trailing slash or a hyphen in it nothing matches and the name stays
  // empty.
  RE2::PartialMatch(configRoot, "/(\\w+)$", &domainName);
  opt.domainCertFile = proc::MkPath({configRoot, domainName + ".cert"});
  veltor::cplane::DomainEndpoints endpoints;
  if (!veltor::cplane::ReadDomainEndpoints(opt.domainCertFile, endpoints))
    throw std::runtime_error("Unable to load domain certificate file " + opt.domainCertFile);
  // The endpoints come from the domain certificate, not from the configuration file. An empty
  // frontend backup means that no HA is configured.
  opt.frontendEndpoint = endpoints.frontend;
  opt.backendEndpoint = endpoints.backend;
  opt.frontendBackupEndpoint = endpoints.frontendBackup;
  opt.backendBackupEndpoint = endpoints.backendBackup;
  opt.nodeCertFile = proc::MkPath({configRoot, nodeId + ".cert"});
  // Only the file's presence is checked here; ProbeMain reads the node id in it.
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

  const NodeProgram program{"veltor_cp_probe", "PROBE", probe::kVersionMajor, probe::kVersionMinor,
                            probe::kVersionBuild, print_usage};
  NodeCommandLine line;
  // A status of 0 or more ends the program with it; a negative one means that `line` is filled and
  // the start goes on.
  if (const int status = ParseNodeCommandLine(program, argc, argv, line); status >= 0) return status;
  const std::string& nodeId = line.nodeId;

  Sopt opt;
  try {
    ReadConfiguration(line.configFile, nodeId, opt);
  } catch (const std::exception& e) {
    // The log is not open yet, so the reason goes to stderr.
    std::fprintf(stderr, "veltor_cp_probe: %s\n", e.what());
    return 255;
  }

  probe::SetBackupMode(line.backupHa);
  // From here on only frontendEndpoint and backendEndpoint are used to connect, whichever the
  // mode. The backup fields keep their values, so HA still counts as configured in a backup
  // process.
  if (line.backupHa) {
    PrintHaEndpoints(nodeId, opt.frontendBackupEndpoint, opt.backendBackupEndpoint);
    opt.frontendEndpoint = opt.frontendBackupEndpoint;
    opt.backendEndpoint = opt.backendBackupEndpoint;
  }

  const std::string configRoot = config::GetString(line.configFile, "//Node/ConfigRoot", "");
  const std::string certPath = proc::MkPath({configRoot, nodeId + ".cert"});
  std::string certNodeId;
  if (!veltor::cplane::ReadCertMeta(certPath, "node-id", certNodeId)) {
    std::fprintf(stderr, "Invalid probe certificate in %s\n", certPath.c_str());
    return 255;
  }
  // The certificate could be read but gave no "node-id".
  if (certNodeId.empty()) {
    std::fprintf(stderr, "\n\nInvalid probe id %s\nCannot find probe id certificates in %s/%s\n", nodeId.c_str(),
                 configRoot.c_str(), nodeId.c_str());
    return 255;
  }
  // The file is found by the id on the command line, so its name proves nothing: a "p2.cert" whose
  // node-id is "p1" is refused when the agent is started as p2.
  if (certNodeId != nodeId) {
    std::fprintf(stderr, "Probe ID (%s) does not match that in certificate (%s) \n", nodeId.c_str(),
                 certNodeId.c_str());
    return 255;
  }

  // Probes that share one configuration file would otherwise share one executor endpoint: "ep"
  // becomes "ep_p1" for node p1. The request endpoint is used as configured.
  opt.executorEndpoint += "_" + nodeId;
  opt.pidFile = proc::MkPath({opt.domainRoot, nodeId, "run", "veltor_cp_probe.pid"});
  // logFile was a bare name until now. It must be the full path before `files` copies it below.
  opt.logFile = proc::MkPath({opt.logDir, nodeId, opt.logFile});

  NodeRunFiles files{opt.user, opt.pidFile, opt.logFile, opt.logLevel, opt.logRotateCount};
  files.banner = kBanner;
  files.startLines = {"CTL PROBE server for control plane mgmt channel "};
  // The engines it starts capture live as the domain's account: the rights to open packet sockets and put
  // an interface into promiscuous mode stay for them, and nothing else of root's.
  files.keptCapabilities = probe::CaptureCapabilities();
  std::string logFile;
  // May daemonize. Neither the subreaper attribute nor a thread passes to a forked child, so both
  // are set up only after this call.
  if (!StartNodeProcess(program, line, files, logFile)) return 255;
  signal(SIGCHLD, SIG_DFL);  // daemonize ignores it; the handlers wait for their children
  // A detached engine is left to the agent once its starter ends, so that the agent learns how it ends
  // (EngineReaper.h).
  if (!probe::BecomeSubreaper())
    VELTLOG(WARN) << "[CP-PROBE] Not the subreaper of its engines, how a detached engine ends stays unknown: "
                  << CPrintErrno(errno).text();
  try {
    // A failure here does not end the start: the agent serves requests without a reaper.
    probe::EngineReaper().Start();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[CP-PROBE] No reaper of the engines: how an engine ends after its start stays unknown, and "
                   << "what a detached program leaves to the agent stays a zombie: " << e.what();
  }
  // What a run killed between a delete's answer and its removal left moved aside goes now, not at the next
  // delete.
  veltor::cplane::SweepMovedAside({proc::MkPath({configRoot, nodeId}), proc::MkPath({opt.domainRoot, nodeId}),
                                   proc::MkPath({opt.logDir, nodeId})},
                                  "[CP-PROBE] ");
  // Handlers may run while another one has moved the process's working directory (archive unpacking).
  const std::string configFile = proc::RealPath(line.configFile);
  // Engines an earlier agent started run on: their ends are this agent's to say.
  probe::WatchRunningEngines(configFile, nodeId);

  EnsureIpcDirectory(opt.executorEndpoint);
  EnsureIpcDirectory(opt.requestEndpoint);

  // Taken from the backup endpoint rather than from the mode, so it holds in the primary and the
  // backup process alike.
  const bool haConfigured = !opt.frontendBackupEndpoint.empty();
  bool reachable = true;
  if (haConfigured) {
    VELTLOG(INFO) << "HA-TESTING : Testing domain endpoint ";
    // The endpoint of the current mode is tried. Without HA there is nothing to switch to, so the
    // test is skipped and the framework runs at once.
    reachable = PingDomainRouter(nodeId, opt.frontendEndpoint, opt.domainCertFile, opt.nodeCertFile) != 0;
  }
  // Stays kSwitch when the framework is not run: an unreachable endpoint then leads to the respawn
  // below just as a switch during the run does.
  NodeFrameworkEnd end = NodeFrameworkEnd::kSwitch;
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
    end = RunNodeFramework(o);
  }
  // Called at each end of the run; the last argument decides on the respawn. It is true only with
  // HA configured and an end by kSwitch, so a failed framework does not start the other mode.
  HaSwitchRespawn(argv[0], line, nodeId, "HA-SWITCH : Exiting primary domain process ", haConfigured && end == NodeFrameworkEnd::kSwitch);
  syslog(LOG_INFO, "veltor: CP PROBE %s domain down : %s", line.backupHa ? "BACKUP" : "PRIMARY", nodeId.c_str());
  // Removals still under way would be cut off by the exit and left to the sweep of the next start.
  veltor::cplane::WaitForTreeRemovals();
  // Comes last, so that children left to the agent during the shutdown can still be reaped.
  probe::EngineReaper().Stop();
  // Only kFailed gives 1; a switch to the other mode counts as an orderly end and gives 0.
  return end == NodeFrameworkEnd::kFailed ? 1 : 0;
}
