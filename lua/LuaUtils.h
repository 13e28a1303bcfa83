#pragma once
// Where a probe context's Lua scripts live: three directories taken from its configuration file, in this
// order the local one (<DBRoot>/config/local-lua/), the configured one (<DBRoot>/config/lua/) and the one
// shipped with the plug-ins (<PluginsLibDirectory>/lua/), followed by the ";"-separated entries of the
// environment variable VELTOR_LUA_PATHS.

#include <lua.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "sdk/KovaBase.h"

class IVeltorContainer;
class IVeltorStatsEngine;

class CLuaUtils {
 public:
  // The directory list ("<local>/;<configured>/;<library>/", then ";<entry>/" per VELTOR_LUA_PATHS entry)
  // and the matching Lua search path ("<dir>/?.lua;<dir>/helpers/?.lua;" per directory), each with every
  // "//" made "/". Reads the environment; never fails.
  static std::pair<std::string, std::string> MkLuaDirAndSearchPath(const std::string& libraryDir,
                                                                   const std::string& localDir,
                                                                   const std::string& configuredDir);
  // Calls `callback` with the path of every file whose name ends in "lua" (after at least one character)
  // in the context's script directories, in directory order and down to two levels of subdirectories; a
  // directory that cannot be read is passed over. Throws the configuration reader's errors when
  // "/ZYDASurgeConfig/App/DBRoot" or "/ZYDASurgeConfig/App/PluginsLibDirectory" is missing.
  static void MkLuaSearchPath(const std::string& configFile, const std::function<void(const std::string&)>& callback);
  // The one walk of the script directories behind MkLuaSearchPath and veltor::lua::IntLoadLua: `callback`
  // gets each path and the search path. With `logged`, a directory that cannot be opened is one ERROR line
  // and every entry whose name fits is offered; without, only regular files are, silently.
  static void WalkScriptDirectories(const std::string& configFile, bool logged,
                                    const std::function<void(const std::string&, const std::string&)>& callback);
  // The first script of that walk whose path ends in `name` (a plain suffix test, so "oldx.lua" ends in
  // "x.lua"), or an empty text. Throws as MkLuaSearchPath.
  static std::string FindScript(const std::string& configFile, const std::string& name);

  // Argument checkers of the Lua-callable functions. `fn` prefixes the message; positions are 1-based stack
  // positions as the function sees them (methods remove `self` first). All throw std::invalid_argument with
  // the texts scripts see; they never log. Each returns what it accepted.
  static int CheckArgsExact(lua_State* L, int count, const char* fn);
  static int CheckArgsMin(lua_State* L, int count, const char* fn);
  static int CheckArgsRange(lua_State* L, int lo, int hi, const char* fn);
  static int CheckArgsInSet(lua_State* L, std::initializer_list<int> counts, const char* fn);
  static bool ArgBool(lua_State* L, int position, const char* fn);
  // Up to the first zero byte; numbers are converted.
  static std::string ArgString(lua_State* L, int position, const char* fn);
  // The default only for an explicit nil.
  static std::string ArgStringOpt(lua_State* L, int position, const char* fn, const std::string& fallback);
  // The whole Lua string, zero bytes kept.
  static std::string ArgBinaryString(lua_State* L, int position, const char* fn);
  static std::string CheckMaxLen(lua_State* L, int position, size_t maximum, const char* fn);
  // Truncated toward zero.
  static long ArgNumber(lua_State* L, int position, const char* fn);
  static long ArgIntRange(lua_State* L, int position, long lo, long hi, const char* fn);
  static long ArgIntInSet(lua_State* L, int position, std::initializer_list<long> allowed, const char* fn);
  static IID ArgGUID(lua_State* L, int position, const char* fn);
  // The all-zero GUID for an explicit nil.
  static IID ArgGUIDOpt(lua_State* L, int position, const char* fn);
  static void CheckNotNull(const void* object, const char* fn);
  static void CheckFlowContext(IVeltorStatsEngine* engine, const char* fn);

  // Runs a binding's body (which returns its count of results) and turns a std::exception into a Lua error
  // carrying what(). The error unwinds the C++ frames of the body before lua_error is raised, so no
  // destructor is skipped.
  template <typename Body>
  static int GuardedCall(lua_State* L, Body&& body);

  // The running script's path, from the registry table "veltorstate" (field "lua_source"); empty when unset.
  static std::string ScriptSource(lua_State* L);
  // ERROR "lua_error : Error in  f=<source> s=<message>", and "Err : " on standard error with a terminal.
  static void LogLuaError(lua_State* L, const std::string& message);
  // package.path += ";" + path. Throws std::logic_error when package.path is not a string.
  static void AddPackagePath(lua_State* L, const std::string& path);
  // Appends the container's Lua path (IVeltorContainer::GetLuaPath) to package.path; nothing when the
  // container has none.
  static void AddContainerLuaPath(lua_State* L, IVeltorContainer* container);
  static void PushIntArray(lua_State* L, size_t count, const long* values);
  // lua_load of dumped byte code (or source) in one piece, chunk name "luautils;pushfn"; the status.
  static int LoadDumpedFunction(lua_State* L, const std::string& bytes);
  static void DumpStack(lua_State* L);
  static void DumpTable(lua_State* L, int index, int depth);
  static void DumpValue(lua_State* L, int index, int depth);
};

template <typename Body>
int CLuaUtils::GuardedCall(lua_State* L, Body&& body) {
  try {
    return body(L);
  } catch (const std::exception& e) {
    lua_pushstring(L, e.what());
  }
  return lua_error(L);
}
