#include "engine/pluginhost/LuaSurrogates.h"

#include "common/FileUtils.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaComponents.h"
#include "lua/LuaDiscovery.h"

namespace veltor::sdk {

bool IsLuaPluginSource(const std::string& path) {
  if (!MiscUtils::ValidFile(path)) return false;
  return MiscUtils::File2String(path.c_str()).find("VeltorPlugin") != std::string::npos;
}

std::vector<IKovaUnknown*> CreateLuaSurrogates(const std::string& script, const std::string& searchPath) {
  std::vector<IKovaUnknown*> objects;
  if (!veltor::lua::ScriptPathFits(script, "[PLUGMAN] ")) return objects;
  // Discovery leaves each object with three references; the caller owns one.
  auto take = [&](IVeltorPlugin* plugin) {
    if (!plugin) return;
    IKovaUnknown* identity = nullptr;
    plugin->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(&identity));
    for (int i = 0; i < 3; ++i) plugin->Release();
    objects.push_back(identity);
  };
  using namespace veltor::lua;
  take(CreateSurrogate<CLuaSurrogateCGHost>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateCounter>(script, searchPath));
  // The flow monitor and the message monitor take their places here when they exist.
  take(CreateSurrogate<CLuaSurrogatePlugin>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateChannelListener>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateProtHandler>(script, searchPath));
  return objects;
}

std::vector<LuaDeclaredGroup> LoadLuaAlertGroups(const std::string&) { return {}; }
std::vector<LuaDeclaredGroup> LoadLuaResourceGroups(const std::string&) { return {}; }
std::vector<LuaDeclaredTracker> LoadLuaFlowTrackers(const std::string&) { return {}; }

}  // namespace veltor::sdk
