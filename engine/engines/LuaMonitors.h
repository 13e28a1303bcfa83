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
#include "engine/metering/CGMonitors.h"
#include "engine/metering/TrafficDB.h"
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

  // A filter call: the answer, or `fallback` when the call fails, counting the failure for the flush's
  // one ERROR line. Stack emptied.
  struct FilterFailures {
    long count = 0;
    std::string first;
  };
  void NoteFilterFailure(FilterFailures& failures);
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

  void AttachSite(CTrafficStatsEngine* engine) override;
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

  void AttachSite(CTrafficStatsEngine* engine) override;
  bool IsSameSource(const std::string& path) const override { return CLuaSurrogateBase::IsSameSource(path); }
  void DrainAsyncResponses() override { DrainResponses(); }
  void OnMessage(const std::string& id, const std::string& text) override { CLuaSurrogateBase::OnMessage(id, text); }
  void OnMetronome(long now, long tick, long interval) override;
  void OnBeginFlush(long seconds) override;
  void OnEndFlush(long seconds) override;

 private:
  int m_onMetronome = -1, m_onBeginFlush = -1, m_onEndFlush = -1;
};
