#pragma once
// The seam to the Lua plug-in surrogates (lua/LuaComponents.h, lua/LuaChannelListener.h,
// lua/LuaDeclarations.h): what the plug-in host needs of them, the script-declared alert groups, resource
// groups and flow trackers included.

#include <string>
#include <vector>

#include "sdk/KovaBase.h"

namespace veltor::sdk {

// Whether the script is a plug-in source (it names "VeltorPlugin").
bool IsLuaPluginSource(const std::string& path);

// One object per surrogate kind the script provides, in the order counter-group host, counter, flow
// monitor, plug-in, message monitor, channel listener, protocol handler; each with one reference the
// caller owns, answering IVeltorPlugin, IKovaClassFactory and IVeltorScriptProxy.
std::vector<IKovaUnknown*> CreateLuaSurrogates(const std::string& script, const std::string& searchPath);

struct LuaDeclaredGroup {
  IID guid{};
  std::string name, description;
};
struct LuaDeclaredTracker {
  std::string name;
  int bucketSize = 300;
  int count = 100;
  std::string scriptPath;
};

// The alert groups ("alertgroup"), resource groups ("resourcegroup") and flow trackers ("flowtracker")
// that the context's Lua scripts declare, in script-walk order.
std::vector<LuaDeclaredGroup> LoadLuaAlertGroups(const std::string& configFile);
std::vector<LuaDeclaredGroup> LoadLuaResourceGroups(const std::string& configFile);
std::vector<LuaDeclaredTracker> LoadLuaFlowTrackers(const std::string& configFile);

}  // namespace veltor::sdk
