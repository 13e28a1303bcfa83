#pragma once
// The Lua classes scripts reach engine objects through. Each has Register (once per state, before objects of
// it are pushed there; stack unchanged) and, for the classes the engine hands to scripts, Push (one new
// object left on the stack). Buffer, Container, Engine, Packet and ProtData objects are borrowed: valid only
// while the callback that delivered them runs. Buffer, Packet and ProtData objects are lent
// (veltor::lua::PushLent, LuaClass.h): once the caller ends the loan after the callback, a kept one raises a
// Lua error. Regular-expression and Aho-Corasick objects are made by
// scripts (re2.create, ac.new, T.re2, T.ac); SessKey objects are copies that live as Lua memory. All used
// only on the thread that runs the state.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

class IVeltorContainer;
class IVeltorDatagram;
class IVeltorProtData;
class IVeltorStatsEngine;

struct DispatchRE2 {
  static constexpr const char* kMetatable = "Veltor.RE2.Prototype";
  static void Register(lua_State* L);
  static int create(lua_State* L);  // T.re2
};

struct DispatchAC {
  static constexpr const char* kMetatable = "Veltor.AC.Prototype";
  static void Register(lua_State* L);
  static int create(lua_State* L);  // T.ac
};

struct DispatchBuffer {
  static constexpr const char* kMetatable = "Veltor.Buffer.Prototype";
  static void Register(lua_State* L);
  // A lent object (veltor::lua::EndLoans ends it): its methods, and Bytes, raise a Lua error afterwards.
  static void Push(lua_State* L, const unsigned char* data, size_t length);
  // A copy of the bytes of the Buffer object at `index`; raises luaL_checkudata's error for anything else.
  static std::string Bytes(lua_State* L, int index);
};

struct DispatchContainer {
  static constexpr const char* kMetatable = "Veltor.Container.Prototype";
  static void Register(lua_State* L);
  // A null container makes an object whose methods raise "no container".
  static void Push(lua_State* L, IVeltorContainer* container);
};

struct DispatchEngine {
  static constexpr const char* kMetatable = "Veltor.Engine.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, IVeltorStatsEngine* engine);
};

struct DispatchPacket {
  static constexpr const char* kMetatable = "Veltor.Packet.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, IVeltorDatagram* datagram);
};

struct DispatchProtData {
  static constexpr const char* kMetatable = "Veltor.ProtData.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, IVeltorProtData* layer);
  // Under `loan`, the state's current loan number, for a caller that keeps the state's loan cell.
  static void Push(lua_State* L, IVeltorProtData* layer, uint64_t loan);
};

struct DispatchSessKey {
  static constexpr const char* kMetatable = "Veltor.SessKey.Prototype";
  static void Register(lua_State* L);
  // Raises a Lua error for a key of 128 characters or more, which no form reaches.
  static void Push(lua_State* L, const char* key);
};

// Register of every class above.
void RegisterVeltorClasses(lua_State* L);
