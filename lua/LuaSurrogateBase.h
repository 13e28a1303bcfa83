#pragma once
// The base of every Lua script host: discovery of a script of the subclass's kind in a scratch state, the
// script's own state (package path, "veltorstate", the classes, T and T.async), onload/onunload, channel
// messages, the asynchronous workers and the re-entry of their results, and one format for script errors.
//
// The owner (a pipeline stage, the alert pipeline or a back-end engine) builds the host, calls its callbacks
// on its own thread only, drains the response queue from there (PopAsyncResponse, ProcessAsyncResponse) and
// destroys the host. The shadow channel listener made at attach delivers on the broadcasting thread under
// the state lock, so a subclass whose owner may call the script while broadcasts arrive holds StateLock()
// around its calls; the hosts whose scripts run on a packet stage's hot path defer instead
// (DeferShadowMessages), and their owners deliver at FlushShadowMessages. Workers share only the two
// bounded queues with the host.

#include <lua.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lua/TaskScheduler.h"
#include "sdk/KovaBase.h"

class IVeltorContainer;
class IVeltorStatsEngine;
class CLuaShadowListener;

class CLuaSurrogateBase {
 public:
  using StateFn = std::function<bool(lua_State*)>;

  CLuaSurrogateBase(const std::string& scriptPath, const std::string& searchPath, int hostId);
  virtual ~CLuaSurrogateBase();
  CLuaSurrogateBase(const CLuaSurrogateBase&) = delete;
  CLuaSurrogateBase& operator=(const CLuaSurrogateBase&) = delete;

  // The subclass switches its callbacks off (references to -1) and logs its own line.
  virtual void DisableCalls() {}

  bool Base_DiscoverCap(const std::string& kind, const StateFn& probe);
  bool Base_DiscoverCap(const std::string& kind, const StateFn& preload, const StateFn& probe);
  bool Base_AttachSite(IVeltorContainer* container, const StateFn& setup);
  bool Base_AttachSite(const StateFn& setup) { return Base_AttachSite(nullptr, setup); }
  bool Base_DetachSite();

  bool SafeCall(lua_State* L, int nargs, int nresults, int handler, const char* name);
  bool ReportPcallError(lua_State* L, const char* name);
  void ReportLuaError(const std::string& message);
  void ReportLuaError(const std::string& message, const std::string& detail);

  bool OnMessage(const std::string& id, const std::string& message);

  // Blocking post (the host's queue is bounded); ownership passes to the workers. Null asks one to quit.
  void PushAsyncRequest(CTaskScheduler::TskRequest* request);
  // The same without waiting: false, and the request still the caller's, when the queue is full.
  bool TryPushAsyncRequest(CTaskScheduler::TskRequest* request) { return m_requests.try_push(request); }
  CTaskScheduler::TskResponse* PopAsyncResponse();
  bool ProcessAsyncResponse(IVeltorStatsEngine* engine, CTaskScheduler::TskResponse* response);
  void CallReentry(CTaskScheduler::TskResponse* response);
  // Pops, runs and frees every queued response; the number run.
  int DrainAsyncResponses(IVeltorStatsEngine* engine);
  bool FlushShadowMessages();
  // What the shadow listener's immediate deliveries take; recursive, so a call that broadcasts still hears.
  std::recursive_mutex& StateLock() { return m_stateLock; }

  void SetMonitorGroup(const IID& guid, const std::string& name);
  bool HasMonitorGroup() const { return m_hasMonitorGroup; }
  IID GetMonitorGroupGUID() const { return m_monitorGuid; }
  void PublishMonitorGroup(lua_State* L);
  bool IsSameSource(const std::string& path) const { return path == m_scriptPath; }
  std::string GetLastError() const { return m_lastError; }
  void RedirectPrint(lua_State* L);

  const std::string& ScriptPath() const { return m_scriptPath; }
  const std::string& FileName() const { return m_fileName; }
  const std::string& PluginName() const { return m_name; }
  const std::string& Description() const { return m_description; }
  const std::string& Author() const { return m_author; }
  int VersionMajor() const { return m_versionMajor; }
  int VersionMinor() const { return m_versionMinor; }
  const std::string& SearchPath() const { return m_searchPath; }
  lua_State* ScriptState() const { return m_state; }
  const std::set<std::string>& Subscriptions() const { return m_subscriptions; }
  size_t WorkerCount() const { return m_workers.size(); }
  // The channel listener of the shadow delivery, or null (no container, or no onmessage).
  CLuaShadowListener* ShadowListener() const { return m_shadow.get(); }
  // "[<file>] ", the prefix of the host's log lines.
  std::string Prefix() const { return "[" + m_fileName + "] "; }

 protected:
  // After Base_AttachSite: the shadow listener, if any, queues broadcasts until FlushShadowMessages.
  void DeferShadowMessages();

  IID m_monitorGuid{};
  std::string m_monitorName;
  std::string m_monitorGuidText;
  bool m_hasMonitorGroup = false;
  std::string m_scriptPath;
  std::string m_fileName;
  lua_State* m_state = nullptr;
  std::string m_name, m_description, m_author;
  int m_versionMajor = 0, m_versionMinor = 0;
  int m_hostId;
  std::string m_searchPath;
  std::string m_lastError;
  std::set<std::string> m_subscriptions;
  int m_onMessage = -1;

 private:
  void StartWorker();
  void PrepareState(lua_State* L);
  bool RunOnload();
  bool PathFits() const;

  std::vector<std::unique_ptr<std::thread>> m_workers;
  CTaskScheduler::RequestQueue m_requests;
  CTaskScheduler::ResponseQueue m_responses;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_redirectWarned{false};
  std::unique_ptr<CTaskScheduler> m_scheduler;
  std::recursive_mutex m_stateLock;  // taken by the shadow listener's deliveries
  std::unique_ptr<CLuaShadowListener> m_shadow;
};
