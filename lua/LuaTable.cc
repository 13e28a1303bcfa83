#include "lua/LuaTable.h"

#include <stdexcept>

#include "lua/LuaUtils.h"

namespace {

std::string ToText(lua_State* L, int index) {
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return text ? std::string(text) : std::string();  // up to the first zero byte
}

}  // namespace

CLuaTable::CLuaTable(lua_State* L, const char* name) : L_(L) {
  lua_getfield(L, LUA_GLOBALSINDEX, name);
  pos_ = lua_gettop(L);
  if (!lua_istable(L, pos_))
    throw std::runtime_error(std::string("Top of stack not a table  [") + name + "]  is  " +
                             lua_typename(L, lua_type(L, pos_)));
}

CLuaTable::CLuaTable(lua_State* L, int position) : L_(L) {
  pos_ = position < 0 ? lua_gettop(L) + position + 1 : position;
  if (!lua_istable(L, pos_))
    throw std::runtime_error("Top of stack not a table stackpos=" + std::to_string(position) +
                             ", tpos=" + std::to_string(pos_) + " is  " + lua_typename(L, lua_type(L, pos_)));
}

bool CLuaTable::has(const char* name) const {
  lua_getfield(L_, pos_, name);
  const bool present = !lua_isnil(L_, -1);
  lua_pop(L_, 1);
  return present;
}

bool CLuaTable::has_index(int index) const {
  lua_rawgeti(L_, pos_, index);
  const bool present = !lua_isnil(L_, -1);
  lua_pop(L_, 1);
  return present;
}

template <typename T>
T CLuaTable::i_val(int index) const {
  lua_rawgeti(L_, pos_, index);
  if (!lua_isnumber(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("i_val expects numeric  value ");
  }
  const T value = static_cast<T>(lua_tonumber(L_, -1));
  lua_pop(L_, 1);
  return value;
}
template int CLuaTable::i_val<int>(int) const;
template long CLuaTable::i_val<long>(int) const;

std::string CLuaTable::s_val(int index) const {
  lua_rawgeti(L_, pos_, index);
  if (!lua_isstring(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("s_val expects string value at index ");
  }
  std::string value = ToText(L_, -1);
  lua_pop(L_, 1);
  return value;
}

namespace {

// The boolean on top, which is popped.
bool TakeBoolean(lua_State* L) {
  const bool isBoolean = lua_isboolean(L, -1);
  const bool value = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  if (!isBoolean) throw std::runtime_error("b_val expects boolean value at index ");
  return value;
}

}  // namespace

bool CLuaTable::b_val(int index) const {
  lua_rawgeti(L_, pos_, index);
  return TakeBoolean(L_);
}

bool CLuaTable::b_val(const char* name) const {
  lua_getfield(L_, pos_, name);
  return TakeBoolean(L_);
}

// The value on top: a string, or a function whose one result is taken. Pops it.
std::string CLuaTable::TakeStringOrCall(const char* error) const {
  if (lua_isfunction(L_, -1) && lua_pcall(L_, 0, 1, 0) != 0) {
    std::string message = lua_isstring(L_, -1) ? ToText(L_, -1) : "fn_or_s_val function call failed";
    lua_pop(L_, 1);
    throw std::runtime_error(message);
  }
  if (!lua_isstring(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error(error);
  }
  std::string value = ToText(L_, -1);
  lua_pop(L_, 1);
  return value;
}

std::string CLuaTable::fn_or_s_val(const char* name) const {
  lua_getfield(L_, pos_, name);
  return TakeStringOrCall("fn_or_s_val expects string or function returning string value at index ");
}

std::string CLuaTable::fn_or_s_val(int index) const {
  lua_rawgeti(L_, pos_, index);
  return TakeStringOrCall("fn_or_s_val expects string or function returning string value at index");
}

void CLuaTable::check_fn(const char* name) const {
  lua_getfield(L_, pos_, name);
  if (!lua_isfunction(L_, -1))
    throw std::runtime_error(std::string("check failed for expected field (function) ") + name);
  lua_pop(L_, 1);
}

bool CLuaTable::push_fn(const char* name) const {
  lua_getfield(L_, pos_, name);
  if (!lua_isfunction(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("push_fn expects a function value ");
  }
  return true;
}

int CLuaTable::ref_fn(const char* name) const {
  if (!has(name)) return -1;
  push_fn(name);
  return luaL_ref(L_, LUA_REGISTRYINDEX);
}

CLuaTable CLuaTable::t_val(int index) const {
  lua_rawgeti(L_, pos_, index);
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error("t_val expects table  value ");
  }
  return CLuaTable(L_, Pushed{});
}

CLuaTable CLuaTable::t_field(const char* name) const {
  lua_getfield(L_, pos_, name);
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error(std::string("Expecting a table named [") + name + "]");
  }
  return CLuaTable(L_, Pushed{});
}

int CLuaTable::i_field(const char* name) const {
  lua_getfield(L_, pos_, name);
  if (!lua_isnumber(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error(std::string("Expecting a number named [") + name + "]");
  }
  const int value = static_cast<int>(lua_tonumber(L_, -1));
  lua_pop(L_, 1);
  return value;
}

int CLuaTable::i_field(const char* name, int fallback) const {
  try {
    return i_field(name);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string CLuaTable::s_field(const char* name) const {
  lua_getfield(L_, pos_, name);
  if (!lua_isstring(L_, -1)) {
    lua_pop(L_, 1);
    throw std::runtime_error(std::string("Expecting a string named [") + name + "]");
  }
  std::string value = ToText(L_, -1);
  lua_pop(L_, 1);
  return value;
}

std::string CLuaTable::s_field(const char* name, const std::string& fallback) const {
  try {
    return s_field(name);
  } catch (const std::exception&) {
    return fallback;
  }
}

void CLuaTable::dump() const { CLuaUtils::DumpTable(L_, pos_, 0); }
