#pragma once
// Finding a probe context's Lua plug-in scripts and loading them into script hosts. The walk covers the
// context's script directories (CLuaUtils::WalkScriptDirectories); a file is offered when it names
// "VeltorPlugin", is trusted as code (CodeFileTrust.h) and its path fits the hosts' 1024 characters.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IVeltorContainer;

namespace veltor::lua {

// The longest script path the hosts take.
constexpr size_t kMaxScriptPath = 1024;

// Whether the file's text contains "VeltorPlugin"; an unreadable file is an ERROR line and false.
bool IsPluginSource(const std::string& path);

// False, with an ERROR line under `tag` naming the script, when the path is longer than kMaxScriptPath.
bool ScriptPathFits(const std::string& path, const char* tag);

// Offers each plug-in script of the context's directories with the search path to `callback`, on this
// thread, in directory order. An exception of the callback is caught per file: one whose text contains
// "Surrogate" (a script of another kind) is a DEBUG line, any other an ERROR line with the path. Throws the
// configuration reader's errors before any file is offered.
void IntLoadLua(const std::string& configFile,
                const std::function<void(const std::string& path, const std::string& searchPath)>& callback);

// One attached host per script that T accepts. T's constructor (path, search path, id) runs discovery and
// throws std::invalid_argument mentioning "Surrogate" for a script of another kind; AttachSite(container)
// follows. A host whose constructor or attach throws is not kept.
template <class T>
std::vector<std::unique_ptr<T>> LoadLua(const std::string& configFile, int id, IVeltorContainer* container) {
  std::vector<std::unique_ptr<T>> hosts;
  IntLoadLua(configFile, [&](const std::string& path, const std::string& searchPath) {
    auto host = std::make_unique<T>(path, searchPath, id);
    host->AttachSite(container);
    hosts.push_back(std::move(host));
  });
  return hosts;
}

// The same for hosts built from (path, search path) and attached with Attach(context).
template <class T>
std::vector<std::unique_ptr<T>> LoadLua(const std::string& configFile, void* context) {
  std::vector<std::unique_ptr<T>> hosts;
  IntLoadLua(configFile, [&](const std::string& path, const std::string& searchPath) {
    auto host = std::make_unique<T>(path, searchPath);
    host->Attach(context);
    hosts.push_back(std::move(host));
  });
  return hosts;
}

}  // namespace veltor::lua
