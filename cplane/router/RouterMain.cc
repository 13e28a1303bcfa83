#include "cplane/router/RouterMain.h"

#include <czmq.h>
#include <re2/re2.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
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
#include "cplane/DomainSockets.h"
#include "cplane/NodeFramework.h"
#include "cplane/router/RouterExecThread.h"
#include "cplane/thr_cp_hub.h"
#include "hub/vrpd/VrpdMain.h"

namespace {

constexpr int kMajor = 8, kMinor = 0, kBuild = 3328;

const char kUsage[] =
    "Usage : veltor_cp_router  [ --version ] [-demon | -nodemon ]  domain-config-file router-id  <backup-ha>\n"
    " router-id  :  an ID , typically 'router0'\n"
    " backup-ha  :  run a HA (high availability) mode router,use HA endpoints from domain cert'\n";

void print_usage() {
  std::fputs(kUsage, stdout);
  std::fflush(stdout);
}

[[noreturn]] void FailMissingCerts(const std::string& certFile) {
  std::fprintf(stderr, "veltor_cp_router: requires domain certificate and secret files. %s\n", certFile.c_str());
  syslog(LOG_ERR, "veltor: CP ROUTER failed to start : Missing domain cert or domain cert_secret file");
  std::exit(255);
}

// A stop from outside ends the process at once: running exit handlers here would wait in CZMQ's shutdown for
// the dispatcher's sockets, which never close.
void OnTerminate(int) { _exit(0); }

}  // namespace

void ReadConfiguration(const std::string& configFile, const std::string& routerId, bool backupHa,
                       RouterConfig& c) {
  namespace config = veltor::utils::config;
  namespace proc = veltor::utils::proc;
  c.user = config::GetString(configFile, "/ZYDASurgeConfig/Server/User", "veltor.veltor");
  c.logDir = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logdir");
  config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logfile");  // required, though its value is not used
  c.logFile = c.logDir + "/" + routerId + "/rt-???.log";
  c.logLevel = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Loglevel");
  c.logRotateSize = config::GetInt(configFile, "/ZYDASurgeConfig/Logging/LogRotateSize", 5000000);
  c.logRotateCount = config::GetInt(configFile, "/ZYDASurgeConfig/Logging/LogRotateCount", 3);
  c.domainRoot = config::GetString(configFile, "/ZYDASurgeConfig/Node/DomainRoot");
  c.pidFile = proc::MkPath({c.domainRoot, routerId, "run", "veltor_cp_router.pid"});
  const std::string configRoot = config::GetString(configFile, "/ZYDASurgeConfig/Node/ConfigRoot");
  std::string domainName;
  RE2::PartialMatch(configRoot, "/(\\w+)$", &domainName);
  c.domainCertFile = proc::MkPath({configRoot, domainName + ".cert"});
  c.clientCertDir = configRoot + "/client_certs";
  c.routerCertFile = proc::MkPath({configRoot, (backupHa ? "ha" + routerId : routerId) + ".cert"});
  if (!MiscUtils::ValidFile(c.routerCertFile))
    throw std::invalid_argument("Unable to find client certificate file " + c.routerCertFile);
  veltor::cplane::DomainEndpoints endpoints;
  if (!veltor::cplane::ReadDomainEndpoints(c.domainCertFile, endpoints))
    throw std::runtime_error("cannot load domain certificate " + c.domainCertFile);
  c.frontendEndpoint = endpoints.frontend;
  c.backendEndpoint = endpoints.backend;
  c.frontendHaEndpoint = endpoints.frontendBackup;
  c.backendHaEndpoint = endpoints.backendBackup;
}

int RouterMain(int argc, char** argv) {
  namespace proc = veltor::utils::proc;
  // CZMQ would otherwise catch SIGINT and SIGTERM for itself, and the router could not be stopped.
  zsys_handler_set(nullptr);
  std::string cmdline;
  for (int i = 0; i < argc; ++i) cmdline += std::string(argv[i]) + " ";

  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::printf("%d.%d.%d\n", kMajor, kMinor, kBuild);
    return 0;
  }
  if (first == "--help") {
    print_usage();
    return 0;
  }
  if (argc != 4 && argc != 5) {
    print_usage();
    return 255;
  }
  // A fourth word that is not "backup-ha" is a mistyped start: refuse it like any other bad command line.
  if (argc == 5 && std::string(argv[4]) != "backup-ha") {
    print_usage();
    return 255;
  }
  const bool backupHa = argc == 5;
  const std::string mode = argv[1];
  const std::string configFile = argv[2];
  const std::string routerId = argv[3];
  if (!MiscUtils::ValidFile(configFile)) {
    print_usage();
    std::fprintf(stderr, "\n\nInvalid config file %s\n", configFile.c_str());
    return 255;
  }

  RouterConfig config;
  try {
    ReadConfiguration(configFile, routerId, backupHa, config);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "veltor_cp_router: %s\n", e.what());
    return 255;
  } catch (const std::runtime_error&) {
    FailMissingCerts(config.domainCertFile);
  }

  if (backupHa) {
    std::printf("Domain router [%s] running in HA mode \n", routerId.c_str());
    std::printf("Frontend HA endpoint :  %s\n", config.frontendHaEndpoint.c_str());
    std::printf("Backend  HA endpoint :  %s\n", config.backendHaEndpoint.c_str());
    std::fflush(stdout);
    config.frontendEndpoint = config.frontendHaEndpoint;
    config.backendEndpoint = config.backendHaEndpoint;
    syslog(LOG_INFO, "veltor: CP ROUTER running in BACKUP-HA mode : %s", routerId.c_str());
  } else {
    syslog(LOG_INFO, "veltor: CP ROUTER running : %s", routerId.c_str());
  }

  if (!DropToRunAsUser(config.user, "veltor_cp_router")) return 255;

  MiscUtils::EnsureDirExists_P(proc::MkPath({config.domainRoot, routerId, "run"}));
  MiscUtils::EnsureDirExists_P(proc::MkPath({config.logDir, routerId}));

  bool detach = false;
  if (!ParseDetachMode(mode, configFile, print_usage, detach)) return 255;

  if (std::string pid; OtherInstanceRuns(config.pidFile, "veltor_cp_router\\0", pid)) {
    std::fprintf(stderr, "veltor_cp_router: already running pidfile=%s \n", config.pidFile.c_str());
    syslog(LOG_ERR, "veltor: failed to start CP ROUTER already running pidfile-pid: %s", pid.c_str());
    std::fprintf(stderr, "veltor_cp_router: with pid=%s\n", pid.c_str());
    return 255;
  }

  if (!MiscUtils::ValidFile(config.domainCertFile) || !MiscUtils::ValidFile(config.domainCertFile + "_secret"))
    FailMissingCerts(config.domainCertFile);

  if (detach) {
    proc::daemonize();
    signal(SIGTERM, OnTerminate);
  }

  const std::string logFile = CLogUtils::GetFirst(config.logFile.c_str(), config.logRotateCount);
  InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(config.logLevel.c_str()));
  VELTLOG(INFO) << "Version  : " << kMajor << "." << kMinor << "." << kBuild;
  VELTLOG(INFO) << "Control Plane Router threads starting ";
  VELTLOG(INFO) << "Cmdline: " << cmdline;
  VELTLOG(INFO) << (backupHa ? "Router Mode : HA (HIGH AVAILABILITY) BACKUP" : "Router Mode : PRIMARY ");

  WritePidFile(config.pidFile);

  veltor::cplane::ReadMessageLimit(configFile);
  CStopFlag stop;
  std::thread metronome(
      CMetronomeThread(configFile, CLogRotator(logFile, config.logRotateSize, config.logRotateCount), &stop));
  std::promise<bool> bound;
  std::thread dispatcher(CHubDispatcherThread(routerId, config.frontendEndpoint, config.backendEndpoint,
                                              config.domainCertFile, config.clientCertDir,
                                              [&bound](bool ok) { bound.set_value(ok); }));
  // The executor starts once the dispatcher is bound under its policy. Started beside it, its certificate
  // loading ran while the dispatcher's first CZMQ call set CZMQ up (which is not thread-safe), and its one
  // registration, sent before the back end was bound, was now and then never answered.
  if (bound.get_future().get()) {
    std::thread executor(CRouterExecThread(routerId, config.backendEndpoint, config.routerCertFile,
                                           config.domainCertFile, configFile, !backupHa));
    executor.detach();  // it serves until the process ends
  }
  dispatcher.join();
  // Without its dispatcher the process is no broker: end it so that the operator (or a supervisor) sees it.
  VELTLOG(FATAL) << "[CTLHUB][" << routerId << "] dispatcher ended, router exiting";
  stop.Set();
  metronome.join();
  syslog(LOG_ERR, "veltor: CP ROUTER %s dispatcher ended", routerId.c_str());
  UninitSurgeLogger();
  std::_Exit(1);
}
