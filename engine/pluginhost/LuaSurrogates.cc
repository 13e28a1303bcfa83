#include "engine/pluginhost/LuaSurrogates.h"

#include "common/FileUtils.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaComponents.h"
#include "lua/LuaDeclarations.h"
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
  take(CreateSurrogate<CLuaSurrogateFlowMonitor>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogatePlugin>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateMessageMonitor>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateChannelListener>(script, searchPath));
  take(CreateSurrogate<CLuaSurrogateProtHandler>(script, searchPath));
  return objects;
}

namespace {

// Every script of the context that declares a group of kind T, read and let go.
template <class T>
std::vector<LuaDeclaredGroup> LoadDeclaredGroups(const std::string& configFile) {
  std::vector<LuaDeclaredGroup> groups;
  for (const auto& host : veltor::lua::LoadLua<T>(configFile, nullptr))
    groups.push_back({host->GUID(), host->Name(), host->GroupDescription()});
  return groups;
}

}  // namespace

std::vector<LuaDeclaredGroup> LoadLuaAlertGroups(const std::string& configFile) {
  return LoadDeclaredGroups<CLuaSurrogateAlertGroup>(configFile);
}

std::vector<LuaDeclaredGroup> LoadLuaResourceGroups(const std::string& configFile) {
  return LoadDeclaredGroups<CLuaSurrogateResourceGroup>(configFile);
}

std::vector<LuaDeclaredTracker> LoadLuaFlowTrackers(const std::string& configFile) {
  std::vector<LuaDeclaredTracker> trackers;
  for (const auto& host : veltor::lua::LoadLua<CLuaSurrogateFlowTracker>(configFile, nullptr))
    trackers.push_back({host->Name(), host->BucketSize(), host->Count(), host->ScriptPath()});
  return trackers;
}

}  // namespace veltor::sdk
