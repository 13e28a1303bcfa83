#pragma once
// Start-up of veltor_cp_config, the configuration node's agent (node config0).

#include <string>

struct ConfigAgentOptions {
  std::string user, logDir, logFile, logLevel, domainRoot, configRoot;
  int logRotateSize = 5000000, logRotateCount = 3;
  int heartbeatSecs = 10, heartbeatRetries = 3;
  std::string executorEndpoint, requestEndpoint;
  std::string nodeCertFile, domainCertFile, pidFile;
};

// Reads the agent's keys and composes its paths and endpoints; throws std::invalid_argument when the node
// certificate is missing and the configuration reader's errors for missing keys.
void ReadConfiguration(const std::string& configFile, const std::string& nodeId, bool backupHa,
                       ConfigAgentOptions& o);

// The whole program: command line, checks, migrations of the store, the watcher and the framework.
int ConfigMain(int argc, char** argv);
