#pragma once
// The program veltor_flushd:
//   veltor_flushd --version | --help
//   veltor_flushd -demon|-nodemon HUB-CONFIG   (-demon wants an absolute path)
// It reads the hub configuration, refuses to start beside a running copy (the PID file's process), opens its
// log, leaves root, and starts one dispatcher per shared flusher connection and one socket-mode layer thread
// per dedicated one, then waits for them. SIGTERM or SIGINT stops them in order: what the flushers already
// received is stored, open groups are rolled back and the PID file is removed.
// Exit status: 0 after an orderly end, --version and --help; 255 for a refused start (arguments, a running
// copy); 1 when start-up fails (the error text on standard error and in the log).

#include <string>
#include <utility>
#include <vector>

// One flusher connection of //StatsEngine/Flushers.
struct SFlusherConfig {
  int instance = 0;             // DBInstance of the Flusher element, 0 when absent or not a number
  std::string connection;       // the endpoint to bind
  std::string dedicatedProbe;   // the Connection's "dedicated" attribute; empty for a shared connection
  int layer = 0;                // a dedicated connection's layer from the probe-layer map
};

// The process's settings, written before any thread starts.
struct FlushdSettings {
  std::string configFile;
  std::string pidFile;
  bool scanMalformedDBOnStart = true;
  std::string logDir;
  std::string logTemplate;
  std::string logLevel;
  int logRotateSize = 5000000;
  int logRotateCount = 5;
};

// The daemon settings and the shared and dedicated flusher lists in document order. Throws
// std::invalid_argument ("Failed to load XML file: ...", "Parent node not found: //StatsEngine/Flushers") and
// std::runtime_error ("Dedicated probe not found in probe layer map: <id>", and for a flusher list that the
// metric key table or the 24 layers cannot serve).
// What the reading has to say (the connection counts, a dedicated probe that is missing), kept for the log,
// which opens only later on the settings read here: true marks an error line.
struct ConfigReadLog {
  std::vector<std::pair<bool, std::string>> lines;
};
FlushdSettings ReadConfiguration(const std::string& configFile, std::vector<SFlusherConfig>& shared,
                                 std::vector<SFlusherConfig>& dedicated, ConfigReadLog& readLog);
// The configuration file path and the logging settings alone (each with its default).
FlushdSettings ReadLogSettings(const std::string& configFile);

// The metric key of each flusher, under which its layer threads record their engine-flush duration: a shared
// connection takes the entry at its position, a dedicated one the entry at its instance number.
const std::vector<std::string>& FlusherMetricKeys();

int FlushdMain(int argc, char* argv[]);
