#pragma once
// The framework the Lua classes share: a metatable in the registry that is also the class's method table
// (its __index is itself), stored as a global of the class's name and in package.loaded; objects are full
// userdata with that metatable. Methods check `self` with luaL_checkudata and remove it, so their own
// arguments start at 1.

#include <lua.hpp>

#include <new>

namespace veltor::lua {

// Creates or reuses the metatable, enters the methods and publishes it under `global`. Stack unchanged.
void RegisterClass(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods);

// A new userdata holding `value`, with the class's metatable (when registered), left on the stack.
template <typename T>
T* PushObject(lua_State* L, const char* metatable, const T& value) {
  void* memory = lua_newuserdata(L, sizeof(T));
  T* object = new (memory) T(value);
  luaL_getmetatable(L, metatable);
  lua_setmetatable(L, -2);
  return object;
}

// The method prologue: the object behind `self`, which is then removed from the stack.
template <typename T>
T* TakeSelf(lua_State* L, const char* metatable) {
  T* object = static_cast<T*>(luaL_checkudata(L, 1, metatable));
  lua_remove(L, 1);
  return object;
}

}  // namespace veltor::lua
