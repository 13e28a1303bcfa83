#include "cplane/config/ConfigMain.h"

#include <czmq.h>
#include <re2/re2.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "cplane/NodeFramework.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/config/ConfigHandlers.h"
#include "cplane/config/ConfigINotify.h"
#include "hub/vrpd/LogRotator.h"
#include "hub/vrpd/VrpdMain.h"

namespace {

constexpr int kMajor = 8, kMinor = 0, kBuild = 3328;

void print_usage() {
  std::fputs("veltor configuration node agent\n"
             "Usage : cp_config   [ --version ] [-demon | -nodemon ]  cplane-config-file <backup-ha>\n",
             stdout);
  std::fflush(stdout);
}

// Brings every database of the store named like `pattern` to the current schema; a failure is logged and
// the next file is still migrated.
void MigrateStore(const std::string& rootDir, const std::string& pattern, const char* what,
                  int (*migrate)(const std::string&), const char* failText) {
  veltor::utils::proc::L_files_in_directory(rootDir, pattern, 3, [&](const std::string& path) {
    VELTLOG(INFO) << "[CFG]" << what << path << " Size of DB: " << MiscUtils::FileSize(path);
    try {
      migrate(path);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << failText << e.what();
    }
    return true;
  });
}

}  // namespace

void ReadConfiguration(const std::string& configFile, const std::string& nodeId, bool backupHa,
                       ConfigAgentOptions& o) {
  namespace config = veltor::utils::config;
  namespace proc = veltor::utils::proc;
  o.user = config::GetString(configFile, "/ZYDASurgeConfig/Node/User", "veltor.veltor");
  o.heartbeatSecs = config::GetInt(configFile, "/ZYDASurgeConfig/Node/HeartbeatSecs");
  o.heartbeatRetries = config::GetInt(configFile, "/ZYDASurgeConfig/Node/HeartbeatRetries");
  o.logDir = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logdir");
  o.logLevel = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Loglevel");
  o.logRotateSize = config::GetInt(configFile, "/ZYDASurgeConfig/Logging/LogRotateSize", 5000000);
  o.logRotateCount = config::GetInt(configFile, "/ZYDASurgeConfig/Logging/LogRotateCount", 3);
  o.logFile = o.logDir + "/" + nodeId + "/cf-???.log";
  o.domainRoot = config::GetString(configFile, "/ZYDASurgeConfig/Node/DomainRoot");
  o.executorEndpoint = config::GetString(configFile, "/ZYDASurgeConfig/Domain/LocalRep") + "." + nodeId;
  o.requestEndpoint = config::GetString(configFile, "/ZYDASurgeConfig/Domain/LocalReq") + "." + nodeId;
  o.configRoot = config::GetString(configFile, "/ZYDASurgeConfig/Node/ConfigRoot");
  o.nodeCertFile = proc::MkPath({o.configRoot, (backupHa ? "ha" + nodeId : nodeId) + ".cert"});
  if (!MiscUtils::ValidFile(o.nodeCertFile))
    throw std::invalid_argument("Unable to find client certificate file" + o.nodeCertFile);
  std::string domainName;
  RE2::PartialMatch(o.configRoot, "/(\\w+)$", &domainName);
  o.domainCertFile = proc::MkPath({o.configRoot, domainName + ".cert"});
  o.pidFile = proc::MkPath({o.domainRoot, nodeId, "run", "veltor_cp_config.pid"});
}

int ConfigMain(int argc, char** argv) {
  namespace proc = veltor::utils::proc;
  namespace cfgdb = veltor::domain::config;
  zsys_handler_set(nullptr);  // CZMQ would otherwise swallow SIGINT and SIGTERM
  const int args = argc - 1;
  const std::string first = args >= 1 ? argv[1] : "";
  if (args != 1 && args != 3 && args != 4) {
    print_usage();
    return 255;
  }
  if (first == "--version") {
    std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (first == "--help") {
    print_usage();
    return 0;
  }
  // A mistyped last word is a failed start, not a successful one.
  if (args == 1 || (args == 4 && std::string(argv[4]) != "backup-ha")) {
    print_usage();
    return 255;
  }
  const bool backupHa = args == 4;
  if (backupHa) std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string configFile = argv[2];
  const std::string nodeId = argv[3];
  if (!MiscUtils::ValidFile(configFile)) {
    print_usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", configFile.c_str());
    return 255;
  }
  ConfigAgentOptions o;
  veltor::cplane::DomainEndpoints endpoints;
  try {
    ReadConfiguration(configFile, nodeId, backupHa, o);
    if (!veltor::cplane::ReadDomainEndpoints(o.domainCertFile, endpoints))
      throw std::runtime_error("cannot load domain certificate " + o.domainCertFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltor_cp_config: %s\n", e.what());
    return 255;
  }
  if (CResourcePerms::Root()) {
    try {
      CResourcePerms perms(o.user);
      if (!perms.DropPrivileges()) {
        std::fprintf(stderr, "veltor_cp_config: cannot switch to user %s\n", o.user.c_str());
        return 255;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "veltor_cp_config: %s\n", e.what());
      return 255;
    }
  }
  bool detach = false;
  if (!ParseDetachMode(first, configFile, print_usage, detach)) return 255;
  for (const std::string& dir : {proc::MkPath({o.domainRoot, nodeId}), proc::MkPath({o.domainRoot, nodeId, "run"}),
                                 proc::MkPath({o.logDir, nodeId})})
    MiscUtils::EnsureDirExists(dir);
  if (proc::IsPIDMatchCmdline_Poll(o.pidFile, "veltor_cp_config\\0", 5) && proc::IsPIDLive(o.pidFile) &&
      !proc::IsSelfPID(o.pidFile)) {
    std::string pid;
    try {
      pid = MiscUtils::File2String(o.pidFile.c_str());
    } catch (const std::exception&) {
      pid = "(unreadable)";
    }
    std::fprintf(stderr, "veltor_cp_config: already running pidfile=%s \n", o.pidFile.c_str());
    syslog(LOG_ERR, "veltor: failed to start CP CONFIG already running pidfile-pid: %s", pid.c_str());
    std::fprintf(stderr, "veltor: failed to start CP CONFIG already running pidfile-pid: %s\n", pid.c_str());
    return 255;
  }
  syslog(LOG_INFO, "veltor: CP CONFIG running : %s", nodeId.c_str());
  if (detach) proc::daemonize();
  const std::string logFile = CLogUtils::GetFirst(o.logFile.c_str(), o.logRotateCount);
  InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(o.logLevel.c_str()));
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Configuration server threads starting";
  if (std::ofstream pid(o.pidFile, std::ios::trunc); !pid) {
    VELTLOG(ERROR) << "Unable to open PID file  " << o.pidFile << " e=" << CPrintErrno(errno).text();
  } else {
    pid << getpid();
  }

  cfgdb::SetBackupMode(backupHa);
  try {
    const std::string rootDir = veltor::utils::config::GetString(configFile, "//ConfigDB/RootDir");
    MigrateStore(rootDir, "VELTORCONFIG.SQDB$", "Checking config DB for migrations: ", cfgdb::ApplyMigrations,
                 "Unable to DB.ApplyMigrations to file err=");
    MigrateStore(rootDir, "IPDRCONTROL.SQDB$", "Checking IPDR  DB for migrations: ", cfgdb::ApplyIPDRMigrations,
                 "Unable to DB.ApplyIPDRMigrations to file err=");
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[CFG]" << "configuration store unusable: " << e.what();
    return 255;
  }

  NodeFrameworkOptions fw;
  fw.nodeId = nodeId;
  fw.nodeType = VRP::CONFIG;
  fw.configFile = configFile;
  fw.requestEndpoint = o.requestEndpoint;
  fw.executorEndpoint = o.executorEndpoint;
  fw.frontendEndpoint = backupHa ? endpoints.frontendBackup : endpoints.frontend;
  fw.backendEndpoint = backupHa ? endpoints.backendBackup : endpoints.backend;
  fw.heartbeatSecs = o.heartbeatSecs;
  fw.heartbeatRetries = o.heartbeatRetries;
  fw.nodeCertFile = o.nodeCertFile;
  fw.domainCertFile = o.domainCertFile;
  fw.haConfigured = endpoints.HaConfigured();
  fw.installHandlers = cfgdb::InstallHandlers;
  ReadFrameworkLimits(configFile, fw);
  EnsureIpcDirectory(fw.requestEndpoint);
  EnsureIpcDirectory(fw.executorEndpoint);

  CStopFlag stop;
  std::thread metronome(CMetronomeThread(configFile, CLogRotator(logFile, o.logRotateSize, o.logRotateCount), &stop));
  std::unique_ptr<cfgdb::CConfigINotify> watcher;
  try {
    watcher = std::make_unique<cfgdb::CConfigINotify>(configFile, backupHa);
    watcher->Start();
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[CFG]" << "configuration watcher cannot start: " << e.what();
    stop.Set();
    metronome.join();
    return 255;
  }
  const bool stopped = RunNodeFramework(fw);  // told to stop: no restart in the other mode
  watcher->Stop();
  stop.Set();
  metronome.join();
  if (fw.haConfigured && !stopped) {
    std::string cmdline;
    for (int i = 0; i < 4; ++i) cmdline += std::string(argv[i]) + " ";
    cmdline += backupHa ? "  " : "  backup-ha ";
    VELTLOG(INFO) << "[CFG]" << "HA-SWITCH restarting as " << cmdline;
    try {
      proc::RunExecvp(cmdline);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[CFG]" << "HA-SWITCH restart failed: " << e.what();
    }
  }
  syslog(LOG_INFO, "veltor: CP CONFIG %s domain down : %s", backupHa ? "BACKUP" : "PRIMARY", nodeId.c_str());
  UninitSurgeLogger();
  return 0;
}
