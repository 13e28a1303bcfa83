// What back-end scripts see of their traffic database.
#include <lua.hpp>

#include "engine/metering/CounterGroup.h"
#include "engine/metering/TrafDBOwner.h"
#include "engine/metering/TrafficDB.h"

namespace {

// A table of group name -> GUID text; of two groups with one name the later stays.
template <typename Groups>
void PushGroups(lua_State* L, const Groups& groups) {
  // Leaves the new table on top of the stack for the caller to store. The group count only sizes
  // the table in advance.
  lua_createtable(L, 0, static_cast<int>(groups.size()));
  for (const auto& [guid, group] : groups) {
    lua_pushstring(L, group->GuidText.c_str());
    lua_setfield(L, -2, group->Name.c_str());
  }
}

}  // namespace

// Fills fields of the script's global table T and leaves the Lua stack as it found it. Without
// such a table it changes nothing.
void CXTrafDB::PushLuaEngineInfo(lua_State* L) const {
  const int top = lua_gettop(L);
  lua_getglobal(L, "T");
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  PushGroups(L, m_counterGroups);
  lua_setfield(L, -2, "countergroups");
  const struct {
    EGroupKind kind;
    const char* field;
  } kinds[] = {{EGroupKind::Alert, "alertgroups"},
               {EGroupKind::Resource, "resourcegroups"},
               {EGroupKind::FTS, "ftsgroups"},
               {EGroupKind::Session, "sessiongroups"}};
  for (const auto& k : kinds) {
    PushGroups(L, m_groups[static_cast<int>(k.kind)]);
    // The new table is at -1 and T at -2; lua_setfield pops the value, so T is on top again for
    // the next kind.
    lua_setfield(L, -2, k.field);
  }
  lua_pushstring(L, "backend");
  lua_setfield(L, -2, "enginetype");
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "backend");
  lua_pushstring(L, m_engine->InstanceId().c_str());
  lua_setfield(L, -2, "backend_engineid");
  lua_settop(L, top);
}
