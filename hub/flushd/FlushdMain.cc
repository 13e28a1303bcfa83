#include "hub/flushd/FlushdMain.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/LogUtils.h"
#include "common/PidFile.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "hub/flushd/BegunFlush.h"
#include "hub/flushd/DispatcherThread.h"
#include "hub/flushd/FlushScheduler.h"
#include "hub/flushd/LayerThread.h"
#include "hub/flushd/LayoutMgr.h"
#include "hub/flushd/Metronome.h"
#include "hub/flushd/PrimedFlushDB.h"
#include "hub/flushd/PublisherProxy.h"
#include "hub/flushd/Shutdown.h"

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

constexpr int kRefused = -1;

void PrintUsage() {
  printf("veltor_flushd : the hub's flush daemon, stores engine flushes in the time-sliced traffic database\n");
  printf("Usage : flushd [ --version ] [-demon | -nodemon ]  config-file \n");
  printf("\n");
  fflush(stdout);
}

// Signals that stop the daemon, and the one with which main ends the signal thread after an orderly end.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  return set;
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) == 0) {
    if (sig == SIGUSR2) return;
    VELTLOG(INFO) << "[FLUSHD] " << strsignal(sig) << " received: stopping the flushers";
    flushd::RequestStop();
    return;
  }
}

// Every thread the daemon starts, so that a failing start-up and an orderly end stop them the same way.
struct DaemonThreads {
  std::unique_ptr<CMetronomeThread> metronome;
  std::thread metronomeThread;
  std::thread proxyThread;
  std::thread signalThread;
  std::vector<std::unique_ptr<CDispatcherThread>> dispatchers;
  std::vector<std::thread> dispatcherThreads;
  std::vector<std::unique_ptr<CLayerThread>> dedicated;
  std::vector<std::thread> dedicatedThreads;

  void JoinFlushers() {
    for (std::thread& t : dispatcherThreads) t.join();
    for (std::thread& t : dedicatedThreads) t.join();
    dispatcherThreads.clear();
    dedicatedThreads.clear();
    dispatchers.clear();
    dedicated.clear();
  }

  void StopServices() {
    if (metronome) {
      VELTLOG(DEBUG) << "Joined all flusher threads, waiting for metronome  ";
      metronome->Stop();
      metronomeThread.join();
      VELTLOG(DEBUG) << "Metronome ended";
    }
    flushd::RequestStop();  // ends the publisher proxy
    if (proxyThread.joinable()) proxyThread.join();
    if (signalThread.joinable()) {
      pthread_kill(signalThread.native_handle(), SIGUSR2);
      signalThread.join();
    }
  }
};

// Opens the log on the configured file and writes the title lines, then what the configuration reading said
// before there was a log to say it in.
std::string OpenLog(const FlushdSettings& settings, const ConfigReadLog& readLog, bool detach) {
  const std::string logFile = CLogUtils::GetFirst(settings.logTemplate.c_str(), settings.logRotateCount);
  if (!InitSurgeLogger(logFile.c_str(), CLogUtils::MakeLogLevel(settings.logLevel.c_str())) && !detach)
    fprintf(stderr, "veltor_flushd: cannot open the log file %s\n", logFile.c_str());
  VELTLOG(INFO) << "[FLUSHD] veltor_flushd, the hub flush daemon";
  VELTLOG(INFO) << "Version  : " << VELTOR_VERSION_MAJOR << "." << VELTOR_VERSION_MINOR << "." << VELTOR_VERSION_BUILD;
  VELTLOG(INFO) << "FLUSHD server threads for streaming DB interface frontend";
  for (const auto& [isError, text] : readLog.lines) {
    if (isError)
      VELTLOG(ERROR) << text;
    else
      VELTLOG(INFO) << text;
  }
  return logFile;
}

int Run(const std::string& configFile, bool detach) {
  // The layer threads write their stores at once; SQLite's memory statistics, which nothing reads, would take
  // one process-wide mutex on every allocation of every connection. Only possible before SQLite's first use.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
    VELTLOG(WARN) << "[FLUSHD] SQLite memory statistics stay on: SQLite was used before the start-up";
  std::vector<SFlusherConfig> shared, dedicated;
  ConfigReadLog readLog;
  FlushdSettings settings;
  try {
    settings = ReadConfiguration(configFile, shared, dedicated, readLog);
  } catch (const std::exception&) {
    // The failure's own lines belong in the log as well, which can be opened when its settings are readable.
    if (!readLog.lines.empty()) {
      try {
        OpenLog(ReadLogSettings(configFile), readLog, detach);
      } catch (const std::exception&) {
      }
    }
    throw;
  }

  // A flush daemon of the context counts whatever its PID file has become (the run-as user writes its
  // directory): a second one would take the first's ipc endpoints over and write its traffic database beside it.
  if (proc::EarlierInstanceOn("veltor_flushd", configFile, 3) != 0 ||
      proc::RecordedInstance(settings.pidFile, "veltor_flushd\\x00", 3) != 0) {
    fprintf(stderr, "veltor_flushd is already running (PID file %s)\n", settings.pidFile.c_str());
    return kRefused;
  }

  // The log and the PID file are made before the detach, under the detached daemon's mask, so that what
  // cannot be made is said where the start is watched.
  if (detach) umask(proc::kDaemonUmask);
  const std::string logFile = OpenLog(settings, readLog, detach);

  if (CResourcePerms::Root()) {
    const std::string user = config::GetString(configFile, "//App/User");
    CResourcePerms perms(user);
    if (!perms.DropPrivileges()) throw std::runtime_error("Unable to drop privileges to " + user);
  }

  // Filled once the flushers' sockets are bound; a start that fails takes it away again.
  proc::CPidFile::Options pidOptions;
  pidOptions.removeAtEnd = true;
  proc::CPidFile pid;
  if (settings.pidFile.empty()) {
    VELTLOG(ERROR) << "Unable to open PID file  : //StatsEngine/PidFile is not set";
    fprintf(stderr, "veltor_flushd: no PID file: //StatsEngine/PidFile is not set in %s\n", configFile.c_str());
    return 1;
  }
  try {
    pid = proc::CPidFile(settings.pidFile, pidOptions);
  } catch (const proc::PidFileError& e) {
    VELTLOG(ERROR) << "Unable to open PID file  " << settings.pidFile << ": " << e.reason();
    fprintf(stderr, "veltor_flushd: %s\n", e.what());
    return 1;
  }
  // Before any thread: only the calling thread goes on in the detached child.
  if (detach) proc::daemonize();

  // Stop signals go to the signal thread alone: every thread started from here on inherits the mask.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DaemonThreads threads;
  threads.signalThread = std::thread(WaitForStopSignal);
  threads.metronome = std::make_unique<CMetronomeThread>(settings.logRotateSize, settings.logRotateCount);
  threads.metronomeThread = std::thread([m = threads.metronome.get()] { (*m)(); });

  int status = 0;
  try {
    const PublisherEndpoints endpoints = ReadPublisherEndpoints(configFile);
    threads.proxyThread = std::thread([endpoints] { RunPublisherProxy(endpoints); });

    // The existing database is checked before any writer can open its files.
    const std::string trafficRoot = config::GetString(configFile, "/ZYDASurgeConfig/App/TrafficDBRoot", "/tmp");
    if (CPrimedFlushDB primed(trafficRoot); primed.MetasliceExists()) {
      VELTLOG(INFO) << "[FLUSHD] " << "METASLICE exists, will attempt to migrate if required";
      try {
        primed.ApplyMigrations();
      } catch (const std::exception& e) {
        // Nothing is recorded, so the next start repeats the migrations; the files written meanwhile are new.
        VELTLOG(ERROR) << "[FLUSHD] " << "migration failed, going on without it e=" << e.what();
      }
      primed.RecoverSlices();
      if (settings.scanMalformedDBOnStart) {
        VELTLOG(INFO) << "[FLUSHD] CHECK-MALF " << "Entering phase: SCAN and FIX for malformed DB ";
        primed.FixMalformedDB();
      } else {
        VELTLOG(INFO) << "[FLUSHD] CHECK-MALF skipping";
      }
    }

    // The flushes an earlier run had begun and was killed before storing are said before any new one begins.
    ReportFlushesNotStored(BackendStateRoot(configFile));

    const std::vector<std::string>& keys = FlusherMetricKeys();
    for (size_t i = 0; i < shared.size(); ++i) {
      threads.dispatchers.push_back(
          std::make_unique<CDispatcherThread>(shared[i].instance, keys[i], shared[i].connection, configFile));
      threads.dispatcherThreads.emplace_back([d = threads.dispatchers.back().get()] { (*d)(); });
    }
    for (const SFlusherConfig& entry : dedicated) {
      threads.dedicated.push_back(std::make_unique<CLayerThread>(entry.dedicatedProbe, entry.instance,
                                                                 keys[entry.instance], entry.layer, entry.connection,
                                                                 configFile));
      threads.dedicatedThreads.emplace_back([l = threads.dedicated.back().get()] { (*l)(); });
    }
    pid.Fill();
    VELTLOG(INFO) << "PID " << getpid() << " written to file " << settings.pidFile;
    proc::ReportDaemonReady();
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[FLUSHD] start-up failed: " << e.what();
    fprintf(stderr, "veltor_flushd: %s\n", e.what());
    flushd::RequestStop();  // ends the flushers already started
    status = 1;
  }

  threads.JoinFlushers();
  CFlushScheduler::FinishStarts();
  CFlushScheduler::EndPrograms();
  threads.StopServices();
  VELTLOG(DEBUG) << "Deleting PID file " << settings.pidFile;
  pid.Remove();
  VELTLOG(INFO) << "[FLUSHD] veltor_flushd ended";
  return status;
}

}  // namespace

const std::vector<std::string>& FlusherMetricKeys() {
  static const std::vector<std::string> keys = {"fe-f", "fe-p", "fe-a", "fe-g", "fe-k", "fe-h", "fe-e",
                                                "fe-c", "fe-b", "fe-d", "fe-f", "fe-p", "fe-a", "fe-g"};
  return keys;
}

FlushdSettings ReadLogSettings(const std::string& configFile) {
  FlushdSettings settings;
  settings.configFile = configFile;
  settings.logDir = config::GetString(configFile, "//Logging/Logdir", "");
  settings.logTemplate = settings.logDir + "/" + config::GetString(configFile, "//Logging/FlusherLogfile", "");
  settings.logLevel = config::GetString(configFile, "//Logging/FlusherLoglevel", "");
  settings.logRotateSize = config::GetInt(configFile, "//Logging/FlusherLogRotateSize", 5000000);
  settings.logRotateCount = config::GetInt(configFile, "//Logging/FlusherLogRotateCount", 5);
  return settings;
}

FlushdSettings ReadConfiguration(const std::string& configFile, std::vector<SFlusherConfig>& shared,
                                 std::vector<SFlusherConfig>& dedicated, ConfigReadLog& readLog) {
  FlushdSettings settings = ReadLogSettings(configFile);
  settings.scanMalformedDBOnStart = config::GetBool(configFile, "//StatsEngine/ScanMalformedDBOnStart", true);
  settings.pidFile = config::GetString(configFile, "//StatsEngine/PidFile", "");

  std::map<std::string, int> probeLayers;
  config::ForEachChild(configFile, "//Probes", "Probe", [&](void* node) {
    probeLayers[config::GetNodeChildValue(node, "ProbeID")] = config::GetNodeChildInt(node, "Layer");
  });

  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_file(configFile.c_str(), pugi::parse_default | pugi::parse_trim_pcdata, pugi::encoding_auto);
  if (!parsed) throw std::invalid_argument(std::string("Failed to load XML file: ") + parsed.description());
  const pugi::xml_node flushers = doc.select_node("//StatsEngine/Flushers").node();
  if (!flushers) throw std::invalid_argument("Parent node not found: //StatsEngine/Flushers");

  for (pugi::xml_node flusher : flushers.children("Flusher")) {
    const int instance = flusher.child("DBInstance").text().as_int(0);
    for (pugi::xml_node connection : flusher.children("Connection")) {
      SFlusherConfig entry;
      entry.instance = instance;
      entry.connection = connection.text().get();
      const std::string probe = connection.attribute("dedicated").value();
      if (probe.empty()) {
        shared.push_back(entry);
        continue;
      }
      const auto found = probeLayers.find(probe);
      if (found == probeLayers.end()) {
        readLog.lines.emplace_back(true, "Error in config file: Dedicated probe not found in probe layer map: " + probe);
        throw std::runtime_error("Dedicated probe not found in probe layer map: " + probe);
      }
      entry.dedicatedProbe = probe;
      entry.layer = found->second;
      dedicated.push_back(entry);
    }
  }
  readLog.lines.emplace_back(false, "Loaded " + std::to_string(shared.size()) + " shared flusher connections");
  readLog.lines.emplace_back(false, "Loaded " + std::to_string(dedicated.size()) + " dedicated flusher connections");

  // A flusher without a metric key, or a probe on a layer without a queue, would be served wrongly or not at
  // all: such a configuration is refused while the operator is watching the start.
  const size_t keyCount = FlusherMetricKeys().size();
  if (shared.size() > keyCount)
    throw std::runtime_error("Too many shared flusher connections: " + std::to_string(shared.size()) + ", at most " +
                             std::to_string(keyCount));
  for (const SFlusherConfig& entry : dedicated)
    if (entry.instance < 0 || static_cast<size_t>(entry.instance) >= keyCount)
      throw std::runtime_error("DBInstance of dedicated flusher " + entry.connection + " outside 0 to " +
                               std::to_string(keyCount - 1) + ": " + std::to_string(entry.instance));
  for (const auto& [probe, layer] : probeLayers)
    if (layer < 0 || layer >= CDispatcherThread::kLayers)
      throw std::runtime_error("Layer of probe " + probe + " outside 0 to " +
                               std::to_string(CDispatcherThread::kLayers - 1) + ": " + std::to_string(layer));

  return settings;
}

int FlushdMain(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    PrintUsage();
    return kRefused;
  }
  const std::string first = argv[1];
  if (first == "--version") {
    printf("%d.%d.%d\n", VELTOR_VERSION_MAJOR, VELTOR_VERSION_MINOR, VELTOR_VERSION_BUILD);
    return 0;
  }
  if (first == "--help") {
    PrintUsage();
    return 0;
  }
  if (argc == 2) {
    PrintUsage();
    return kRefused;
  }
  const std::string configFile = argv[2];
  if (!MiscUtils::ValidFile(configFile)) {
    PrintUsage();
    fprintf(stderr, "\n\nInvalid config file %s\n", configFile.c_str());
    return kRefused;
  }
  bool detach = false;
  if (first == "-demon") {
    if (configFile[0] != '/') {
      fprintf(stderr, "Specify full pathnames with -demon : %s \n", configFile.c_str());
      return kRefused;
    }
    detach = true;
  } else if (first != "-nodemon") {
    PrintUsage();
    return kRefused;
  }
  try {
    return Run(configFile, detach);
  } catch (const std::exception& e) {
    VELTLOG(FATAL) << "[FLUSHD] start-up failed: " << e.what();
    fprintf(stderr, "veltor_flushd: %s\n", e.what());
    return 1;
  }
}
