#pragma once
// The traffic database of one back-end engine: the container of its statistics groups (counter groups
// here; session, alert, resource and full-text-search groups are group kinds added through IGroupKind),
// the record operations of its meter pipeline, the global flush at the end of each flush slice and the
// reload of threshold alerts when the configuration database changes. Loading runs on the thread that
// builds the engine, everything else on the engine's meter-pipeline thread; the only lock taken is the
// process-wide configuration-load mutex, which the load and the reload hold for their whole run, so that one
// traffic database of the process reads the configuration database at a time.

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/metering/ActiveGuidTable.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/EdgeTable.h"
#include "engine/metering/Flushable.h"
#include "engine/metering/RunStats.h"

namespace sqlite3x {
class sqlite3_connection;
class sqlite3_cursor;
}  // namespace sqlite3x

class ITrafDBOwner;
class CScopedTimeLog;
class CXAlertGroup;
class CXFTSGroup;
class CXResourceGroup;
class CXSessionGroup;
class IAlertMonitor;
class IFTSMonitor;
class IResourceMonitor;
class ISGMonitor;
class IFlowTrackerScript;
class CXSTDomains;

// The group kinds besides counter groups, in the order they load and flush.
enum class EGroupKind { Session = 0, Alert = 1, Resource = 2, FTS = 3 };
inline constexpr int kGroupKinds = 4;

// How one group kind loads from its configuration table and takes part in the engine-wide broadcasts. The
// kind's record operations find their groups with CXTrafDB::FindGroup.
class IGroupKind {
 public:
  virtual ~IGroupKind() = default;
  virtual const char* TimerLabel() const = 0;  // "Proc_SG"
  virtual const char* Sql() const = 0;
  // Whether a row of the query is used; a kind whose query filters answers true. A skipped row is logged
  // by the kind.
  virtual bool RowUsed(sqlite3x::sqlite3_cursor& row, const std::string& logPrefix) {
    (void)row, (void)logPrefix;
    return true;
  }
  // A group built from the row, or null when the group refuses it (the load then fails).
  virtual std::unique_ptr<IFlushable> Make(ITrafDBOwner* engine, sqlite3x::sqlite3_cursor& row) = 0;
  // GUID of a group that Make built.
  virtual void SecondStage(IFlushable& group, sqlite3x::sqlite3_connection& db) { (void)group, (void)db; }
  // "Successfully Loaded ..." after the last row; the failure message of CXTrafDB::LoadConfig.
  virtual std::string LoadedMessage(size_t groups) const = 0;
  virtual const char* FailureMessage() const = 0;
  // Threshold-alert reload when the configuration database changed.
  virtual void ReloadTCAs(IFlushable& group, sqlite3x::sqlite3_connection& db) { (void)group, (void)db; }
  virtual void ClearStabbers(IFlushable& group) { (void)group; }
};

// A Lua engine monitor (an "enginemonitor" script).
class IEngineMonitor {
 public:
  virtual ~IEngineMonitor() = default;
  virtual void AttachSite(ITrafDBOwner* engine) { (void)engine; }
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnBeginFlush(long seconds) { (void)seconds; }
  virtual void OnEndFlush(long seconds) { (void)seconds; }
  virtual void DrainAsyncResponses() {}
  virtual void OnMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  virtual bool IsSameSource(const std::string& path) const {
    (void)path;
    return false;
  }
};

// The groups of one global flush, drained in the calling thread one after the other. A group whose flush
// throws is reported and the others are still flushed.
class CFlushPool {
 public:
  void Add(IFlushable* group) { m_queue.push_back(group); }
  // False when some group's flush threw.
  bool Run(const timeval& flushTime);
  int Processed() const { return m_processed; }
  int Failed() const { return m_failed; }

 private:
  std::vector<IFlushable*> m_queue;
  int m_processed = 0;
  int m_failed = 0;
};

struct lua_State;

class CXTrafDB {
 public:
  using GroupMap = std::map<GUID, std::unique_ptr<IFlushable>, veltor::metering::GuidOrder>;
  using CounterMap = std::map<GUID, std::unique_ptr<CXCounterGroup>, veltor::metering::GuidOrder>;

  // Loads the active GUID table from the engine's configuration file (throws what that throws).
  explicit CXTrafDB(ITrafDBOwner* engine);
  ~CXTrafDB();
  CXTrafDB(const CXTrafDB&) = delete;
  CXTrafDB& operator=(const CXTrafDB&) = delete;

  // Registers the loader of a group kind; before Init.
  void AddGroupKind(EGroupKind kind, std::unique_ptr<IGroupKind> loader);

  bool Init(const std::string& configDbPath);
  bool LoadConfig(const std::string& configDbPath);
  bool LoadCounterGroups(sqlite3x::sqlite3_connection& db);
  bool LoadGroups(EGroupKind kind, sqlite3x::sqlite3_connection& db);
  void SetFlushWindow(uint32_t ms);

  // Always true; failures are logged. Throws what the flush socket's sends throw outside a group's flush.
  bool GlobalFlush(const timeval& t);
  // Queues the flow feedback the back end has packed so far (CNBQueue::PackedRoom); its thread only.
  void SendPackedFeedback();
  // The flush time of a flush at t, and the window start it sets (exposed for tests through GlobalFlush).
  timeval FlushTimeFor(const timeval& t);
  // Reloads the threshold alerts of every group; false when the database could not be read (the next
  // flush tries again).
  bool CheckConfigReload();
  // Whether VELTOR_CI_TCAS has rows; a database error is logged and gives false (and *readable false).
  bool HasCITCAs(sqlite3x::sqlite3_connection& db, bool* readable = nullptr);

  // Record operations of counter groups.
  void UpdateCounter(const GUID& guid, const char* key, const int* meters, const long* values, size_t count,
                     const timeval& t);
  void UpdateCounter(const GUID& guid, const char* key, int meter, long value, const timeval& t) {
    UpdateCounter(guid, key, &meter, &value, 1, t);
  }
  void UpdateKey(const GUID& guid, const char* key, const char* label, const char* description);
  void SetKeyAttribute(const GUID& guid, const char* key, const char* name, const char* value);
  void SubscribeCounterItem(const GUID& guid, const char* key, void* context);
  void UnsubscribeCounterItem(const GUID& guid, const char* key);
  void SubscribeTopper(const GUID& guid, int meter, void* context);
  void UnsubscribeTopper(const GUID& guid, int meter);
  void UpdateCardinality(const GUID& guid, const char* key, int cardId, uint32_t hash);
  void AddEdge(const GUID& subject, const char* subjectKey, const GUID& vertex, const char* vertexKey);
  void UpdateCustomState(const GUID& guid, const timeval& t, uint32_t length, const void* payload);
  // Alert records, by the alert group's GUID; an unknown GUID is logged every time (WARN).
  void UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE* rec);
  void UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE_TCA* rec);
  void UpdateAlert(const GUID& guid, const PMS_ALERT_UPDATE_BL* rec);
  // A resource record, by the group's GUID; an unknown GUID is logged (WARN) at most once per 30 s of record
  // time.
  void UpdateResource(const GUID& guid, const PMS_RESOURCE_GROUP_UPDATE* rec);
  // A document record, by the group's GUID; an unknown GUID is passed over silently.
  void UpdateFTS(const GUID& guid, const PMS_FTS_UPDATE* rec);
  void SubscribeAlerts(const GUID& guid, void* context);
  void UnsubscribeAlerts(const GUID& guid);
  void OnMetronome(long tick, long interval);
  void ClearAllStabbers();
  // Executes one pipeline record of the types above (the meter pipeline's dispatch); other types are
  // ignored. The record stays the caller's. Returns whether the type was known.
  bool Execute(const PMS_BASE* rec);
  // What Execute of a counter update looks up, found some records ahead of it (LookAhead), so that the meter
  // pipe's loop can load the key's slot, item and chain while earlier records run (Prefetch, step 0 to 3),
  // and Execute(rec, ahead) finds the group only once and hashes no key whose record carries its word.
  // `group` is null for every other record and for a GUID without a group, which Execute(rec, ahead) then
  // runs as Execute(rec) does.
  struct SLookAhead {
    CXCounterGroup* group = nullptr;
    uint32_t hash = 0;
    uint32_t keyLength = 0;
    uint32_t second = 0;
  };
  SLookAhead LookAhead(const PMS_BASE* rec) const;
  // Inlined into the pipe's loop, where `step` is a constant: a call for each of four steps of every record
  // cost more than the loads it starts.
  [[gnu::always_inline]] static void Prefetch(const SLookAhead& ahead, int step) {
    if (ahead.group == nullptr) return;
    if (step == 0)
      ahead.group->PrefetchSlot(ahead.hash);
    else if (step == 1)
      ahead.group->PrefetchItem(ahead.hash);
    else if (step == 2)
      ahead.group->PrefetchChain(ahead.hash);
    else
      ahead.group->PrefetchClose(ahead.hash, ahead.second);
  }
  bool Execute(const PMS_BASE* rec, const SLookAhead& ahead);
  // The meter ids and values a multi-meter record carries (PMS_MX_SLOTS room in each); returns their number.
  static size_t UnpackMultiplex(const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* rec, int* meters, long* values);

  void AddLuaTimer(std::unique_ptr<IEngineMonitor> monitor);
  void InstallCGFMMonitor(const GUID& target, std::unique_ptr<ICGMonitor> monitor);
  // A session-group monitor for the group its script names; dropped without that group.
  void InstallSGFMMonitor(const GUID& target, std::unique_ptr<ISGMonitor> monitor);
  // A flow-tracker script for the default session group, when it is loaded; its script tracker keeps it.
  void InstallFlowTracker(std::unique_ptr<IFlowTrackerScript> script);
  CXSTDomains& DomainTracker() { return *m_domainTracker; }
  // An alert monitor for the alert group its script names; dropped without that group.
  void InstallAlertMonitor(const GUID& target, std::unique_ptr<IAlertMonitor> monitor);
  // Resource and FTS monitors for the group their script names; dropped without that group.
  void InstallResourceMonitor(const GUID& target, std::unique_ptr<IResourceMonitor> monitor);
  void InstallFTSMonitor(const GUID& target, std::unique_ptr<IFTSMonitor> monitor);
  void UninstallLuaMonitors(const std::string& path);
  // Sets T.countergroups, alertgroups, resourcegroups, ftsgroups and sessiongroups (tables of group name ->
  // GUID text), T.enginetype ("backend"), T.backend (true) and T.backend_engineid (the engine id as text);
  // nothing without a table T.
  void PushLuaEngineInfo(lua_State* L) const;

  CXCounterGroup* FindCounterGroup(const GUID& guid) const;
  CXSessionGroup* FindSessionGroup(const GUID& guid) const;
  CXAlertGroup* FindAlertGroup(const GUID& guid) const;
  void ListAlertGroups(std::vector<CXAlertGroup*>& out) const;
  CXResourceGroup* FindResourceGroup(const GUID& guid) const;
  CXFTSGroup* FindFTSGroup(const GUID& guid) const;
  IFlushable* FindGroup(EGroupKind kind, const GUID& guid) const;
  void ListCounterGroups(std::vector<CXCounterGroup*>& out) const;
  // The counter group of an active GUID through the slot table; null when absent or not loaded.
  CXCounterGroup* FindCounterSlot(const GUID& guid) const;
  const CounterMap& CounterGroups() const { return m_counterGroups; }
  const GroupMap& Groups(EGroupKind kind) const { return m_groups[static_cast<int>(kind)]; }
  const std::string& ConfigDbPath() const { return m_configDbPath; }
  const std::string& ConfigHash() const { return m_configHash; }
  const timeval& WindowStart() const { return m_windowStart; }
  CEdgeTable* Edges() const { return m_edgeTable.get(); }
  CActiveGuidTable& ActiveGuids() { return m_activeCounterGuids; }
  // The capture disk's reader, built from the engine's configuration.
  const CDiskIOStats& DiskStats() const { return *m_diskStats; }

 private:
  void PushRunStats(const timeval& T, CScopedTimeLog& timer);
  template <typename Fn>
  void ForEachGroupMetronomeOrder(Fn&& fn);
  void SendEngineFrame(bool begin, const timeval& T);
  uint64_t m_flushSentFrom = 0;  // EnvelopesSent() before the open engine flush's BEGIN
  // Defined with the session groups (engine/sessions/TrafDBSessions.cc), as are FindSessionGroup and the
  // session monitors' installers.
  bool ExecuteSession(const PMS_BASE* rec);
  // The group of a session update; a missing one is logged once.
  CXSessionGroup* SessionGroupOfUpdate(const GUID& guid);
  void UninstallSessionMonitors(const std::string& path);
  // Defined with the alert groups (engine/alerts/TrafDBAlerts.cc).
  bool ExecuteAlert(const PMS_BASE* rec);
  CXAlertGroup* AlertGroupOfUpdate(const GUID& guid) const;
  void UninstallAlertMonitors(const std::string& path);
  // Defined with the resource and FTS groups (engine/sessions/TrafDBResources.cc).
  bool ExecuteResource(const PMS_BASE* rec);
  void UninstallResourceMonitors(const std::string& path);

  std::string m_logPrefix;
  CounterMap m_counterGroups;
  std::array<GroupMap, kGroupKinds> m_groups;
  std::array<std::unique_ptr<IGroupKind>, kGroupKinds> m_kinds;
  ITrafDBOwner* m_engine;
  std::unique_ptr<CXSTDomains> m_domainTracker;
  uint32_t m_flushWindowMs = 10000;
  uint32_t m_flushWindowSecs = 0;
  timeval m_windowStart{0, 0};
  timeval m_lastCounterUpdate{0, 0};
  std::string m_configDbPath;
  bool m_counterMissLogged = false;
  bool m_sessionMissLogged = false;
  bool m_resourceMissLogged = false;
  int64_t m_lastResourceMissLog = 0;
  CActiveGuidTable m_activeCounterGuids;
  std::array<CXCounterGroup*, CActiveGuidTable::kCapacity> m_counterGroupSlots{};
  OSProcess m_ownProcess;
  CProcStatReader m_procStat;
  std::unique_ptr<CDiskIOStats> m_diskStats;
  std::vector<std::unique_ptr<IEngineMonitor>> m_luaTimers;
  std::string m_configHash;
  std::unique_ptr<CEdgeTable> m_edgeTable;
};
