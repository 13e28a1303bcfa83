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
#include <memory>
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
#include "cplane/DomainSockets.h"
#include "cplane/NodeStartup.h"
#include "cplane/router/RouterExecThread.h"
#include "cplane/thr_cp_hub.h"
#include "hub/vrpd/VrpdMain.h"

namespace {

constexpr int kMajor = VELTOR_VERSION_MAJOR, kMinor = VELTOR_VERSION_MINOR, kBuild = VELTOR_VERSION_BUILD;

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
  // CZMQ would otherwise catch SIGINT and SIGTERM for itself, and the router could not be stopped.
  zsys_handler_set(nullptr);
  std::string cmdline;
  for (int i = 0; i < argc; ++i) cmdline += std::string(argv[i]) + " ";

  // The router is no agent that an HA switch restarts: a backup router has nothing to wait for.
  const NodeProgram program{"veltor_cp_router", "ROUTER", kMajor, kMinor, kBuild, print_usage, false};
  NodeCommandLine line;
  if (const int status = ParseNodeCommandLine(program, argc, argv, line); status >= 0) return status;
  const bool backupHa = line.backupHa;
  const std::string& configFile = line.configFile;
  const std::string& routerId = line.nodeId;

  RouterConfig config;
  try {
    ReadConfiguration(configFile, routerId, backupHa, config);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "veltor_cp_router: %s\n", e.what());
    return 255;
  } catch (const std::runtime_error&) {
    FailMissingCerts(config.domainCertFile);
  }

  NodeRunFiles files{config.user, config.pidFile, config.logFile, config.logLevel, config.logRotateCount};
  if (backupHa) {
    PrintHaEndpoints(routerId, config.frontendHaEndpoint, config.backendHaEndpoint);
    config.frontendEndpoint = config.frontendHaEndpoint;
    config.backendEndpoint = config.backendHaEndpoint;
    files.runningSyslog = "veltor: CP ROUTER running in BACKUP-HA mode : " + routerId;
  }
  files.startLines = {"Control Plane Router threads starting ", "Cmdline: " + cmdline,
                      backupHa ? "Router Mode : HA (HIGH AVAILABILITY) BACKUP" : "Router Mode : PRIMARY "};
  files.pidShownAs = "veltor_cp_router: with pid=";
  files.stopInOrder = false;  // ends at once on SIGTERM (OnTerminate)
  files.beforeDetach = [&config] {
    if (!MiscUtils::ValidFile(config.domainCertFile) || !MiscUtils::ValidFile(config.domainCertFile + "_secret"))
      FailMissingCerts(config.domainCertFile);
    return true;
  };
  std::string logFile;
  if (!StartNodeProcess(program, line, files, logFile)) return 255;
  if (line.mode == "-demon") signal(SIGTERM, OnTerminate);

  veltor::cplane::ReadMessageLimit(configFile);
  CStopFlag stop;
  std::thread metronome(
      CMetronomeThread(configFile, CLogRotator(logFile, config.logRotateSize, config.logRotateCount), &stop));
  std::promise<bool> bound;
  const auto departures = std::make_shared<CNodeDepartures>();
  std::thread dispatcher(CHubDispatcherThread(
      routerId, config.frontendEndpoint, config.backendEndpoint, config.domainCertFile, config.clientCertDir,
      [&bound](bool ok) { bound.set_value(ok); }, [departures](const std::string& node) { departures->Add(node); }));
  // The executor starts once the dispatcher is bound under its policy. Started beside it, its certificate
  // loading ran while the dispatcher's first CZMQ call set CZMQ up (which is not thread-safe), and its one
  // registration, sent before the back end was bound, was now and then never answered.
  if (bound.get_future().get()) {
    std::thread executor(CRouterExecThread(routerId, config.backendEndpoint, config.routerCertFile,
                                           config.domainCertFile, configFile, !backupHa, departures));
    executor.detach();  // it serves until the process ends
    NodeServes();
  } else {
    std::fprintf(stderr, "veltor_cp_router: the dispatcher could not bind %s and %s, see the log %s\n",
                 config.frontendEndpoint.c_str(), config.backendEndpoint.c_str(), logFile.c_str());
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
