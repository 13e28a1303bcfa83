#pragma once
// The probe agent's start-up: command line, configuration, certificate checks, PID file, log, the node
// framework with the probe's handler table, and the restart in the other mode after an HA switch.

#include <string>

struct Sopt {
  std::string user;
  std::string logDir;
  std::string logFile;
  std::string logLevel;
  std::string pidFile;
  std::string domainRoot;
  int logRotateCount = 3;
  std::string frontendEndpoint;
  std::string frontendBackupEndpoint;
  std::string executorEndpoint;
  std::string backendEndpoint;
  std::string backendBackupEndpoint;
  std::string requestEndpoint;
  int heartbeatSecs = 0;
  int heartbeatRetries = 0;
  std::string nodeCertFile;
  std::string domainCertFile;
};

// Reads the agent's configuration file into `opt` for `nodeId`. Throws the configuration reader's errors,
// std::invalid_argument when the node certificate is missing and std::runtime_error when the domain
// certificate cannot be loaded.
void ReadConfiguration(const std::string& configFile, const std::string& nodeId, Sopt& opt);

// The whole program; returns the exit status.
int ProbeMain(int argc, char** argv);
