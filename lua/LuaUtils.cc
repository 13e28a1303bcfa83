#include "lua/LuaUtils.h"

#include <re2/re2.h>

#include <cstdlib>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"
#include "common/TextUtils.h"

namespace {

// One left-to-right pass, so "///" becomes "//".
void CollapseSlashes(std::string& text) { RE2::GlobalReplace(&text, "//", "/"); }

void AppendDir(std::string& dirs, std::string& search, const std::string& dir) {
  dirs += dir + "/;";
  search += dir + "/?.lua;" + dir + "/helpers/?.lua;";
}

}  // namespace

std::pair<std::string, std::string> CLuaUtils::MkLuaDirAndSearchPath(const std::string& libraryDir,
                                                                     const std::string& localDir,
                                                                     const std::string& configuredDir) {
  std::string dirs = localDir + "/;" + configuredDir + "/;" + libraryDir + "/";
  std::string search;
  for (const std::string* dir : {&localDir, &configuredDir, &libraryDir})
    search += *dir + "/?.lua;" + *dir + "/helpers/?.lua;";
  CollapseSlashes(dirs);
  CollapseSlashes(search);

  const char* extra = std::getenv("VELTOR_LUA_PATHS");
  if (extra != nullptr && *extra != '\0') {
    dirs += ";";
    search += ";";
    StrTokenizer(extra, ";").each_token([&](const char* entry) { AppendDir(dirs, search, entry); });
    CollapseSlashes(dirs);
    CollapseSlashes(search);
  }
  return {dirs, search};
}

void CLuaUtils::MkLuaSearchPath(const std::string& configFile,
                                const std::function<void(const std::string&)>& callback) {
  namespace cfg = veltor::utils::config;
  const std::string dbRoot = cfg::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot");
  const std::string pluginsDir = cfg::GetString(configFile, "/ZYDASurgeConfig/App/PluginsLibDirectory");
  const auto dirs =
      MkLuaDirAndSearchPath(pluginsDir + "/lua/", dbRoot + "/config/local-lua/", dbRoot + "/config/lua/").first;
  StrTokenizer(dirs.c_str(), ";").each_token([&](const char* dir) {
    veltor::utils::proc::L_files_in_directory(dir, ".*.lua$", 2, [&](const std::string& path) {
      // The walk also reports sockets and directories whose names fit.
      if (MiscUtils::ValidFile(path)) callback(path);
      return true;
    });
  });
}

std::string CLuaUtils::FindScript(const std::string& configFile, const std::string& name) {
  std::string found;
  MkLuaSearchPath(configFile, [&](const std::string& path) {
    if (found.empty() && MiscUtils::EndsWith(path, name)) found = path;
  });
  return found;
}
