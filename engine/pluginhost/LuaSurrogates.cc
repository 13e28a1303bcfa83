#include "engine/pluginhost/LuaSurrogates.h"

#include "common/FileUtils.h"

namespace veltor::sdk {

bool IsLuaPluginSource(const std::string& path) {
  if (!MiscUtils::ValidFile(path)) return false;
  return MiscUtils::File2String(path.c_str()).find("VeltorPlugin") != std::string::npos;
}

std::vector<IKovaUnknown*> CreateLuaSurrogates(const std::string&, const std::string&) { return {}; }

std::vector<LuaDeclaredGroup> LoadLuaAlertGroups(const std::string&) { return {}; }
std::vector<LuaDeclaredGroup> LoadLuaResourceGroups(const std::string&) { return {}; }
std::vector<LuaDeclaredTracker> LoadLuaFlowTrackers(const std::string&) { return {}; }

}  // namespace veltor::sdk
