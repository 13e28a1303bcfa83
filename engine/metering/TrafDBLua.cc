// What back-end scripts see of their traffic database.
#include <lua.hpp>

#include "engine/metering/CounterGroup.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/metering/TrafficDB.h"

namespace {

void PushGroup(lua_State* L, int index, const IFlushable& group) {
  lua_createtable(L, 0, 2);
  lua_pushstring(L, group.Name.c_str());
  lua_setfield(L, -2, "name");
  lua_pushstring(L, group.GuidText.c_str());
  lua_setfield(L, -2, "guid");
  lua_rawseti(L, -2, index);
}

}  // namespace

void CXTrafDB::PushLuaEngineInfo(lua_State* L) const {
  const int top = lua_gettop(L);
  lua_getglobal(L, "T");
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  lua_newtable(L);
  int i = 0;
  for (const auto& [guid, group] : m_counterGroups) PushGroup(L, ++i, *group);
  lua_setfield(L, -2, "countergroups");
  const struct {
    EGroupKind kind;
    const char* field;
  } kinds[] = {{EGroupKind::Alert, "alertgroups"},
               {EGroupKind::Resource, "resourcegroups"},
               {EGroupKind::FTS, "ftsgroups"},
               {EGroupKind::Session, "sessiongroups"}};
  for (const auto& k : kinds) {
    lua_newtable(L);
    int n = 0;
    for (const auto& [guid, group] : m_groups[static_cast<int>(k.kind)]) PushGroup(L, ++n, *group);
    lua_setfield(L, -2, k.field);
  }
  lua_pushstring(L, "backend");
  lua_setfield(L, -2, "enginetype");
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "backend");
  lua_pushnumber(L, m_engine ? m_engine->EngineNumber() : 0);
  lua_setfield(L, -2, "backend_engineid");
  lua_settop(L, top);
}
