/*
 * Turns the script directories named by a configuration into callback calls, one per accepted
 * plug-in script. IntLoadLua reads the code owner first, then walks the directories and puts each
 * path through the text check, TrustedCodeFile and the length check, in that order. An exception
 * from the callback ends the work on that script alone.
 */
#include "lua/LuaDiscovery.h"

#include <cerrno>

#include "common/CodeFileTrust.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/SurgeLog.h"
#include "lua/LuaUtils.h"

namespace veltor::lua {

bool IsPluginSource(const std::string& path) {
  try {
    return MiscUtils::File2String(path.c_str()).find("VeltorPlugin") != std::string::npos;
  } catch (const std::exception&) {
    // Copied before anything is logged, because the logging calls may change errno.
    const int err = errno;
    VELTLOG(ERROR) << "Unable to read file " << path << " err=" << CPrintErrno(err).text();
    return false;
  }
}

bool ScriptPathFits(const std::string& path, const char* tag) {
  if (path.size() <= kMaxScriptPath) return true;
  VELTLOG(ERROR) << tag << "Refusing script, its path is longer than " << kMaxScriptPath << " characters : " << path;
  return false;
}

void IntLoadLua(const std::string& configFile,
                const std::function<void(const std::string& path, const std::string& searchPath)>& callback) {
  const uid_t owner = veltor::sdk::CodeOwnerFromConfig(configFile);
  CLuaUtils::WalkScriptDirectories(configFile, true, [&](const std::string& path, const std::string& search) {
    if (!IsPluginSource(path)) {
      VELTLOG(DEBUG) << "IntLoadLua "
                     << "Ignoring source (does not appear to be a VeltorPlugin) " << path;
      return;
    }
    // Top-level code runs while the engine may still be root.
    if (!veltor::sdk::TrustedCodeFile(path, owner, "IntLoadLua ") || !ScriptPathFits(path, "IntLoadLua ")) return;
    try {
      callback(path, search);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // The hosts' refusal texts carry this word: "Not a FlowTracker LuaSurrogate" is logged at
      // DEBUG, while a Lua syntax error without it becomes an ERROR.
      if (text.find("Surrogate") != std::string::npos) {
        VELTLOG(DEBUG) << "IntLoadLua discovery  "
                       << "scanning script " << path << " : " << text;
      } else {
        VELTLOG(ERROR) << "IntLoadLua error "
                       << "scanning script " << path << " : " << text;
      }
    }
  });
}

}  // namespace veltor::lua
