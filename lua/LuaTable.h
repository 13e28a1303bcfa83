#pragma once
// One Lua table on the stack with typed readers by array index and by field name; how the engine reads the
// tables that scripts declare. Readers throw std::runtime_error with the texts scripts' authors see and pop
// what they pushed (check_fn and a failing name constructor leave the offending value pushed). Destroying a
// wrapper pops exactly one value, so the name constructor, t_val and t_field leave the stack balanced, and
// the position constructor consumes the table on top. Used only on the thread that owns the state.

#include <lua.hpp>

#include <string>

class CLuaTable {
 public:
  // Pushes the global and wraps it.
  CLuaTable(lua_State* L, const char* name);
  // Wraps the table at an absolute (or relative, made absolute) position.
  CLuaTable(lua_State* L, int position);
  ~CLuaTable() { lua_settop(L_, -2); }
  CLuaTable(const CLuaTable&) = delete;
  CLuaTable& operator=(const CLuaTable&) = delete;

  bool has(const char* name) const;
  bool has_index(int index) const;
  size_t size() const { return lua_objlen(L_, pos_); }

  template <typename T = int>
  T i_val(int index) const;
  std::string s_val(int index) const;
  bool b_val(int index) const;
  bool b_val(const char* name) const;
  std::string fn_or_s_val(const char* name) const;
  std::string fn_or_s_val(int index) const;
  void check_fn(const char* name) const;
  bool push_fn(const char* name) const;
  int ref_fn(const char* name) const;
  // The wrappers push the sub-table; destroy them in reverse order of creation.
  CLuaTable t_val(int index) const;
  CLuaTable t_field(const char* name) const;
  int i_field(const char* name) const;
  int i_field(const char* name, int fallback) const;
  std::string s_field(const char* name) const;
  std::string s_field(const char* name, const std::string& fallback) const;
  void dump() const;

  lua_State* state() const { return L_; }
  int position() const { return pos_; }

 private:
  struct Pushed {};  // the table is the top value, pushed by the caller of this constructor
  CLuaTable(lua_State* L, Pushed) : L_(L), pos_(lua_gettop(L)) {}
  std::string TakeStringOrCall(const char* error) const;

  lua_State* L_;
  int pos_;
};

extern template int CLuaTable::i_val<int>(int) const;
extern template long CLuaTable::i_val<long>(int) const;
