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
#include "cplane/CurveCerts.h"
#include "cplane/DomainPing.h"
#include "cplane/NodeFramework.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubHandlers.h"

namespace {

constexpr int kMajor = 8, kMinor = 0, kBuild = 3328;

void print_usage() {
  std::fputs("Usage : cp_hub  [ --version ] [-demon | -nodemon ]  cplane-config-file hub-id <backup-ha>\n\n", stdout);
  std::fflush(stdout);
}

// 0 when the node certificate names this hub; otherwise the refusal has been written and 255 is returned.
int CheckCertificate(const std::string& configFile, const std::string& hubId) {
  namespace proc = veltor::utils::proc;
  std::string configRoot;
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
  if (nodeId.empty() && !hubId.empty()) {
    std::fprintf(stderr, "\n\nInvalid hub id %s\n", hubId.c_str());
    std::fprintf(stderr, "Cannot find Hub ID, Public Key and Private Key in  %s/%s\n", configRoot.c_str(),
                 hubId.c_str());
    return 255;
  }
  if (nodeId != hubId) {
    std::fprintf(stderr, "Hub ID in certificate (%s) does not match instance (%s)\n", nodeId.c_str(),
                 hubId.c_str());
    std::fprintf(stderr, "Check certificate in %s\n", certFile.c_str());
    return 255;
  }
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
  if (argc != 2 && argc != 4 && argc != 5) {
    print_usage();
    return 255;
  }
  const std::string mode = argv[1];
  if (mode == "--version") {
    std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (mode == "--help") {
    print_usage();
    return 0;
  }
  // A mistyped fifth word is a refused start, not a successful one.
  if (argc == 5 && std::string(argv[4]) != "backup-ha") {
    print_usage();
    return 255;
  }
  if (argc == 2) {
    print_usage();
    return 255;
  }
  if (argc == 5) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    GFLAGS_backup_ha = true;
  }
  const std::string configFile = argv[2];
  if (!MiscUtils::ValidFile(configFile)) {
    print_usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", configFile.c_str());
    return 255;
  }
  GFLAGS_hub_id = argv[3];
  // Absolute for the handlers: unpacking an archive moves the working directory for a moment.
  GFLAGS_config_file = proc::RealPath(configFile);
  try {
    ReadConfiguration(configFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltor_cp_hub: %s\n", e.what());
    return 255;
  }
  if (GFLAGS_backup_ha) {
    std::printf("Domain router [%s] running in HA mode \n", GFLAGS_hub_id.c_str());
    std::printf("Frontend HA endpoint :  %s\n", Sopt.frontend_ha_endpoint.c_str());
    std::printf("Backend  HA endpoint :  %s\n", Sopt.backend_ha_endpoint.c_str());
    std::fflush(stdout);
    Sopt.frontend_endpoint = Sopt.frontend_ha_endpoint;
    Sopt.backend_endpoint = Sopt.backend_ha_endpoint;
  }
  if (int refused = CheckCertificate(configFile, GFLAGS_hub_id)) return refused;

  Sopt.pid_file = proc::MkPath({Sopt.domain_root, GFLAGS_hub_id, "run", "veltor_cp_hub.pid"});
  Sopt.log_file = proc::MkPath({Sopt.log_dir, GFLAGS_hub_id, Sopt.log_file});

  if (CResourcePerms::Root()) {
    try {
      CResourcePerms(Sopt.user).DropPrivileges();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "veltor_cp_hub: %s\n", e.what());
      return 255;
    }
  }
  bool detach = false;
  if (!ParseDetachMode(mode, configFile, print_usage, detach)) return 255;
  if (detach) proc::daemonize();

  if (proc::IsPIDMatchCmdline_Poll(Sopt.pid_file, "veltor_cp_hub\\0", 5) && proc::IsPIDLive(Sopt.pid_file) &&
      !proc::IsSelfPID(Sopt.pid_file)) {
    std::string pid;
    try {
      pid = MiscUtils::File2String(Sopt.pid_file.c_str());
    } catch (const std::exception&) {
    }
    std::fprintf(stderr, "veltor_cp_hub: already running pidfile=%s \n", Sopt.pid_file.c_str());
    std::fprintf(stderr, "veltor: failed to start CP HUB already running pidfile-pid: %s\n", pid.c_str());
    syslog(LOG_ERR, "veltor: failed to start CP HUB already running pidfile-pid: %s", pid.c_str());
    return 255;
  }
  syslog(LOG_INFO, "veltor: CP HUB running : %s", GFLAGS_hub_id.c_str());

  MiscUtils::EnsureDirExists_P(proc::Dirname(Sopt.log_file));
  InitSurgeLogger(CLogUtils::GetFirst(Sopt.log_file.c_str(), Sopt.log_rotate_count),
                  CLogUtils::MakeLogLevel(Sopt.log_level.c_str()));
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "VRP server threads for streaming DB interface frontend";

  MiscUtils::EnsureDirExists_P(proc::Dirname(Sopt.pid_file));
  if (std::ofstream pid(Sopt.pid_file, std::ios::trunc); !pid) {
    VELTLOG(ERROR) << "Unable to open PID file  " << Sopt.pid_file << " e: " << CPrintErrno(errno).text();
  } else {
    pid << getpid();
    pid.close();
    VELTLOG(INFO) << "PID " << getpid() << " written to file " << Sopt.pid_file;
  }

  std::string cmdline;
  for (int i = 0; i < 4; ++i) cmdline += std::string(argv[i]) + " ";
  VELTLOG(INFO) << "[CP-HUB]" << "cmdline=" << cmdline;
  // Names only: values may hold secrets.
  for (char** env = envp; env != nullptr && *env != nullptr; ++env) {
    const std::string entry = *env;
    VELTLOG(INFO) << "[CP-HUB]" << "env: " << entry.substr(0, entry.find('='));
  }

  const bool haConfigured = !Sopt.frontend_ha_endpoint.empty();
  bool reachable = true;
  if (haConfigured) {
    VELTLOG(INFO) << "HA-TESTING : Testing domain endpoint ";
    reachable = PingDomainRouter(GFLAGS_hub_id, Sopt.frontend_endpoint, Sopt.domain_cert_file,
                                 Sopt.node_cert_file) == 1;
  }
  bool stopped = false;  // told to stop: no restart in the other mode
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
      ReadFrameworkLimits(configFile, o);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[CP-HUB]" << e.what();
      return 255;
    }
    EnsureIpcDirectory(o.requestEndpoint);
    EnsureIpcDirectory(o.executorEndpoint);
    stopped = RunNodeFramework(o);  // logs the three HA-SWITCH steps
  } else {
    VELTLOG(INFO) << "HA-SWITCH : Requestor thread quit (step 3/3) ";
  }
  VELTLOG(INFO) << "HA-SWITCH : Exiting primary domain process ";
  if (haConfigured && !stopped) {
    std::string next = cmdline + (GFLAGS_backup_ha ? " " : "  backup-ha");
    VELTLOG(INFO) << "HA-SWITCH : Spawning new HA domain process with cmd line " << next;
    try {
      if (proc::RunExecvp(next) < 0) throw std::runtime_error("child failed");
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << GFLAGS_hub_id << ":" << "HA-SWITCH execvp() fail popen e=" << e.what() << " c=" << next;
    }
  }
  syslog(LOG_INFO, "veltor: CP HUB %s domain down : %s", GFLAGS_backup_ha ? "BACKUP" : "PRIMARY",
         GFLAGS_hub_id.c_str());
  UninitSurgeLogger();
  return 0;
}
