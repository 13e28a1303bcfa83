#pragma once
// veltor_cp_router: the domain's broker. Reads the domain configuration and the domain certificate's
// endpoints, drops privileges, takes its PID file and log, and runs the dispatcher (cplane/thr_cp_hub.h),
// the executor "router0" (RouterExecThread.h) and the hub daemons' metronome for the log roll-over.

#include <string>

struct RouterConfig {
  std::string user = "veltor.veltor";
  std::string logDir;
  std::string logFile;
  std::string logLevel;
  std::string domainRoot;
  std::string pidFile;
  int logRotateSize = 5000000;
  int logRotateCount = 3;
  std::string frontendEndpoint;
  std::string backendEndpoint;
  std::string frontendHaEndpoint;
  std::string backendHaEndpoint;
  std::string routerCertFile;
  std::string domainCertFile;
  std::string clientCertDir;
};

// Fills `config` from the configuration file for `routerId`. Throws std::invalid_argument for a missing
// required key, an unreadable file or a missing router certificate, std::runtime_error for a domain
// certificate that cannot be loaded.
void ReadConfiguration(const std::string& configFile, const std::string& routerId, bool backupHa,
                       RouterConfig& config);

// The program; returns its exit status. 255 for refused starts, 1 when the dispatcher ends.
int RouterMain(int argc, char** argv);
