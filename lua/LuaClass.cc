#include "lua/LuaClass.h"

namespace veltor::lua {

void RegisterClass(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods) {
  const int top = lua_gettop(L);
  luaL_newmetatable(L, metatable);  // reuses an existing one
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_GLOBALSINDEX, global);
  luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 1);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, global);
  lua_pop(L, 1);
  luaL_register(L, nullptr, methods);
  lua_settop(L, top);
}

}  // namespace veltor::lua
