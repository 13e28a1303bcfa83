/*
 * Publishes Lua class tables and enforces loans on objects lent to a callback. Both kinds of
 * registration go through one routine; a lent class also gets the state's loan cell as an upvalue,
 * and the two checks compare an object's number with that cell.
 */
#include "lua/LuaClass.h"

namespace veltor::lua {

namespace {

const char kLoanSlot = 0;  // its address is the registry key of the loan cell

[[noreturn]] void LoanEnded(lua_State* L, const char* what) {
  luaL_error(L, "%s used after the callback that was handed it returned (keep a copy of what it holds instead)",
             what);
  __builtin_unreachable();
}

// The class's metatable (made or reused) with the methods, each with `cell` as its upvalue when given.
void Register(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods, uint64_t* cell) {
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
  // luaL_openlib pops this value after giving it to the methods as upvalue 1, where MethodLoan
  // looks for it.
  if (cell != nullptr) lua_pushlightuserdata(L, cell);
  luaL_openlib(L, nullptr, methods, cell != nullptr ? 1 : 0);
  lua_settop(L, top);
}

}  // namespace

void RegisterClass(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods) {
  Register(L, metatable, global, methods, nullptr);
}

uint64_t* LoanCell(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kLoanSlot));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* cell = static_cast<uint64_t*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (cell != nullptr) return cell;
  cell = static_cast<uint64_t*>(lua_newuserdata(L, sizeof(uint64_t)));
  *cell = 0;
  lua_pushlightuserdata(L, const_cast<char*>(&kLoanSlot));
  // lua_rawset wants the key below the value, so the userdata already pushed has to move above it.
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return cell;
}

void RegisterLentClass(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods) {
  Register(L, metatable, global, methods, LoanCell(L));
}

void CheckMethodLoan(lua_State* L, uint64_t loan, const char* what) {
  // Equality is the whole test: an object pushed under loan 5 fails once EndLoans has made the
  // cell 6.
  if (loan != MethodLoan(L)) LoanEnded(L, what);
}

void CheckLoan(lua_State* L, uint64_t loan, const char* what) {
  if (loan != *LoanCell(L)) LoanEnded(L, what);
}

}  // namespace veltor::lua
