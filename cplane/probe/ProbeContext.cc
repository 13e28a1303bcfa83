/*
 * Maps a context name from a request to its directory and engine configuration file, and checks
 * Lua files by compiling them. GetContextConfigPath builds on both name functions above it.
 */
#include "cplane/probe/ProbeContext.h"

#include <lua.hpp>

#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "cplane/ContextNames.h"

namespace veltor::domain::probe {

std::string ContextDirName(const std::string& name) {
  if (veltor::cplane::IsDefaultContextName(name)) return "context0";
  return "context_" + name;
}

bool IsSafeContextName(const std::string& name) { return veltor::cplane::IsValidContextName(name); }

std::string GetContextConfigPath(const std::string& name, const task_context_t& context) {
  const std::string configRoot = veltor::utils::config::GetString(context.configFile, "//Node/ConfigRoot");
  const std::string path = configRoot + "/" + context.nodeId + "/" + ContextDirName(name) + "/veltorProbeConfig.xml";
  // The name is tested first, so the file system is not asked about a path built from a name such
  // as "../x".
  if (IsSafeContextName(name) && MiscUtils::ValidFile(path)) return path;
  VELTLOG(WARN) << context.logPrefix << "Invalid context " << name << " need config file " << path;
  throw std::runtime_error("Not found context [" + name + "] ");
}

bool CheckLuaSyntax(const std::string& path, std::string& error) {
  lua_State* state = luaL_newstate();
  if (state == nullptr) {
    error = "unable to create lua state";
    return false;
  }
  luaL_openlibs(state);
  // Loading compiles the chunk and leaves it uncalled on the stack; on failure the message is
  // there instead.
  const bool ok = luaL_loadfile(state, path.c_str()) == 0;
  if (!ok) {
    const char* message = lua_tostring(state, -1);
    // Copied into `error` before lua_close frees the Lua string.
    error = message != nullptr ? message : "lua syntax error";
  }
  lua_close(state);
  return ok;
}

}  // namespace veltor::domain::probe
