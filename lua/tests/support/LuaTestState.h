#pragma once
// A Lua state for binding tests: the standard libraries, the Veltor classes and T, and a way to run a chunk
// and read what it returned or raised.

#include <lua.hpp>

#include <stdexcept>
#include <string>

#include "lua/DispatchT.h"
#include "lua/LuaClasses.h"

namespace veltor::test {

class LuaTestState {
 public:
  LuaTestState() : L(luaL_newstate()) {
    if (!L) throw std::runtime_error("no Lua state");
    luaL_openlibs(L);
    RegisterVeltorClasses(L);
    DispatchT::RegisterDefault(L);
  }
  ~LuaTestState() { lua_close(L); }
  LuaTestState(const LuaTestState&) = delete;
  LuaTestState& operator=(const LuaTestState&) = delete;

  // Runs the chunk in a protected call; its results stay on the stack. The error text, or "" on success.
  std::string Run(const std::string& chunk) {
    if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      std::string error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(non-text error)";
      lua_pop(L, 1);
      return error;
    }
    return "";
  }

  // The chunk's single result as text (tostring of it), the stack left as it was; throws on a Lua error.
  std::string Eval(const std::string& chunk) {
    const int top = lua_gettop(L);
    const std::string error = Run("return tostring((function() " + chunk + " end)())");
    if (!error.empty()) throw std::runtime_error(error);
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    std::string value(text, length);
    lua_settop(L, top);
    return value;
  }

  // The message a chunk raises, checked through pcall inside Lua so that the state is seen to survive.
  std::string ErrorOf(const std::string& chunk) {
    return Eval("local ok, e = pcall(function() " + chunk + " end) if ok then return '(no error)' end return e");
  }

  lua_State* const L;
};

}  // namespace veltor::test
