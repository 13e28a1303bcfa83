#pragma once
// The statistics back end of one back-end engine of a context: its settings, its flush socket to the hub
// (directly, or through the multi-homed socket when a partner hub is configured) with OPEN_ENGINE and
// CLOSE_ENGINE, its traffic database, home networks, statistics pages, back-end Lua scripts, the run
// statistics (engine 0) and a non-blocking handle on the feedback queue. It is built, used and destroyed on
// its meter pipe's thread and takes no lock. Log prefix "[TSE:<n>]".
//
// Construction is all-or-nothing: the engine is connected, open at the hub and initialised, or the
// constructor throws after logging why; whatever it had opened at the hub is closed again first.
//
// The traffic database and its groups reach it as their ITrafDBOwner; tests and tools that need only that
// build the engine from Settings, without a hub or a database.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engines/LuaDBEngineHosts.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/pipeline/PipelineContextBase.h"
#include "engine/pluginhost/MinimalContainer.h"

class CXTrafDB;
class CMultiHomedSocket;
namespace veltor::hublink {
class CDrainedClose;
}

class CTrafficStatsEngine : public ITrafDBOwner {
 public:

  struct Settings {
    std::string instanceId = "0";  // decimal digits; engine 0 does the engine-wide work
    std::string configFile;        // the context's configuration file
    std::string dbRoot;            // "ZYDASurgeConfig/App/DBRoot"
    int maxTCARangeAlerts = 100;   // "ZYDASurgeConfig/Tuning/MaxTCARangeAlerts"
    void* flushSocket = nullptr;   // every FLUSHER message of a global flush goes out on it
    CPMSQueue* feedbackQueue = nullptr;  // records back into the packet pipeline; null drops them
    const CHomeNetworks* homeNetworks = nullptr;
    ItemTCAFactory itemTCAs;       // empty: counter groups keep no threshold alerts
    SessTrackerTCAFactory sessTrackerTCAs;  // empty: session trackers keep no threshold alerts
    CTSEConfig config;             // the settings a running engine reads from the configuration file
  };

  // The teardown waits while the hub takes what the flush socket still holds (CLOSE_ENGINE last) and gives up
  // after this long without progress, so that a hub that stopped reading cannot hold the process for ever: long
  // for a flush daemon that only pauses, short enough that the stop and its last flush end well within the 30 s
  // its agent gives it, so that it ends by itself and says what the hub never read.
  static constexpr int kCloseQuietMs = 20000;
  // The same while no connection to the hub is up (its flush daemon is not there, so nothing can go out until
  // it is back): short enough that an engine's last flush and this wait end well within the 30 s its agent
  // gives it to stop, so that it ends by itself and says what the hub never got.
  static constexpr int kCloseAbsentMs = 10000;
  // A stopped engine's sends and close end this long after the stop signal at the latest, however long its last
  // flush took to come (a loaded machine): the rest of the 30 s its agent gives it is for its exit.
  static constexpr int kStopWithinMs = 25000;
  // `boundMs`, or what is left of kStopWithinMs (1 s at least) once a stop was asked for.
  static int StopBound(int boundMs);

  // The back-end engine `engineId` (decimal text) of this process, on the context configuration file
  // g_strConfigFile; `queue` is the processing engine's feedback queue, or null (initdb mode). Throws
  // std::domain_error (hub check, bind, initialisation), the configuration reader's errors, the framing's
  // errors of a failed OPEN_ENGINE and std::out_of_range for a hub without an endpoint for this engine.
  CTrafficStatsEngine(const std::string& engineId, CPMSQueue* queue);
  // A view for the traffic database's tests and tools: no hub link, no database, no files.
  explicit CTrafficStatsEngine(Settings settings);
  // Deletes the traffic database, sends CLOSE_ENGINE, closes the flush socket and ends the hub link.
  ~CTrafficStatsEngine() override;
  CTrafficStatsEngine(const CTrafficStatsEngine&) = delete;
  CTrafficStatsEngine& operator=(const CTrafficStatsEngine&) = delete;

  // Registers with `trafdb` the group kinds a back end loads beside its counter groups (session, alert,
  // resource and FTS groups); a tool that builds a traffic database over a view calls it before Init so that
  // it loads every group the context configures.
  static void AddGroupKinds(CXTrafDB& trafdb);

  // What the traffic database and its groups read (ITrafDBOwner), and the engine's own.
  const std::string& InstanceId() const override { return m_settings.instanceId; }
  int EngineNumber() const override { return m_engineNumber; }
  const std::string& ConfigFile() const override { return m_settings.configFile; }
  const std::string& DBRoot() const override { return m_settings.dbRoot; }
  int MaxTCARangeAlerts() const override { return m_settings.maxTCARangeAlerts; }
  void* FlushSocket() const override { return m_settings.flushSocket; }
  void SendFlushEnd(const FLUSHER::Message& msg, const std::string& what, uint64_t messages) override;
  CNBQueue& Feedback() override { return m_feedback; }
  const CHomeNetworks* HomeNetworks() const override { return m_settings.homeNetworks; }
  const ItemTCAFactory& ItemTCAs() const override { return m_settings.itemTCAs; }
  const SessTrackerTCAFactory& SessTrackerTCAs() const override { return m_settings.sessTrackerTCAs; }
  const CTSEConfig& Config() const override { return m_Config; }
  const std::string& LogPrefix() const { return m_strLogPrefix; }
  CXTrafDB* TrafDB() const { return m_pTrafDB.get(); }
  IVeltorContainer* Container() { return &m_Container; }
  bool FinalFlush() const override { return m_bFinalFlush; }
  // The meter pipe's flush stage sets it before the last global flush at shutdown. From then on a send to a
  // hub that takes nothing waits at most the close's bound (kCloseQuietMs, or kCloseAbsentMs with no
  // connection up), and after one that ran out the stop waits for the hub no more.
  void SetFinalFlush();
  // Set before the last flush of an import's input, which comes before the final flush (see CEndOfRun).
  bool InputEnded() const override { return m_bInputEnded || m_bFinalFlush; }
  void SetInputEnded() { m_bInputEnded = true; }
  // The meter pipe's flush stage sets it before every global flush (the flush's own time when nothing is
  // idle after it).
  timeval FlushDueTime(const timeval& flushTime) const override {
    return timercmp(&m_flushDue, &flushTime, >) ? m_flushDue : flushTime;
  }
  void SetFlushDue(const timeval& due) { m_flushDue = due; }

  // The page of 64-bit counters named `page`, labelled with `names` on first use; it lives as long as the
  // engine. A running engine's pages are in its statistics file (StatsFilePath); a view keeps them in memory.
  uint64_t* GetFilterStats(const std::string& page, const std::vector<const char*>& names) override;
  const std::map<std::string, std::vector<uint64_t>>& StatsPages() const { return m_pages; }
  // "<DBRoot>/run/<kind>pipe_<n>": one name per back end, which each run makes anew and leaves for a reader
  // after it (the next start removes it with the rest of the earlier run's files).
  std::string MakeStatsFilePath(const std::string& engineId, const std::string& kind) const;
  // Where the back ends of the context `configFile` keep their statistics files, and the names of those files
  // as this release and earlier ones made them (one per run, the engine object's address in it), for the
  // start-up's removal of an earlier run's.
  static std::string StatsFileDirectory(const std::string& configFile);
  static constexpr const char* kStatsFileNames = "stenginepipe(0x[0-9a-f]+)?_[0-9]+";
  std::string StatsFilePath() const { return m_PipeContext ? m_PipeContext->StatsPath() : std::string(); }

  // Rescans the back-end script directories (after every END_ENGINE_FLUSH too).
  void ReloadLuaPlugins() override;
  // Engine 0 only: adds this run's row to RUNSTATS.SQDB / refreshes its LastUpdate. False after a database
  // error (logged); UpdateRunStats is true at once on other engines and when no row was added. Both wait up
  // to kRunStatsBusyMs for a lock another connection holds. The traffic database updates every 60th
  // metronome tick.
  bool InitRunStats();
  bool UpdateRunStats() override;
  int32_t RunStatsRowID() const { return m_nRunStatsRowID; }
  static constexpr int kRunStatsBusyMs = 5000;

 private:
  bool LoadSettings();
  bool Initialize();
  // Returns when the context runs on the hub or its partner; throws otherwise.
  void CheckHub();
  void Bind();
  bool BindZMQEndpoint();
  bool BindZMQEndpoint_HA_Pair();
  void SendOpenEngine();
  void SendCloseEngine();
  // Closes the flush socket once the hub has read all of it (or took nothing for kCloseQuietMs), ends the
  // context and the multi-homed thread.
  void ReleaseHubLink();
  std::string RunStatsPath() const;

  Settings m_settings;
  int m_engineNumber;
  std::string m_strEngineID;
  std::string m_strLogPrefix;
  std::string m_strDBRoot;
  std::string m_strConfigDB;
  CTSEConfig m_Config;
  CNBQueue m_feedback;
  CHomeNetworks m_HomeNetworks;
  std::unique_ptr<CPipelineContextBase> m_PipeContext;
  std::set<std::string> m_pageNames;  // the statistics file keeps the names' addresses
  std::map<std::string, std::vector<uint64_t>> m_pages;
  void* m_pZmqContext = nullptr;
  void* m_pFlushSocket = nullptr;
  std::unique_ptr<veltor::hublink::CDrainedClose> m_pCloser;  // the flush socket's close
  std::unique_ptr<CMultiHomedSocket> m_pMultiHomed;  // the forwarding thread's stop handle
  std::thread m_multiHomedThread;
  bool m_bOpen = false;  // OPEN_ENGINE sent, CLOSE_ENGINE owed
  std::unique_ptr<CLuaDBEngineHosts> m_LuaHosts;
  int32_t m_nRunStatsRowID = 0;
  CMinimalContainerImpl m_Container;
  bool m_bFinalFlush = false;
  bool m_bInputEnded = false;
  timeval m_flushDue{0, 0};
  std::unique_ptr<CXTrafDB> m_pTrafDB;  // last: destroyed first, while every member it uses still lives
};
