/*
 * Runs the configuration agent from command line to shutdown. ConfigMain reads its options and
 * certificates, starts the node process, migrates the stored databases, and then starts the
 * metronome and watcher threads before handing the calling thread to the node framework. Failures
 * up to the watcher's start end the process with 255, except that a database that fails to migrate
 * or a store that cannot be built yet is merely logged. When the framework returns, the helper
 * threads are joined before the logger is closed.
 */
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
#include "common/VeltorVersion.h"
#include "cplane/CurveCerts.h"
#include "cplane/NodeFramework.h"
#include "cplane/NodeStartup.h"
#include "cplane/config/ConfigDatabase.h"
#include "cplane/config/ConfigHandlers.h"
#include "cplane/config/ConfigINotify.h"
#include "hub/vrpd/LogRotator.h"
#include "hub/vrpd/VrpdMain.h"

namespace {

constexpr int kMajor = VELTOR_VERSION_MAJOR, kMinor = VELTOR_VERSION_MINOR, kBuild = VELTOR_VERSION_BUILD;

constexpr const char* kBanner = "veltor configuration node agent";

void print_usage() {
  std::printf("%s\nUsage : cp_config   [ --version ] [-demon | -nodemon ]  cplane-config-file <backup-ha>\n",
              kBanner);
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

// Fills `o` for ConfigMain and throws when the node certificate file is missing. It runs before
// logging is set up, so it reports by exception and logs nothing itself.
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
  // Primary and backup agents share the node id but not the certificate: for config0 they use
  // config0.cert and haconfig0.cert.
  o.nodeCertFile = proc::MkPath({o.configRoot, (backupHa ? "ha" + nodeId : nodeId) + ".cert"});
  if (!MiscUtils::ValidFile(o.nodeCertFile))
    throw std::invalid_argument("Unable to find client certificate file" + o.nodeCertFile);
  std::string domainName;
  // The domain is named by the last component of ConfigRoot: a root ending in /domain1 gives
  // domain1.cert inside that directory. The component must consist of letters, digits and
  // underscores with no slash after it; otherwise nothing matches and the name stays empty.
  RE2::PartialMatch(o.configRoot, "/(\\w+)$", &domainName);
  o.domainCertFile = proc::MkPath({o.configRoot, domainName + ".cert"});
  o.pidFile = proc::MkPath({o.domainRoot, nodeId, "run", "veltor_cp_config.pid"});
}

int ConfigMain(int argc, char** argv) {
  namespace proc = veltor::utils::proc;
  namespace cfgdb = veltor::domain::config;
  zsys_handler_set(nullptr);  // CZMQ would otherwise swallow SIGINT and SIGTERM
  const NodeProgram program{"veltor_cp_config", "CONFIG", kMajor, kMinor, kBuild, print_usage};
  NodeCommandLine line;
  // A status of zero or more is the exit code of a command line already dealt with; a negative one
  // means carry on.
  if (const int status = ParseNodeCommandLine(program, argc, argv, line); status >= 0) return status;
  const bool backupHa = line.backupHa;
  const std::string& configFile = line.configFile;
  const std::string& nodeId = line.nodeId;
  ConfigAgentOptions o;
  veltor::cplane::DomainEndpoints endpoints;
  try {
    ReadConfiguration(configFile, nodeId, backupHa, o);
    if (!veltor::cplane::ReadDomainEndpoints(o.domainCertFile, endpoints))
      throw std::runtime_error("cannot load domain certificate " + o.domainCertFile);
  } catch (const std::exception& e) {
    // Goes to stderr because the log is set up later, by StartNodeProcess.
    std::fprintf(stderr, "veltor_cp_config: %s\n", e.what());
    return 255;
  }
  if (backupHa) PrintHaEndpoints(nodeId, endpoints.frontendBackup, endpoints.backendBackup);

  NodeRunFiles files{o.user, o.pidFile, o.logFile, o.logLevel, o.logRotateCount};
  files.banner = kBanner;
  files.startLines = {"Configuration server threads starting"};
  std::string logFile;
  if (!StartNodeProcess(program, line, files, logFile)) return 255;

  cfgdb::SetBackupMode(backupHa);
  try {
    const std::string rootDir = veltor::utils::config::GetString(configFile, "//ConfigDB/RootDir");
    // Migration comes before the framework and the watcher start, so neither handlers nor pushes
    // meet an old schema from a database still being migrated, and the migration's own writes
    // raise no watch events. MigrateStore absorbs the failure of a single file; what reaches the
    // catch below concerns the store as a whole, such as an unreadable RootDir setting.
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
  // A backup agent takes both endpoints from the backup pair; mixing the pairs would split its
  // traffic between two hubs.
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

  // The store is built before the watcher looks for it (the executor builds it again at its start, which
  // changes nothing then). A watcher that had to wait for it pushes the whole store once it appears, the
  // untouched default context included, to a hub that may not have that context.
  try {
    cfgdb::InitTree(VRP::Message(), task_context_t{configFile, nodeId, o.executorEndpoint, "[CFG]", {}});
  } catch (const std::exception& e) {
    // Not fatal: the watcher retries every 5 seconds until the default context's database exists,
    // then pushes what it finds.
    VELTLOG(ERROR) << "[CFG]" << "configuration store not built at start: " << e.what();
  }
  // Declared before the thread that holds its address, and the thread is joined on each way out
  // below, so the flag outlives its user.
  CStopFlag stop;
  std::thread metronome(CMetronomeThread(configFile, CLogRotator(logFile, o.logRotateSize, o.logRotateCount), &stop));
  std::unique_ptr<cfgdb::CConfigINotify> watcher;
  try {
    watcher = std::make_unique<cfgdb::CConfigINotify>(configFile, backupHa);
    watcher->Start();
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[CFG]" << "configuration watcher cannot start: " << e.what();
    // The metronome already runs here. Returning without the join would destroy a joinable
    // std::thread, which terminates the process.
    stop.Set();
    metronome.join();
    return 255;
  }
  // Occupies the calling thread until the node goes down; the returned value decides both the
  // respawn and the exit code.
  const NodeFrameworkEnd end = RunNodeFramework(fw);
  // The last argument is true only when the domain has HA endpoints and the framework ended with
  // kSwitch. An ordinary stop or a failure passes false.
  HaSwitchRespawn(argv[0], line, nodeId,
                  "HA-SWITCH : Exiting primary domain process and respawning connection to HA domain ",
                  fw.haConfigured && end == NodeFrameworkEnd::kSwitch);
  syslog(LOG_INFO, "veltor: CP CONFIG %s domain down : %s", backupHa ? "BACKUP" : "PRIMARY", nodeId.c_str());
  stop.Set();
  metronome.join();
  // Can take a while when a push is under way, since Stop joins the watcher thread. The logger is
  // closed after it because both the watcher and Stop still write to the log.
  watcher->Stop();
  UninitSurgeLogger();
  return end == NodeFrameworkEnd::kFailed ? 1 : 0;
}
