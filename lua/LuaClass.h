#pragma once
// The framework the Lua classes share: a metatable in the registry that is also the class's method table
// (its __index is itself), stored as a global of the class's name and in package.loaded; objects are full
// userdata with that metatable. Methods check `self` with luaL_checkudata and remove it, so their own
// arguments start at 1.

#include <lua.hpp>

#include <cstdint>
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

// Objects the engine lends a callback (buffers, packets, layers, HTTP headers) point at memory that the
// engine frees or reuses once the callback returns. Each carries the state's loan number at its push; the
// caller that lent them ends the loan after the call (EndLoans), and an object a script kept then raises a
// Lua error instead of reaching that memory. The number lives in a cell of the state (a userdata the
// registry keeps); the methods of a lent class (RegisterLentClass) hold the cell as their upvalue, so that
// their check costs no registry look-up.
uint64_t* LoanCell(lua_State* L);
// A host that calls into one state per packet keeps its cell and ends loans through it.
inline void EndLoans(uint64_t* cell) { ++*cell; }
inline void EndLoans(lua_State* L) { EndLoans(LoanCell(L)); }
// RegisterClass, with the state's loan cell as upvalue 1 of every method.
void RegisterLentClass(lua_State* L, const char* metatable, const char* global, const luaL_Reg* methods);
// Raises "<what> used after the callback that was handed it returned (...)" when `loan` has ended. The
// first form only inside a method of a lent class (it reads the upvalue), the second anywhere.
void CheckMethodLoan(lua_State* L, uint64_t loan, const char* what);
void CheckLoan(lua_State* L, uint64_t loan, const char* what);
// The current loan number inside a method of a lent class (its upvalue; the registry's cell for a method
// registered without it).
inline uint64_t MethodLoan(lua_State* L) {
  const auto* cell = static_cast<const uint64_t*>(lua_touserdata(L, lua_upvalueindex(1)));
  return cell != nullptr ? *cell : *LoanCell(L);
}

template <typename T>
struct Lent {
  T* object;
  uint64_t loan;
};

// A new userdata lending `object` under the current loan, with the class's metatable, left on the stack.
template <typename T>
void PushLent(lua_State* L, const char* metatable, T* object, uint64_t loan) {
  PushObject(L, metatable, Lent<T>{object, loan});
}
template <typename T>
void PushLent(lua_State* L, const char* metatable, T* object) {
  PushLent(L, metatable, object, *LoanCell(L));
}

// The method prologue of a lent class: the object behind `self` (then removed), raising the loan error
// `what` names when its loan has ended.
template <typename T>
T* TakeLent(lua_State* L, const char* metatable, const char* what) {
  const Lent<T>* lent = TakeSelf<Lent<T>>(L, metatable);
  CheckMethodLoan(L, lent->loan, what);
  return lent->object;
}

}  // namespace veltor::lua
