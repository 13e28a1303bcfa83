/*
 * Brings the hub agent up, runs it and hands over to the other mode when a high-availability
 * switch is due. The command line fills the global flags, and the configuration then supplies
 * Sopt, whose endpoints and paths are adjusted in place before the certificate check and the
 * process set-up, so the order of these steps matters. After that the domain router is pinged if
 * HA is configured, and the node framework runs until it ends. Early refusals go to stderr, later
 * messages to the log. Removals still under way are waited for before the process exits.
 */
#include "cplane/hub/HubMain.h"

#include <czmq.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainPing.h"
#include "cplane/NodeFramework.h"
#include "cplane/NodeStartup.h"
#include "cplane/TreeRemoval.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubHandlers.h"

namespace {

constexpr int kMajor = VELTOR_VERSION_MAJOR, kMinor = VELTOR_VERSION_MINOR, kBuild = VELTOR_VERSION_BUILD;

void print_usage() {
  std::fputs("Usage : cp_hub  [ --version ] [-demon | -nodemon ]  cplane-config-file hub-id <backup-ha>\n\n", stdout);
  std::fflush(stdout);
}

// 0 when the node certificate names this hub; otherwise the refusal has been written and 255 is returned.
int CheckCertificate(const std::string& configFile, const std::string& hubId) {
  namespace proc = veltor::utils::proc;
  std::string configRoot;
  // A reader error leaves configRoot empty and is not reported here; the certificate read below
  // then decides the outcome.
  try {
    configRoot = veltor::utils::config::GetString(configFile, "//Node/ConfigRoot");
  } catch (const std::exception&) {
  }
  const std::string certFile = proc::MkPath({configRoot, hubId + ".cert"});
  std::string nodeId;
  if (!veltor::cplane::ReadCertMeta(certFile, "node-id", nodeId)) {
    std::fprintf(stderr, "Invalid certificate material in %s/%s\n", configRoot.c_str(), hubId.c_str());
    return 255;
  }
  // The certificate was read but carries no node id, which gets a message of its own rather than a
  // mismatch with an empty id.
  if (nodeId.empty() && !hubId.empty()) {
    std::fprintf(stderr, "\n\nInvalid hub id %s\n", hubId.c_str());
    std::fprintf(stderr, "Cannot find Hub ID, Public Key and Private Key in  %s/%s\n", configRoot.c_str(),
                 hubId.c_str());
    return 255;
  }
  // Catches a certificate stored under another hub's name, such as a hub1.cert that was issued for
  // hub2.
  if (nodeId != hubId) {
    std::fprintf(stderr, "Hub ID in certificate (%s) does not match instance (%s)\n", nodeId.c_str(),
                 hubId.c_str());
    std::fprintf(stderr, "Check certificate in %s\n", certFile.c_str());
    return 255;
  }
  // Reached only when both ids are empty: they are equal, so the comparison above lets them
  // through.
  if (nodeId.empty()) {
    std::fprintf(stderr, "Invalid certificate material in %s/%s\n", configRoot.c_str(), hubId.c_str());
    return 255;
  }
  return 0;
}

}  // namespace

int HubMain(int argc, char** argv, char** envp) {
  namespace proc = veltor::utils::proc;
  zsys_handler_set(nullptr);  // or CZMQ takes SIGINT and SIGTERM for itself
  const NodeProgram program{"veltor_cp_hub", "HUB", kMajor, kMinor, kBuild, print_usage};
  NodeCommandLine line;
  // Zero or more is a finished run's exit status, returned as it is; a negative value means go on.
  if (const int status = ParseNodeCommandLine(program, argc, argv, line); status >= 0) return status;
  GFLAGS_backup_ha = line.backupHa;
  const std::string& configFile = line.configFile;
  GFLAGS_hub_id = line.nodeId;
  // Absolute for the handlers: unpacking an archive moves the working directory for a moment.
  GFLAGS_config_file = proc::RealPath(configFile);
  try {
    ReadConfiguration(configFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltor_cp_hub: %s\n", e.what());
    return 255;
  }
  // The HA endpoints replace the normal ones in Sopt itself, so the ping and the framework below
  // use the right pair without asking for the mode again.
  if (GFLAGS_backup_ha) {
    PrintHaEndpoints(GFLAGS_hub_id, Sopt.frontend_ha_endpoint, Sopt.backend_ha_endpoint);
    Sopt.frontend_endpoint = Sopt.frontend_ha_endpoint;
    Sopt.backend_endpoint = Sopt.backend_ha_endpoint;
  }
  // Done before StartNodeProcess, so a hub with the wrong certificate ends with no PID or log file
  // set up.
  if (int refused = CheckCertificate(configFile, GFLAGS_hub_id)) return refused;

  // For hub1 this is <domain_root>/hub1/run/veltor_cp_hub.pid.
  Sopt.pid_file = proc::MkPath({Sopt.domain_root, GFLAGS_hub_id, "run", "veltor_cp_hub.pid"});
  // log_file is built from its own configured value, so this line may run only once.
  Sopt.log_file = proc::MkPath({Sopt.log_dir, GFLAGS_hub_id, Sopt.log_file});

  NodeRunFiles files;
  files.user = Sopt.user;
  files.pidFile = Sopt.pid_file;
  files.logFile = Sopt.log_file;
  files.logLevel = Sopt.log_level;
  files.logRotateCount = Sopt.log_rotate_count;
  files.startLines = {"VRP server threads for streaming DB interface frontend"};
  files.pidErrorSeparator = " e: ";
  std::string logFile;
  if (!StartNodeProcess(program, line, files, logFile)) return 255;
  // What a run killed between a delete's answer and its removal left moved aside goes now, not at the next
  // delete.
  veltor::cplane::SweepMovedAside({proc::MkPath({Sopt.config_root, GFLAGS_hub_id}),
                                   proc::MkPath({Sopt.domain_root, GFLAGS_hub_id}),
                                   proc::MkPath({Sopt.log_dir, GFLAGS_hub_id})},
                                  "[CP-HUB] ");

  std::string cmdline;
  for (int i = 0; i < 4; ++i) cmdline += std::string(argv[i]) + " ";
  VELTLOG(INFO) << "[CP-HUB]" << "cmdline=" << cmdline;
  // Names only: values may hold secrets.
  for (char** env = envp; env != nullptr && *env != nullptr; ++env) {
    const std::string entry = *env;
    VELTLOG(INFO) << "[CP-HUB]" << "env: " << entry.substr(0, entry.find('='));
  }

  const bool haConfigured = !Sopt.frontend_ha_endpoint.empty();
  // Stays true without HA: there is no other mode to go to, so the framework is started without a
  // ping.
  bool reachable = true;
  if (haConfigured) {
    VELTLOG(INFO) << "HA-TESTING : Testing domain endpoint ";
    // In backup mode this is already the HA endpoint, so each mode tests the router it is going to
    // use.
    reachable = PingDomainRouter(GFLAGS_hub_id, Sopt.frontend_endpoint, Sopt.domain_cert_file,
                                 Sopt.node_cert_file) == 1;
  }
  // The starting value serves the case where the ping fails: the framework is skipped and the end
  // counts as a switch.
  NodeFrameworkEnd end = NodeFrameworkEnd::kSwitch;
  if (reachable) {
    NodeFrameworkOptions o;
    o.nodeId = GFLAGS_hub_id;
    o.nodeType = VRP::HUB;
    o.configFile = GFLAGS_config_file;
    o.requestEndpoint = Sopt.request_endpoint;
    o.executorEndpoint = Sopt.exec_endpoint;
    o.frontendEndpoint = Sopt.frontend_endpoint;
    o.backendEndpoint = Sopt.backend_endpoint;
    o.heartbeatSecs = Sopt.heartbeat_secs;
    o.heartbeatRetries = Sopt.heartbeat_retries;
    o.nodeCertFile = Sopt.node_cert_file;
    o.domainCertFile = Sopt.domain_cert_file;
    o.haConfigured = !Sopt.backend_ha_endpoint.empty();
    o.installHandlers = veltor::domain::hub::InstallHandlers;
    try {
      // Limits that cannot be read end the program with 255, before any framework socket is set
      // up.
      ReadFrameworkLimits(configFile, o);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[CP-HUB]" << e.what();
      // The sweep above may have left removals running, and leaving now would cut them off.
      veltor::cplane::WaitForTreeRemovals();
      return 255;
    }
    // An ipc endpoint is a socket file, and binding it fails when its directory does not exist, so
    // both directories are made before the framework runs.
    EnsureIpcDirectory(o.requestEndpoint);
    EnsureIpcDirectory(o.executorEndpoint);
    end = RunNodeFramework(o);  // logs the three HA-SWITCH steps
  } else {
    VELTLOG(INFO) << "HA-SWITCH : Requestor thread quit (step 3/3) ";
  }
  // The last argument is true only for a switch with HA configured. A failed ping gives true,
  // since `end` kept its starting value; a framework that failed gives false.
  HaSwitchRespawn(argv[0], line, GFLAGS_hub_id, "HA-SWITCH : Exiting primary domain process ",
                  haConfigured && end == NodeFrameworkEnd::kSwitch);
  syslog(LOG_INFO, "veltor: CP HUB %s domain down : %s", GFLAGS_backup_ha ? "BACKUP" : "PRIMARY",
         GFLAGS_hub_id.c_str());
  // Waits for the trees that deletes and the sweep moved aside; the logger is closed after this,
  // so messages up to here can still be written.
  veltor::cplane::WaitForTreeRemovals();
  UninitSurgeLogger();
  // A switch counts as a normal end and gives 0; only a failed framework gives 1.
  return end == NodeFrameworkEnd::kFailed ? 1 : 0;
}
