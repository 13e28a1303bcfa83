#pragma once
// The Lua classes scripts reach engine objects through. Each has Register (once per state, before objects of
// it are pushed there; stack unchanged) and, for the classes the engine hands to scripts, Push (one new
// object left on the stack). Buffer, Container, Engine, Packet and ProtData objects are borrowed: valid only
// while the callback that delivered them runs. Regular-expression and Aho-Corasick objects are made by
// scripts (re2.create, ac.new, T.re2, T.ac); SessKey objects are copies that live as Lua memory. All used
// only on the thread that runs the state.

#include <lua.hpp>

#include <cstddef>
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
  static void Push(lua_State* L, const unsigned char* data, size_t length);
  // Ends the loan of every Buffer object pushed on the state so far: their methods (and Bytes) raise a Lua
  // error from now on. For the callers that free or reuse the bytes once the callback returns.
  static void EndLoans(lua_State* L);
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
};

struct DispatchSessKey {
  static constexpr const char* kMetatable = "Veltor.SessKey.Prototype";
  static void Register(lua_State* L);
  // Raises a Lua error for a key of 128 characters or more, which no form reaches.
  static void Push(lua_State* L, const char* key);
};

// Register of every class above.
void RegisterVeltorClasses(lua_State* L);
