/*
 * Runs the callbacks of back-end monitor scripts. DiscoverCap checks that a script declares its
 * kind and settles which group it watches; attaching then stores each handler as a registry
 * reference. At run time a callback goes through Enter, which puts the handler and the engine
 * object on an empty stack, pushes its own arguments and makes the call. A negative reference
 * stands for an absent handler, so DisableCalls silences a monitor by setting them to -1. Filters
 * answer true whenever the script gives no usable answer, and their call errors are gathered and
 * reported once at the end of the flush.
 */
#include "engine/engines/LuaMonitors.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "engine/engines/LuaItems.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/CounterGroup.h"
#include "lua/LuaTable.h"

namespace {

// Upper limit on the meters put into one Lua table, used by both PushMetrics and OnUpdate.
constexpr int kMaxMeters = 32;

int EngineNumber(CTrafficStatsEngine* engine) { return engine ? engine->EngineNumber() : 0; }
std::string EngineSearchPath(CTrafficStatsEngine* engine) {
  return engine ? engine->Config().m_strLuaIncludePath : std::string();
}

// The type of the field `name` of the table, leaving the stack as it was.
int FieldType(const CLuaTable& table, const char* name) {
  lua_getfield(table.state(), table.position(), name);
  const int type = lua_type(table.state(), -1);
  lua_pop(table.state(), 1);
  return type;
}

void PushMetrics(lua_State* L, int count, const int64_t* values) {
  // Meters count from 0 and Lua arrays from 1, so meter 0 lands at index 1. With 40 meters the
  // script gets the first 32.
  const int n = std::min(count, kMaxMeters);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    lua_pushnumber(L, static_cast<lua_Number>(values[i]));
    lua_rawseti(L, -2, i + 1);
  }
}

}  // namespace

CLuaBackendMonitor::CLuaBackendMonitor(const std::string& scriptPath, CTrafficStatsEngine* engine, CXTrafDB* db)
    : CLuaSurrogateBase(scriptPath, EngineSearchPath(engine), EngineNumber(engine)),
      m_engine(engine),
      m_db(db),
      m_site(*engine, db) {}

// A database given to the constructor wins over the engine's. The result may be null, which
// callers here test before using it.
CXTrafDB* CLuaBackendMonitor::DB() const { return m_db ? m_db : (m_engine ? m_engine->TrafDB() : nullptr); }

void CLuaBackendMonitor::PushEngineInfo(lua_State* L) const {
  if (CXTrafDB* db = DB()) db->PushLuaEngineInfo(L);
}

// The first function puts the engine info into the state; the second opens the sub-table kind of
// VeltorPlugin and hands it to rule. A rule rejects a script by throwing and accepts it by
// returning.
bool CLuaBackendMonitor::DiscoverKind(const char* label, const char* kind,
                                      const std::function<void(const CLuaTable&)>& rule) {
  return Base_DiscoverCap(
      label,
      [this](lua_State* L) {
        PushEngineInfo(L);
        return true;
      },
      [&](lua_State* L) {
        CLuaTable plugin(L, "VeltorPlugin");
        CLuaTable sub = plugin.t_field(kind);
        rule(sub);
        return true;
      });
}

bool CLuaBackendMonitor::AttachKind(const char* kind, const std::function<void(lua_State*, const CLuaTable&)>& step) {
  return Base_AttachSite(m_engine ? m_engine->Container() : nullptr, [&](lua_State* L) {
    DispatchDBEngine::Register(L);
    PushEngineInfo(L);
    {
      CLuaTable plugin(L, "VeltorPlugin");
      CLuaTable sub = plugin.t_field(kind);
      step(L, sub);
    }
    PushEngineInfo(L);
    return true;
  });
}

// If step throws halfway, some references are already set. DisableCalls resets them all, so a
// partly attached monitor makes no calls at all.
void CLuaBackendMonitor::AttachGuarded(const char* kind,
                                       const std::function<void(lua_State*, const CLuaTable&)>& step) {
  try {
    AttachKind(kind, step);
  } catch (const std::exception& e) {
    ReportLuaError(std::string(kind) + " attach failed", e.what());
    DisableCalls();
  }
  // Whatever the steps left on the stack is dropped, and the check covers an attach that ended
  // without a state.
  if (m_state) lua_settop(m_state, 0);
}

int CLuaBackendMonitor::RefOf(const CLuaTable& table, const char* name) { return table.ref_fn(name); }

void CLuaBackendMonitor::LogDisabled(const char* tag) {
  VELTLOG(WARN) << tag << "Disabling lua calls  because onload() returned false ";
}

// Starts each callback. On true the stack holds exactly the handler and the engine object, so the
// argument count passed to the call is one more than the caller pushes. On false nothing was
// pushed and the caller must not call.
bool CLuaBackendMonitor::Enter(int reference) {
  if (reference < 0 || !m_state) return false;
  lua_settop(m_state, 0);
  lua_rawgeti(m_state, LUA_REGISTRYINDEX, reference);
  DispatchDBEngine::Push(m_state, &m_site);
  return true;
}

void CLuaBackendMonitor::CallMetronome(int reference, long now, long tick, long interval) {
  if (!Enter(reference)) return;
  lua_pushnumber(m_state, static_cast<lua_Number>(now));
  lua_pushnumber(m_state, static_cast<lua_Number>(tick));
  lua_pushnumber(m_state, static_cast<lua_Number>(interval));
  // Four arguments: the engine object and the three numbers.
  SafeCall(m_state, 4, 0, 0, "onmetronome");
}

void CLuaBackendMonitor::CallTime(int reference, const char* name, long seconds) {
  if (!Enter(reference)) return;
  lua_pushnumber(m_state, static_cast<lua_Number>(seconds));
  SafeCall(m_state, 2, 0, 0, name);
}

// The queue is emptied even when there is no Lua state: each response is owned by the unique_ptr
// as soon as it is popped, so continue frees it without running the script.
void CLuaBackendMonitor::DrainResponses() {
  while (CTaskScheduler::TskResponse* taken = PopAsyncResponse()) {
    std::unique_ptr<CTaskScheduler::TskResponse> response(taken);
    if (!m_state) continue;
    // Each response starts from an empty stack with the engine object at index 1, so nothing one
    // reentry leaves behind reaches the next.
    lua_settop(m_state, 0);
    DispatchDBEngine::Push(m_state, &m_site);
    CallReentry(response.get());
    lua_settop(m_state, 0);
  }
}

// Only the first error text of a flush is kept, and later ones are just counted. The text is
// copied before the stack is cleared, since Lua may then free it. An error object that is not text
// gives an empty string.
void CLuaBackendMonitor::NoteFilterFailure(FilterFailures& failures) {
  if (failures.count++ == 0) {
    const char* text = lua_tostring(m_state, -1);
    failures.first = text ? text : "";
  }
  lua_settop(m_state, 0);
}

// Runs a filter that Enter and the caller have prepared, with nargs including the engine object.
// An error or a result that is not a boolean, nil included, counts as true, so a broken filter
// lets data through instead of losing it.
bool CLuaBackendMonitor::CallFilter(int nargs, FilterFailures& failures) {
  if (lua_pcall(m_state, nargs, 1, 0) != 0) {
    NoteFilterFailure(failures);
    return true;
  }
  if (!lua_isboolean(m_state, -1)) {
    ReportNotBoolean();
    lua_settop(m_state, 0);
    return true;
  }
  const bool send = lua_toboolean(m_state, -1);
  lua_settop(m_state, 0);
  return send;
}

void CLuaBackendMonitor::ReportFilterFailures(FilterFailures& failures, const char* name) {
  if (failures.count == 0) return;
  VELTLOG(ERROR) << "lua_pcall [" << m_fileName << "] " << " Error c=" << name << " f=" << m_scriptPath << " failed "
                 << failures.count << " times in this flush (counted as true, data sent); first error: "
                 << failures.first;
  if (MiscUtils::HasTTY())
    fprintf(stderr, "Err : %s failed %ld times : %s\n", name, failures.count, failures.first.c_str());
  // Resetting starts the next flush from zero. A filter that fails for 500 keys thus gives one log
  // line with the count 500, not 500 lines.
  failures = FilterFailures();
}

// Unlike call errors, this is logged at each occurrence and does not enter the failure count.
void CLuaBackendMonitor::ReportNotBoolean() {
  VELTLOG(ERROR) << "lua_pcall : Error calling flushfilter - expecting boolean return value (true/false) "
                 << " f=" << m_scriptPath;
  if (MiscUtils::HasTTY()) fprintf(stderr, "Error in flushfilter : expecting bool return value f=%s\n", m_scriptPath.c_str());
}

// ---- Counter-group monitor.

bool CLuaSurrogateCGFM::DiscoverCap() {
  return DiscoverKind("cg_monitor", "cg_monitor", [this](const CLuaTable& kind) {
    // When LoadGroupWatcher has set the group, these fields were already resolved by its probe.
    // Otherwise one of the three must be present, though only a counter_guid given as plain text
    // sets the group here.
    if (!HasMonitorGroup()) {
      if (!kind.has("counter_guid") && !kind.has("counter_name_match") && !kind.has("counter_name_regex"))
        throw std::runtime_error("cg_monitor requires counter_guid, counter_name_match, or counter_name_regex");
      if (FieldType(kind, "counter_guid") == LUA_TSTRING) {
        const IID guid = MiscUtils::ParseGUIDString(kind.s_field("counter_guid"));
        CXCounterGroup* group = DB() ? DB()->FindCounterGroup(guid) : nullptr;
        // A GUID without a known group is still accepted, with an empty name.
        SetMonitorGroup(guid, group ? group->Name : std::string());
      }
    }
    if (FieldType(kind, "keys") == LUA_TSTRING) {
      // Compiled only to reject a bad expression while the script is being discovered; the object
      // is discarded afterwards.
      RE2 keys(kind.s_field("keys"), RE2::Quiet);
      if (!keys.ok()) throw std::domain_error("Invalid regex");
    }
  });
}

void CLuaSurrogateCGFM::AttachSite(ITrafDBOwner*) {
  AttachGuarded("cg_monitor", [this](lua_State* L, const CLuaTable& kind) {
    // The item type has to be registered in this state before a callback can push one. The
    // handlers below are optional, since Enter skips a missing one.
    DispatchCounterItem::Register(L);
    m_onMetronome = kind.ref_fn("onmetronome");
    m_onBeginFlush = kind.ref_fn("onbeginflush");
    m_onFlush = kind.ref_fn("onflush");
    m_onEndFlush = kind.ref_fn("onendflush");
    m_onBeginTopperFlush = kind.ref_fn("onbegintopperflush");
    m_onTopperFlush = kind.ref_fn("ontopperflush");
    m_onEndTopperFlush = kind.ref_fn("onendtopperflush");
    m_onUpdate = kind.ref_fn("onupdate");
    m_onNewKey = kind.ref_fn("onnewkey");
    m_onFlushFilter = kind.ref_fn("onflushfilter");
    m_onTopperFlushFilter = kind.ref_fn("ontopperflushfilter");
  });
}

void CLuaSurrogateCGFM::DisableCalls() {
  LogDisabled("[LUASURR-CGFM-BACKEND] ");
  // Must list every reference that AttachSite sets; one left out would still be called after the
  // monitor is disabled.
  for (int* r : {&m_onMetronome, &m_onBeginFlush, &m_onFlush, &m_onEndFlush, &m_onBeginTopperFlush, &m_onTopperFlush,
                 &m_onEndTopperFlush, &m_onUpdate, &m_onNewKey, &m_onFlushFilter, &m_onTopperFlushFilter})
    *r = -1;
}

// The update is sparse: meters[i] names the meter that values[i] belongs to. The script gets a
// full array instead. With meterCount 4, meters {0, 2} and values {10, 7}, it sees {10, 0, 7, 0}.
void CLuaSurrogateCGFM::OnUpdate(const char* key, const timeval& ts, size_t count, const int* meters,
                                 const long* values, int meterCount) {
  if (!Enter(m_onUpdate)) return;
  lua_State* L = m_state;
  lua_pushnumber(L, static_cast<lua_Number>(ts.tv_sec));
  lua_pushstring(L, key);
  const int n = std::min(meterCount, kMaxMeters);
  lua_createtable(L, n, 0);
  // Filling with zeros first leaves no holes, so the length operator and ipairs work on the table.
  for (int i = 1; i <= n; ++i) {
    lua_pushnumber(L, 0);
    lua_rawseti(L, -2, i);
  }
  for (size_t i = 0; i < count; ++i) {
    // A meter outside the table is skipped. If one appears twice, the later value replaces the
    // earlier.
    if (meters[i] < 0 || meters[i] >= n) continue;
    lua_pushnumber(L, static_cast<lua_Number>(values[i]));
    lua_rawseti(L, -2, meters[i] + 1);
  }
  SafeCall(L, 4, 0, 0, "onupdate");
}

void CLuaSurrogateCGFM::OnNewKey(const char* key, long seconds) {
  if (!Enter(m_onNewKey)) return;
  lua_pushnumber(m_state, static_cast<lua_Number>(seconds));
  lua_pushstring(m_state, key);
  SafeCall(m_state, 3, 0, 0, "onnewkey");
}

void CLuaSurrogateCGFM::OnMetronome(long now, long tick, long interval) {
  CallMetronome(m_onMetronome, now, tick, interval);
}

void CLuaSurrogateCGFM::OnBeginFlush(long seconds) { CallTime(m_onBeginFlush, "onbeginflush", seconds); }

// Asks the script whether to send a key and lets it rewrite the values. The handler returns a
// boolean and, if it wants, a table of new values, which are written into the caller's array.
// Without a handler the answer is true and the values stay as they are.
bool CLuaSurrogateCGFM::FlushFilter(long time, const char* key, int count, int64_t* values) {
  if (!Enter(m_onFlushFilter)) return true;
  lua_State* L = m_state;
  lua_pushnumber(L, static_cast<lua_Number>(time));
  lua_pushstring(L, key);
  PushMetrics(L, count, values);
  // Two results are requested, so Lua fills a missing second one with nil and the boolean is at -2
  // in either case.
  if (lua_pcall(L, 4, 2, 0) != 0) {
    NoteFilterFailure(m_flushFailures);
    return true;
  }
  if (!lua_isboolean(L, -2)) {
    ReportNotBoolean();
    lua_settop(L, 0);
    return true;
  }
  const bool send = lua_toboolean(L, -2);
  if (lua_istable(L, -1)) {
    // Bounded by both sizes, so a longer table cannot write past the caller's array and a shorter
    // one leaves the remaining values alone.
    const int n = std::min(static_cast<int>(lua_objlen(L, -1)), count);
    for (int i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isnumber(L, -1)) {
        const lua_Number v = lua_tonumber(L, -1);
        // A negative number or NaN fails this test and keeps the old value. With values {100, 50},
        // a returned {80, -1} gives {80, 50}. The replacement happens even if the boolean is
        // false.
        if (v >= 0) values[i - 1] = static_cast<int64_t>(v);
      }
      lua_pop(L, 1);
    }
  }
  lua_settop(L, 0);
  return send;
}

// Shared form for handlers that take a time, a key and the meter values; the values are copied
// into a Lua table, so the script cannot change the caller's array.
void CLuaSurrogateCGFM::CallKeyValues(int reference, const char* name, long time, const char* key, int count,
                                      const int64_t* values) {
  if (!Enter(reference)) return;
  lua_pushnumber(m_state, static_cast<lua_Number>(time));
  lua_pushstring(m_state, key);
  PushMetrics(m_state, count, values);
  SafeCall(m_state, 4, 0, 0, name);
}

void CLuaSurrogateCGFM::OnFlush(long time, const char* key, int count, const int64_t* values) {
  CallKeyValues(m_onFlush, "onflush", time, key, count, values);
}

void CLuaSurrogateCGFM::OnEndFlush() {
  if (Enter(m_onEndFlush)) SafeCall(m_state, 1, 0, 0, "onendflush");
  // Outside the condition on purpose of order: it runs after the handler and also for a script
  // that has a filter but no onendflush.
  ReportFilterFailures(m_flushFailures, "flushfilter");
}

// Returns the script's answer for one topper table. A missing handler, a failed call and a result
// that is not a boolean all give true.
bool CLuaSurrogateCGFM::OnBeginTopperFlush(long time, int tableMeter) {
  if (!Enter(m_onBeginTopperFlush)) return true;
  lua_State* L = m_state;
  lua_pushnumber(L, static_cast<lua_Number>(time));
  lua_pushnumber(L, tableMeter);
  SafeCall(L, 3, 1, 0, "begintopperflush");
  // The stack may be empty after a failed call, so its height is checked before the top is read.
  if (lua_gettop(L) > 0 && lua_isboolean(L, -1)) {
    const bool answer = lua_toboolean(L, -1);
    lua_settop(L, 0);
    return answer;
  }
  const char* type = lua_gettop(L) > 0 ? luaL_typename(L, -1) : "no value";
  VELTLOG(ERROR) << "lua_pcall : Error calling onbegintopperflush - expecting boolean return value " << type
                 << " f=" << m_scriptPath;
  if (MiscUtils::HasTTY())
    fprintf(stderr, "Error calling onbegintopperflush: expecting bool return value got=%s  f=%s\n", type,
            m_scriptPath.c_str());
  lua_settop(L, 0);
  return true;
}

bool CLuaSurrogateCGFM::TopperFlushFilter(const char* key, long value) {
  if (!Enter(m_onTopperFlushFilter)) return true;
  lua_State* L = m_state;
  lua_pushstring(L, key);
  lua_pushnumber(L, static_cast<lua_Number>(value));
  // Three arguments: the engine object, the key and the value. Failures go to a count of their
  // own, apart from those of FlushFilter.
  return CallFilter(3, m_topperFailures);
}

void CLuaSurrogateCGFM::OnTopperFlush(const char* key, long value) {
  if (!Enter(m_onTopperFlush)) return;
  lua_pushstring(m_state, key);
  lua_pushnumber(m_state, static_cast<lua_Number>(value));
  SafeCall(m_state, 3, 0, 0, "ontopperflush");
}

void CLuaSurrogateCGFM::OnEndTopperFlush(int tableMeter) {
  if (Enter(m_onEndTopperFlush)) {
    lua_pushnumber(m_state, tableMeter);
    SafeCall(m_state, 2, 0, 0, "onendtopperflush");
  }
  ReportFilterFailures(m_topperFailures, "topperflushfilter");
}

// ---- Engine monitor.

bool CLuaSurrogateTimer::DiscoverCap() {
  return DiscoverKind("enginemonitor", "engine_monitor", [](const CLuaTable& kind) {
    // One of the three handlers is enough, and the others may be missing.
    if (!kind.has("onbeginflush") && !kind.has("onendflush") && !kind.has("onmetronome"))
      throw std::runtime_error("engine_monitor requires onbeginflush, onendflush or onmetronome");
  });
}

void CLuaSurrogateTimer::AttachSite(ITrafDBOwner*) {
  AttachGuarded("engine_monitor", [this](lua_State*, const CLuaTable& kind) {
    m_onMetronome = kind.ref_fn("onmetronome");
    m_onBeginFlush = kind.ref_fn("onbeginflush");
    m_onEndFlush = kind.ref_fn("onendflush");
  });
}

void CLuaSurrogateTimer::DisableCalls() {
  LogDisabled("[LUASURR-TIMER-BACKEND]");
  m_onMetronome = m_onBeginFlush = m_onEndFlush = -1;
}

void CLuaSurrogateTimer::OnMetronome(long now, long tick, long interval) {
  CallMetronome(m_onMetronome, now, tick, interval);
}

void CLuaSurrogateTimer::OnBeginFlush(long seconds) { CallTime(m_onBeginFlush, "onbeginflush", seconds); }

void CLuaSurrogateTimer::OnEndFlush(long seconds) { CallTime(m_onEndFlush, "onendflush", seconds); }

// ---- Group-item monitors.

namespace {

// The GUID text of the field, as the group of a monitor; `required` throws the table reader's error when it
// is missing.
bool GroupGuidField(const CLuaTable& kind, const char* name, IID& guid) {
  // A missing field or one that is not text returns false and leaves guid untouched, so a default
  // set by the caller survives. A text that cannot be parsed may throw instead.
  if (FieldType(kind, name) != LUA_TSTRING) return false;
  guid = MiscUtils::ParseGUIDString(kind.s_field(name));
  return true;
}

std::string GroupName(CXTrafDB* db, EGroupKind kind, const IID& guid) {
  // Without a database or a matching group the name is empty; the GUID alone is enough to set the
  // monitor's group.
  IFlushable* group = db ? db->FindGroup(kind, guid) : nullptr;
  return group ? group->Name : std::string();
}

}  // namespace

bool CLuaSurrogateSGFM::DiscoverCap() {
  return DiscoverKind("sg_monitor", "sg_monitor", [this](const CLuaTable& kind) {
    // The default group when the script gives no session_guid. It also stays in force when the
    // given text fails to parse, because the throw comes before the assignment; the error is
    // reported and the script is still accepted.
    IID guid = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
    try {
      GroupGuidField(kind, "session_guid", guid);
    } catch (const std::exception& e) {
      ReportLuaError(e.what(), "session_guid");
    }
    SetMonitorGroup(guid, GroupName(DB(), EGroupKind::Session, guid));
  });
}

void CLuaSurrogateSGFM::AttachSite(ITrafDBOwner*) {
  AttachItemKind("sg_monitor", DispatchSessItem::Register, "onnewflow", [this](lua_State*, const CLuaTable& kind) {
    m_onUpdate = kind.ref_fn("onupdate");
    m_onTerminate = kind.ref_fn("onterminate");
  });
}

void CLuaSurrogateSGFM::DisableCalls() {
  DisableWith("[LUASURR-SGFM-BACKEND]");
  m_onUpdate = m_onTerminate = -1;
}

bool CLuaSurrogateAlert::DiscoverCap() {
  return DiscoverKind("alert_monitor", "alert_monitor", [this](const CLuaTable& kind) {
    if (HasMonitorGroup()) return;
    if (!kind.has("alert_guid") && !kind.has("alert_name_match") && !kind.has("alert_name_regex"))
      throw std::runtime_error("alert_monitor requires alert_guid, alert_name_match, or alert_name_regex");
    IID guid{};
    // Only a GUID given as text sets the group here. Name matches are resolved beforehand in
    // LoadGroupWatcher, which builds one monitor per group.
    if (GroupGuidField(kind, "alert_guid", guid)) SetMonitorGroup(guid, GroupName(DB(), EGroupKind::Alert, guid));
  });
}

bool CLuaSurrogateResource::DiscoverCap() {
  return DiscoverKind("resource_monitor", "resource_monitor", [this](const CLuaTable& kind) {
    // No default is supplied here, unlike session_guid, so the GUID has to come from the script.
    const IID guid = MiscUtils::ParseGUIDString(kind.s_field("resource_guid"));
    SetMonitorGroup(guid, GroupName(DB(), EGroupKind::Resource, guid));
  });
}

bool CLuaSurrogateFTS::DiscoverCap() {
  return DiscoverKind("fts_monitor", "fts_monitor", [this](const CLuaTable& kind) {
    const IID guid = MiscUtils::ParseGUIDString(kind.s_field("fts_guid"));
    SetMonitorGroup(guid, GroupName(DB(), EGroupKind::FTS, guid));
  });
}

// ---- Flow-tracker script.

bool CLuaSurrogateFTrack::DiscoverCap() {
  return DiscoverKind("flowtracker", "flowtracker", [](const CLuaTable& kind) { kind.check_fn("getmetric"); });
}

bool CLuaSurrogateFTrack::Attach() {
  // Set as the last step inside the function, so an exception on the way leaves it false and
  // LoadFlowTracker does not install the monitor.
  bool attached = false;
  AttachGuarded("flowtracker", [&](lua_State* L, const CLuaTable& kind) {
    DispatchSessItem::Register(L);
    CLuaTable control = kind.t_field("control");
    m_onMetronome = kind.ref_fn("onmetronome");
    m_onBeginFlush = kind.ref_fn("onbeginflush");
    m_getMetric = kind.ref_fn("getmetric");
    m_onEndFlush = kind.ref_fn("onendflush");
    attached = true;
  });
  return attached;
}

void CLuaSurrogateFTrack::DisableCalls() {
  LogDisabled("[LUASURR-FTRACK-BACKEND] ");
  m_onMetronome = m_onBeginFlush = m_getMetric = m_onEndFlush = -1;
}

// Gives 0 for a null flow, a missing handler, a failed call or a result that is not a number;
// numeric text counts as not a number here.
double CLuaSurrogateFTrack::GetMetric(CXSessItem* flow) {
  if (!flow || !Enter(m_getMetric)) return 0;
  DispatchSessItem::Push(m_state, flow);
  double metric = 0;
  if (SafeCall(m_state, 2, 1, 0, "getmetric") && lua_type(m_state, -1) == LUA_TNUMBER) {
    // Truncated to a 32-bit integer; out of range saturates, NaN is 0.
    const lua_Number v = lua_tonumber(m_state, -1);
    // The limits are tested before the cast, because converting an out-of-range double to int is
    // undefined. So 3.9 gives 3 and 5e9 gives 2147483647. NaN fails all three tests, the last
    // since it is not equal to itself.
    if (v >= static_cast<lua_Number>(INT32_MAX)) metric = INT32_MAX;
    else if (v <= static_cast<lua_Number>(INT32_MIN)) metric = INT32_MIN;
    else if (v == v) metric = static_cast<int32_t>(v);
  }
  lua_settop(m_state, 0);
  return metric;
}

void CLuaSurrogateFTrack::OnBeginFlush(int64_t flushSecs) {
  // Pending responses are delivered first, so the script has handled them before its onbeginflush
  // runs. This happens even when it has no such handler.
  DrainResponses();
  CallTime(m_onBeginFlush, "onbeginflush", static_cast<long>(flushSecs));
}

void CLuaSurrogateFTrack::OnEndFlush() {
  // Takes the engine object alone, with no time, unlike the engine monitor's onendflush.
  if (Enter(m_onEndFlush)) SafeCall(m_state, 1, 0, 0, "onendflush");
}
