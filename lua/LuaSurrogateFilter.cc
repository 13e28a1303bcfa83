#include "lua/LuaSurrogateFilter.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"

CLuaSurrogateFilter::CLuaSurrogateFilter(const std::string& scriptPath, const std::string& args,
                                         const std::string& searchPath, int stage)
    : CLuaSurrogateBase(scriptPath, searchPath, stage), m_args(args) {
  const bool found = Base_DiscoverCap("inputfilter", [](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("inputfilter");
    return true;
  });
  if (!found) throw std::invalid_argument("Error loading lua filter surrogate lasterror=" + GetLastError());
}

CLuaSurrogateFilter::~CLuaSurrogateFilter() { DetachSite(); }

bool CLuaSurrogateFilter::AttachSite(IVeltorContainer* container, const StateFn& registerMore) {
  return Base_AttachSite(container, [&](lua_State* L) {
    // The base has registered the container, expression and automaton classes.
    DispatchPacket::Register(L);
    DispatchProtData::Register(L);
    lua_getglobal(L, "T");
    if (lua_istable(L, -1)) {
      lua_pushlstring(L, m_args.data(), m_args.size());
      lua_setfield(L, -2, "args");
    }
    lua_pop(L, 1);
    DispatchEngine::Register(L);
    if (registerMore) registerMore(L);
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("inputfilter");
    m_step = sub.ref_fn("step");
    return true;
  });
}

bool CLuaSurrogateFilter::DetachSite() { return Base_DetachSite(); }

void CLuaSurrogateFilter::DisableCalls() {
  VELTLOG(WARN) << "[LUASURRFILTER]" << "Disabling step(..) because onload() returned false ";
  m_step = -1;
}

CLuaSurrogateFilter::StepResult CLuaSurrogateFilter::Step(IVeltorDatagram* datagram, IVeltorStatsEngine* engine) {
  if (m_step < 0 || m_state == nullptr) return StepResult::kEnd;
  lua_State* L = m_state;
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_step);
  DispatchPacket::Push(L, datagram);
  if (engine != nullptr)
    DispatchEngine::Push(L, engine);
  else
    lua_pushnil(L);
  const bool called = SafeCall(L, 2, 1, 0, "step");
  veltor::lua::EndLoans(L);  // the datagram is the pipeline's
  if (!called) {
    VELTLOG(WARN) << "lua_pcall : error in step() , skipping this packet " << m_scriptPath;
    lua_settop(L, 0);
    return StepResult::kError;
  }
  const bool more = lua_toboolean(L, -1) != 0;
  lua_settop(L, 0);
  if (!more) {
    VELTLOG(INFO) << "lua_pcall : Return false signaling EOF - stopping pipeline " << m_scriptPath;
    return StepResult::kEnd;
  }
  return StepResult::kPacket;
}
