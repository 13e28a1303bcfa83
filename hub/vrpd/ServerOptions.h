#pragma once
// The query daemon's process-wide settings: written by the main thread during start-up, before any other
// thread exists, and only read afterwards.

#include <cstdint>
#include <string>

struct ServerOptions {
  std::string csUser = "veltor.veltor";  // "//App/User": run-as "user.group", or a bare user name
  std::string csLogDir;                  // "//Logging/Logdir"
  std::string csLogFile;                 // csLogDir + "/" + "//Logging/VrpLogfile" (a base-???.ext template)
  std::string csLogLevel;                // "//Logging/VrpLoglevel"
  std::string csPidFile;                 // "//Server/PidFile"
  int32_t nLogRotateSize = 5000000;      // "//Logging/VrpLogRotateSize", bytes
  int32_t nLogRotateCount = 5;           // "//Logging/VrpLogRotateCount"
  std::string csTrafficDBRoot;           // "//App/TrafficDBRoot"
  std::string csZmqConnection;           // "//Server/ZmqConnection": the front end, "ipc://..." or "tcp://..."
  int32_t nOperInstances = 0;            // number of "//StatsEngine/Flushers/Flusher" nodes
  int32_t nServers = 1;                  // "//Server/NumServers": request workers
};

// The configuration file path as it stood on the command line.
extern std::string gConfigFile;
extern ServerOptions Sopt;

// Fills Sopt from the file. Keys with a default take it when missing or when the file does not parse; the
// instance count has none, so an unreadable file throws std::invalid_argument ("Failed to load XML file: ...").
void LoadServerConfig(const std::string& file);
