#pragma once
// Where a probe context's Lua scripts live: three directories taken from its configuration file, in this
// order the local one (<DBRoot>/config/local-lua/), the configured one (<DBRoot>/config/lua/) and the one
// shipped with the plug-ins (<PluginsLibDirectory>/lua/), followed by the ";"-separated entries of the
// environment variable VELTOR_LUA_PATHS.

#include <functional>
#include <string>
#include <utility>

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
  // The first script of that walk whose path ends in `name` (a plain suffix test, so "oldx.lua" ends in
  // "x.lua"), or an empty text. Throws as MkLuaSearchPath.
  static std::string FindScript(const std::string& configFile, const std::string& name);
};
