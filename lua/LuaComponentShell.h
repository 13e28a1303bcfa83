#pragma once
// The component shell of a script-backed plug-in: CKovaObject<T> over a class made from
// CLuaComponentShell<T, kind interfaces...>, so the plug-in host discovers, creates, attaches and calls a
// script like a component of a compiled library. The shell owns two kinds of Lua state: a scratch state for
// each probe (LoadScript) and the live state opened by AttachSite, which lives until the object goes.
//
// T supplies: its interface map; `static const SShellTexts kTexts`; `void Probe(const CLuaTable& plugin)`,
// which reads its capability from VeltorPlugin and throws when the script lacks it; `void Register(lua_State*)`
// (the Lua classes of the live state); `long Attached()`, the kind's last step of AttachSite. All calls on
// one object come from one thread at a time; the live state is also entered by the shadow channel listener,
// under stateLock(). DetachSite unregisters the shadow listener and closes the live state.

#include <functional>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "lua/LuaClass.h"
#include "sdk/KovaObject.h"
#include "sdk/VeltorPlugin.h"

class CLuaTable;
class CLuaShadowListener;

// The log texts of one class; blanks are part of them.
struct SShellTexts {
  const char* capability;   // "IVeltorProtHandler"
  const char* attach;       // DEBUG at AttachSite, before the script path
  const char* loadFailure;  // ERROR after "[file]" when the probe cannot run the script
  const char* probeFailed;  // DEBUG after "[file] " when the capability is missing
  const char* needs;        // DEBUG after "[file] ", before the reader's text
  const char* found;        // INFO after "[file] "
  const char* liveLoadFailure = "luaL_dofile : Unable to load the lua source ";
  bool probeAtInfo = false;  // the "Probing for capability" line at INFO rather than DEBUG
  bool ttyErrors = true;     // a failing onload or onunload is also printed on a terminal
};

namespace veltor::lua {

// The common half of every shell, apart from the interfaces.
class CLuaShellCore {
 public:
  const std::string& ScriptPath() const { return m_scriptPath; }
  const std::string& FileName() const { return m_fileName; }
  lua_State* LiveState() const { return m_live; }
  std::recursive_mutex& stateLock() { return m_stateLock; }

 protected:
  CLuaShellCore() = default;
  ~CLuaShellCore();

  // LoadScript: binds the object to the script and runs `probe` on VeltorPlugin in a scratch state.
  long BindAndProbe(const char* path, const char* searchPath, const SShellTexts& texts,
                    const std::function<void(const CLuaTable&)>& probe);
  // AttachSite up to onload; false (the site released) when the script does not load in the live state.
  bool OpenLive(IVeltorContainer* site, const SShellTexts& texts, const std::function<void(lua_State*)>& reg);
  void CloseLive();
  long Detach(const SShellTexts& texts);
  // Calls VeltorPlugin[name]() when the script defines it; failures are logged.
  void CallPluginFunction(const char* name, const SShellTexts& texts);
  // A new shadow channel listener over the live state (replacing the old one).
  void MakeShadowListener();
  long CopyIdentity(char** name, char** description, char** vendor, unsigned* major, unsigned* minor) const;
  // The optional identity fields, read when present ("name" always).
  void ReadIdentity(const CLuaTable& plugin, bool allRequired);
  // The ERROR lines of a failed script call; the error value is popped.
  void LogCallError(const char* what, const char* separator, bool tty);
  // Calls the function of `reference` in the live state, under the state lock, with the `nargs` values
  // `push` pushes and no result; KOVA_E_FAIL, with the ERROR lines of `what`, when the script raises.
  template <class Push>
  long CallLive(int reference, int nargs, const char* what, bool tty, Push&& push) {
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    lua_State* L = m_live;
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    push(L);
    const int status = lua_pcall(L, nargs, 0, 0);
    veltor::lua::EndLoans(m_loans);  // what the call was lent is the caller's again
    if (status != 0) {
      LogCallError(what, "Error\n", tty);
      return KOVA_E_FAIL;
    }
    return KOVA_S_OK;
  }

  IVeltorContainer* m_site = nullptr;
  std::string m_name, m_description, m_author;
  unsigned m_major = 0, m_minor = 0;
  std::string m_scriptPath, m_fileName, m_searchPath;
  lua_State* m_live = nullptr;
  uint64_t* m_loans = nullptr;  // the live state's loan cell (LuaClass.h)
  std::unique_ptr<CLuaShadowListener> m_shadow;
  std::recursive_mutex m_stateLock;
};

template <class Self, class... Kinds>
class CLuaComponentShell : public CKovaObjectRootEx<CKovaSingleThreadModel>,
                           public IVeltorScriptProxy,
                           public IVeltorPlugin,
                           public Kinds...,
                           public IKovaClassFactory,
                           public CLuaShellCore {
 public:
  long GetScriptPath(char** path) override {
    if (!path) return KOVA_E_POINTER;
    *path = CopyText(m_scriptPath);
    return KOVA_S_OK;
  }
  long LoadScript(const char* path, const char* searchPath) override {
    return BindAndProbe(path, searchPath, Self::kTexts,
                        [this](const CLuaTable& plugin) { static_cast<Self*>(this)->Probe(plugin); });
  }
  long GetScriptCLSID(IID* clsid) override {
    if (!clsid) return KOVA_E_POINTER;
    *clsid = GUID_NULL;
    return KOVA_S_OK;
  }
  long AttachSite(IVeltorContainer* site) override {
    if (!OpenLive(site, Self::kTexts, [this](lua_State* L) { static_cast<Self*>(this)->Register(L); }))
      return KOVA_E_FAIL;
    return static_cast<Self*>(this)->Attached();
  }
  long DetachSite() override { return Detach(Self::kTexts); }
  long GetPluginID(char** name, char** description, char** vendor, unsigned* major, unsigned* minor) override {
    return CopyIdentity(name, description, vendor, major, minor);
  }

  static char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    return copy;
  }
};

// A shell bound to the script, or null when T does not accept it (the object is then gone). The object
// leaves with three references, as the plug-in manager expects of a discovery.
template <class T>
IVeltorPlugin* CreateSurrogate(const std::string& scriptPath, const std::string& luaPath) {
  CKovaObject<T>* object = nullptr;
  if (CKovaObject<T>::CreateInstance(&object) != KOVA_S_OK) return nullptr;
  object->AddRef();
  IVeltorScriptProxy* proxy = nullptr;
  object->QueryInterface(IID_IVeltorScriptProxy, reinterpret_cast<void**>(&proxy));
  if (proxy->LoadScript(scriptPath.c_str(), luaPath.c_str()) != KOVA_S_OK) {
    proxy->Release();
    object->Release();
    return nullptr;
  }
  IVeltorPlugin* plugin = nullptr;
  object->QueryInterface(IID_IVeltorPlugin, reinterpret_cast<void**>(&plugin));
  return plugin;
}

}  // namespace veltor::lua
