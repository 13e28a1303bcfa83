#pragma once
// The back-end monitor scripts: script hosts that a back-end engine's traffic database owns and calls on
// the engine's meter-pipe thread. Each is built from a script path and its engine, probed (DiscoverCap) by
// the engine's script host and installed in the traffic database, which attaches it. Every callback gets
// the `dbengine` object first.
//
// A failing filter callback counts as "send", so a broken script never withholds its group's data; the
// failures of one flush are reported in one ERROR line with their count.

#include <lua.hpp>

#include <functional>
#include <string>

#include "engine/engines/LuaDBEngine.h"
#include "engine/engines/LuaItems.h"
#include "engine/alerts/AlertMonitor.h"
#include "engine/metering/CGMonitors.h"
#include "engine/metering/TrafficDB.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/FlowTrackerScript.h"
#include "engine/sessions/ResourceGroup.h"
#include "engine/sessions/SGMonitors.h"
#include "lua/LuaSurrogateBase.h"

class CLuaTable;

// What the monitor kinds share: the engine, the two-step discovery with the engine's description table,
// the attach over the engine's container and the delivery of finished asynchronous tasks.
class CLuaBackendMonitor : public CLuaSurrogateBase {
 public:
  // `db` is the engine's traffic database unless another is given.
  CLuaBackendMonitor(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr);

 protected:
  // `rule` reads the kind's sub-table and throws when the script lacks what the kind needs.
  bool DiscoverKind(const char* label, const char* kind, const std::function<void(const CLuaTable&)>& rule);
  // `step` registers the kind's classes and takes the callbacks from the sub-table.
  bool AttachKind(const char* kind, const std::function<void(lua_State*, const CLuaTable&)>& step);
  void DrainResponses();
  // Pushes the callback and the engine object; false (nothing pushed) when the callback is off.
  bool Enter(int reference);
  // callback(engine, now, tick, interval) and callback(engine, seconds), when on.
  void CallMetronome(int reference, long now, long tick, long interval);
  void CallTime(int reference, const char* name, long seconds);
  void PushEngineInfo(lua_State* L) const;
  // AttachKind, with a failure reported and the script disabled; the stack is emptied.
  void AttachGuarded(const char* kind, const std::function<void(lua_State*, const CLuaTable&)>& step);
  static int RefOf(const CLuaTable& table, const char* name);
  // The WARN line of a script whose onload refused it.
  static void LogDisabled(const char* tag);

  // A filter call: the answer, or `fallback` when the call fails, counting the failure for the flush's
  // one ERROR line. Stack emptied.
  struct FilterFailures {
    long count = 0;
    std::string first;
  };
  void NoteFilterFailure(FilterFailures& failures);
  // Calls the filter already pushed with `nargs` arguments for one boolean: a failure or another type is true.
  bool CallFilter(int nargs, FilterFailures& failures);
  void ReportFilterFailures(FilterFailures& failures, const char* name);
  // Logs the filter's wrong-type line.
  void ReportNotBoolean();

  CXTrafDB* DB() const;

  CTrafficStatsEngine* m_engine;
  CXTrafDB* m_db;
  CTrafficStatsEngineSite m_site;
};

class CLuaSurrogateCGFM : public CLuaBackendMonitor, public ICGMonitor {
 public:
  CLuaSurrogateCGFM(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaBackendMonitor(scriptPath, engine, db) {}
  ~CLuaSurrogateCGFM() override { Base_DetachSite(); }

  bool DiscoverCap();
  void DisableCalls() override;

  void AttachSite(ITrafDBOwner* engine) override;
  void DetachSite() override { Base_DetachSite(); }
  bool IsSameSource(const std::string& path) const override { return CLuaSurrogateBase::IsSameSource(path); }
  void DrainAsyncResponses() override { DrainResponses(); }
  void OnMessage(const std::string& id, const std::string& text) override { CLuaSurrogateBase::OnMessage(id, text); }

  void OnBeginFlush(long seconds) override;
  bool FlushFilter(long time, const char* key, int count, int64_t* values) override;
  void OnFlush(long time, const char* key, int count, const int64_t* values) override;
  void OnEndFlush() override;
  bool OnBeginTopperFlush(long time, int tableMeter) override;
  bool TopperFlushFilter(const char* key, long value) override;
  void OnTopperFlush(const char* key, long value) override;
  void OnEndTopperFlush(int tableMeter) override;
  void OnUpdate(const char* key, const timeval& ts, size_t count, const int* meters, const long* values,
                int meterCount) override;
  void OnNewKey(const char* key, long seconds) override;
  void OnMetronome(long now, long tick, long interval) override;

 private:
  void CallKeyValues(int reference, const char* name, long time, const char* key, int count, const int64_t* values);

  int m_onMetronome = -1, m_onBeginFlush = -1, m_onFlush = -1, m_onEndFlush = -1, m_onBeginTopperFlush = -1,
      m_onTopperFlush = -1, m_onEndTopperFlush = -1, m_onUpdate = -1, m_onNewKey = -1, m_onFlushFilter = -1,
      m_onTopperFlushFilter = -1;
  FilterFailures m_flushFailures, m_topperFailures;
};

class CLuaSurrogateTimer : public CLuaBackendMonitor, public IEngineMonitor {
 public:
  CLuaSurrogateTimer(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaBackendMonitor(scriptPath, engine, db) {}
  ~CLuaSurrogateTimer() override { Base_DetachSite(); }

  bool DiscoverCap();
  void DisableCalls() override;

  void AttachSite(ITrafDBOwner* engine) override;
  bool IsSameSource(const std::string& path) const override { return CLuaSurrogateBase::IsSameSource(path); }
  void DrainAsyncResponses() override { DrainResponses(); }
  void OnMessage(const std::string& id, const std::string& text) override { CLuaSurrogateBase::OnMessage(id, text); }
  void OnMetronome(long now, long tick, long interval) override;
  void OnBeginFlush(long seconds) override;
  void OnEndFlush(long seconds) override;

 private:
  int m_onMetronome = -1, m_onBeginFlush = -1, m_onEndFlush = -1;
};

// The monitors of one group's items (flows, alerts, resources, documents): the calls the four kinds share.
// `Item` is lent to the script through `PushItem` for one call. The script's finished asynchronous tasks are
// delivered at the start of every flush of its group.
template <class Interface, class Item, void (*PushItem)(lua_State*, Item*)>
class CLuaItemMonitor : public CLuaBackendMonitor, public Interface {
 public:
  CLuaItemMonitor(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db)
      : CLuaBackendMonitor(scriptPath, engine, db) {}
  ~CLuaItemMonitor() override { Base_DetachSite(); }

  void DetachSite() override { Base_DetachSite(); }
  bool IsSameSource(const std::string& path) const override { return CLuaSurrogateBase::IsSameSource(path); }
  void OnMessage(const std::string& id, const std::string& text) override { CLuaSurrogateBase::OnMessage(id, text); }
  void OnMetronome(long now, long tick, long interval) override { CallMetronome(m_onMetronome, now, tick, interval); }
  void OnBeginFlush(long seconds) override {
    DrainResponses();
    CallTime(m_onBeginFlush, "onbeginflush", seconds);
  }
  bool FlushFilter(Item& item) override {
    if (!Enter(m_flushFilter)) return true;
    PushItem(m_state, &item);
    return CallFilter(2, m_failures);
  }
  void OnFlush(Item& item) override { CallItem(m_onFlush, "onflush", item); }

 protected:
  void CallItem(int reference, const char* name, Item& item) {
    if (!Enter(reference)) return;
    PushItem(m_state, &item);
    SafeCall(m_state, 2, 0, 0, name);
  }
  // onendflush with the flush time (`withTime`) or the engine alone; then the flush's filter failures.
  void EndFlush(bool withTime, long seconds) {
    if (withTime) {
      CallTime(m_onEndFlush, "onendflush", seconds);
    } else if (Enter(m_onEndFlush)) {
      SafeCall(m_state, 1, 0, 0, "onendflush");
    }
    ReportFilterFailures(m_failures, "flushfilter");
  }
  // The attach of the kind `kind`: its item class, the shared references (`onNew` names the kind's new-item
  // callback) and `more`; a failure is reported and disables the script.
  void AttachItemKind(const char* kind, void (*registerItem)(lua_State*), const char* onNew,
                      const std::function<void(lua_State*, const CLuaTable&)>& more = {}) {
    AttachGuarded(kind, [&](lua_State* L, const CLuaTable& table) {
      registerItem(L);
      m_onMetronome = RefOf(table, "onmetronome");
      m_flushFilter = RefOf(table, "flushfilter");
      m_onNew = RefOf(table, onNew);
      m_onBeginFlush = RefOf(table, "onbeginflush");
      m_onFlush = RefOf(table, "onflush");
      m_onEndFlush = RefOf(table, "onendflush");
      if (more) more(L, table);
    });
  }
  void DisableWith(const char* tag) {
    LogDisabled(tag);
    m_onMetronome = m_flushFilter = m_onNew = m_onBeginFlush = m_onFlush = m_onEndFlush = -1;
  }

  int m_onMetronome = -1, m_flushFilter = -1, m_onNew = -1, m_onBeginFlush = -1, m_onFlush = -1, m_onEndFlush = -1;
  FilterFailures m_failures;
};

class CLuaSurrogateSGFM : public CLuaItemMonitor<ISGMonitor, CXSessItem, DispatchSessItem::Push> {
 public:
  CLuaSurrogateSGFM(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaItemMonitor(scriptPath, engine, db) {}
  bool DiscoverCap();
  void DisableCalls() override;
  void AttachSite(ITrafDBOwner* engine) override;
  void DrainAsyncResponses() override { DrainResponses(); }
  bool HasFlushFilter() const override { return m_flushFilter >= 0; }
  void OnNewFlow(CXSessItem& flow) override { CallItem(m_onNew, "onnewflow", flow); }
  void OnUpdate(CXSessItem& flow) override { CallItem(m_onUpdate, "onupdate", flow); }
  void OnTerminate(CXSessItem& flow) override { CallItem(m_onTerminate, "onterminate", flow); }
  void OnEndFlush() override { EndFlush(false, 0); }

 private:
  int m_onUpdate = -1, m_onTerminate = -1;
};

class CLuaSurrogateAlert : public CLuaItemMonitor<IAlertMonitor, CXAlertItem, DispatchAlertItem::Push> {
 public:
  CLuaSurrogateAlert(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaItemMonitor(scriptPath, engine, db) {}
  bool DiscoverCap();
  void DisableCalls() override { DisableWith("[LUASURR-ALERT-BACKEND] "); }
  void AttachSite(ITrafDBOwner*) override { AttachItemKind("alert_monitor", DispatchAlertItem::Register, "onnewalert"); }
  void OnNewAlert(CXAlertItem& item) override { CallItem(m_onNew, "onnewalert", item); }
  void OnEndFlush(long seconds) override { EndFlush(true, seconds); }
};

class CLuaSurrogateResource : public CLuaItemMonitor<IResourceMonitor, CXResourceItem, DispatchResourceItem::Push> {
 public:
  CLuaSurrogateResource(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaItemMonitor(scriptPath, engine, db) {}
  bool DiscoverCap();
  void DisableCalls() override { DisableWith(""); }
  void AttachSite(ITrafDBOwner*) override {
    AttachItemKind("resource_monitor", DispatchResourceItem::Register, "onnewresource");
  }
  void DrainAsyncResponses() override { DrainResponses(); }
  void OnNewItem(CXResourceItem& item) override { CallItem(m_onNew, "onnewresource", item); }
  void OnEndFlush(long seconds) override { EndFlush(true, seconds); }
};

class CLuaSurrogateFTS : public CLuaItemMonitor<IFTSMonitor, CXFTSItem, DispatchFTSItem::Push> {
 public:
  CLuaSurrogateFTS(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaItemMonitor(scriptPath, engine, db) {}
  bool DiscoverCap();
  void DisableCalls() override { DisableWith("[LUASURR-FTS-BACKEND] "); }
  void AttachSite(ITrafDBOwner*) override {
    AttachItemKind("fts_monitor", DispatchFTSItem::Register, "onnewfts");
  }
  void DrainAsyncResponses() override { DrainResponses(); }
  void OnNewItem(CXFTSItem& item) override { CallItem(m_onNew, "onnewfts", item); }
  void OnEndFlush(long seconds) override { EndFlush(true, seconds); }
};

// A flow tracker's ranking script: getmetric(engine, flow) for every flow the tracker ranks. Attached by the
// host before the session group takes it; its finished asynchronous tasks are delivered at every flush.
class CLuaSurrogateFTrack : public CLuaBackendMonitor, public IFlowTrackerScript {
 public:
  CLuaSurrogateFTrack(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db = nullptr)
      : CLuaBackendMonitor(scriptPath, engine, db) {}
  ~CLuaSurrogateFTrack() override { Base_DetachSite(); }
  bool DiscoverCap();
  void DisableCalls() override;
  bool Attach();

  bool IsSameSource(const std::string& path) const override { return CLuaSurrogateBase::IsSameSource(path); }
  double GetMetric(CXSessItem* flow) override;
  void OnBeginFlush(int64_t flushSecs) override;
  void OnEndFlush() override;
  void OnMetronome(int64_t now, int64_t tick, int64_t interval) override { CallMetronome(m_onMetronome, now, tick, interval); }
  void OnMessage(const std::string& id, const std::string& text) override { CLuaSurrogateBase::OnMessage(id, text); }
  void DetachSite() override { Base_DetachSite(); }

 private:
  int m_onMetronome = -1, m_onBeginFlush = -1, m_getMetric = -1, m_onEndFlush = -1;
};
