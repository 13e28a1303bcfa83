/*
 * Runs the life of a script-backed plug-in, from probe to detach. BindAndProbe executes the script
 * in a throwaway state and keeps only what the probe copied into members; OpenLive later executes
 * it again in a state that stays open, then calls onload. BindAndProbe has to come first, since
 * OpenLive uses the path and file name it stored. Detach calls onunload, closes the state and lets
 * go of the site. CallPluginFunction takes m_stateLock, which is also the lock handed to the
 * shadow listener.
 */
#include "lua/LuaComponentShell.h"

#include <cstdio>

#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "lua/DispatchT.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaClass.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"

namespace veltor::lua {

namespace {

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using ScratchState = std::unique_ptr<lua_State, StateCloser>;

std::string TopText(lua_State* L) {
  // Lua errors may be any value; a table, as from error({}), gives null here and gets the fixed
  // text.
  const char* text = lua_tostring(L, -1);
  return text ? text : "(error object is not a string)";
}

// A state with the standard libraries; the search path, then the script's own directory.
lua_State* OpenScriptState(IVeltorContainer* site, const std::string& searchPath, const std::string& scriptPath) {
  lua_State* L = luaL_newstate();
  if (!L) return nullptr;
  luaL_openlibs(L);
  if (site) CLuaUtils::AddContainerLuaPath(L, site);
  if (!searchPath.empty()) CLuaUtils::AddPackagePath(L, searchPath);
  CLuaUtils::AddPackagePath(L, veltor::utils::proc::Dirname(scriptPath) + "/?.lua");
  return L;
}

bool RunScriptFile(lua_State* L, const std::string& path) {
  // On failure the error value is left on top for the caller; on success the script's own return
  // values remain.
  return luaL_loadfile(L, path.c_str()) == 0 && lua_pcall(L, 0, LUA_MULTRET, 0) == 0;
}

}  // namespace

CLuaShellCore::~CLuaShellCore() {
  CloseLive();
  if (m_site) m_site->Release();
}

void CLuaShellCore::CloseLive() {
  // The shadow listener goes first: it unregisters from the container and stops calling into the state.
  m_shadow.reset();
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  m_loans = nullptr;
  // The member is nulled before lua_close runs, so a finalizer that leads back here finds no live
  // state.
  if (m_live) lua_close(std::exchange(m_live, nullptr));
}

long CLuaShellCore::BindAndProbe(const char* path, const char* searchPath, const SShellTexts& texts,
                                 const std::function<void(const CLuaTable&)>& probe) {
  if (!path) return KOVA_E_FAIL;
  m_scriptPath = path;
  m_searchPath = searchPath ? searchPath : "";
  // The host's buffer for the file name held 1024 characters; a longer path is refused, never cut.
  if (!ScriptPathFits(m_scriptPath, "[LUASHELL] ")) return KOVA_E_FAIL;
  m_fileName = veltor::utils::proc::Basename(m_scriptPath);
  const std::string tag = "[" + m_fileName + "]";
  ScratchState state(OpenScriptState(nullptr, m_searchPath, m_scriptPath));
  if (!state) return KOVA_E_FAIL;
  lua_State* L = state.get();
  if (texts.probeAtInfo) {
    VELTLOG(INFO) << tag << " Probing for capability " << texts.capability << " in LUA script";
  } else {
    VELTLOG(DEBUG) << tag << " Probing for capability " << texts.capability << " in LUA script";
  }
  DispatchT::RegisterDefault(L);
  if (!RunScriptFile(L, m_scriptPath)) {
    VELTLOG(ERROR) << tag << texts.loadFailure;
    VELTLOG(ERROR) << tag << "LUA file error : " << TopText(L);
    return KOVA_E_FAIL;
  }
  try {
    CLuaTable plugin(L, "VeltorPlugin");
    probe(plugin);
  } catch (const std::exception& e) {
    VELTLOG(DEBUG) << tag << " " << texts.probeFailed;
    VELTLOG(DEBUG) << tag << " " << texts.needs << e.what();
    return KOVA_E_FAIL;
  }
  VELTLOG(INFO) << tag << " " << texts.found;
  return KOVA_S_OK;
}

bool CLuaShellCore::OpenLive(IVeltorContainer* site, const SShellTexts& texts,
                             const std::function<void(lua_State*)>& reg) {
  // AddRef comes before Release so that attaching the same site again cannot drop its last
  // reference.
  if (site) site->AddRef();
  if (m_site) m_site->Release();
  m_site = site;
  VELTLOG(DEBUG) << texts.attach << m_scriptPath;
  CloseLive();
  m_live = OpenScriptState(site, "", m_scriptPath);
  if (!m_live) return false;
  // The pointer stays valid until the state closes, because the registry keeps the userdata;
  // CallLive ends loans through it without a look-up.
  m_loans = veltor::lua::LoanCell(m_live);
  // SetShadowListener reads the file name back from this registry table for its log lines.
  lua_newtable(m_live);
  lua_pushstring(m_live, m_fileName.c_str());
  lua_setfield(m_live, -2, "lua_source");
  lua_setfield(m_live, LUA_REGISTRYINDEX, "veltorstate");
  reg(m_live);
  if (!RunScriptFile(m_live, m_scriptPath)) {
    VELTLOG(ERROR) << texts.liveLoadFailure << m_scriptPath;
    lua_pop(m_live, 1);
    if (m_site) std::exchange(m_site, nullptr)->Release();
    return false;
  }
  lua_settop(m_live, 0);
  // An error in onload is only logged; OpenLive still returns true.
  CallPluginFunction("onload", texts);
  return true;
}

void CLuaShellCore::CallPluginFunction(const char* name, const SShellTexts& texts) {
  if (!m_live) return;
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  lua_getglobal(m_live, "VeltorPlugin");
  if (!lua_istable(m_live, -1)) {
    lua_pop(m_live, 1);
    return;
  }
  lua_getfield(m_live, -1, name);
  lua_remove(m_live, -2);
  if (!lua_isfunction(m_live, -1)) {
    lua_pop(m_live, 1);
    return;
  }
  if (lua_pcall(m_live, 0, 0, 0) != 0) {
    const std::string what = std::string("lua_pcall : Error calling ") + name + " ";
    LogCallError(what.c_str(), "Error\n", texts.ttyErrors);
  }
}

void CLuaShellCore::LogCallError(const char* what, const char* separator, bool tty) {
  // Copied before the stack is cleared, since the text belongs to the value on it.
  const std::string error = TopText(m_live);
  VELTLOG(ERROR) << what << m_scriptPath;
  VELTLOG(ERROR) << separator << error;
  if (tty && MiscUtils::HasTTY()) fprintf(stderr, "%s\n", error.c_str());
  lua_settop(m_live, 0);
}

long CLuaShellCore::Detach(const SShellTexts& texts) {
  // onunload runs while the state and the site are both still there, and its failure does not stop
  // the detach.
  CallPluginFunction("onunload", texts);
  // The shadow listener is registered with the site, so it leaves while the site is still held; nothing
  // enters the live state after this, and it is closed.
  CloseLive();
  if (m_site) std::exchange(m_site, nullptr)->Release();
  return KOVA_S_OK;
}

void CLuaShellCore::MakeShadowListener() {
  // Without this line the new listener would register before the assignment destroyed the old one,
  // and both would be registered for a while.
  m_shadow.reset();
  m_shadow = std::make_unique<CLuaShadowListener>(m_live, m_site, &m_stateLock);
}

long CLuaShellCore::CopyIdentity(char** name, char** description, char** vendor, unsigned* major,
                                 unsigned* minor) const {
  // Checked together before the first allocation, so a refused call leaves no text behind.
  if (!name || !description || !vendor || !major || !minor) return KOVA_E_POINTER;
  auto copy = [](const std::string& text) {
    // string::copy adds no terminator, hence the extra byte; the array passes to the caller.
    char* out = new char[text.size() + 1];
    text.copy(out, text.size());
    out[text.size()] = '\0';
    return out;
  };
  *name = copy(m_name);
  *description = copy(m_description);
  *vendor = copy(m_author);
  *major = m_major;
  *minor = m_minor;
  return KOVA_S_OK;
}

void CLuaShellCore::ReadIdentity(const CLuaTable& plugin, bool allRequired) {
  CLuaTable id = plugin.t_field("id");
  m_name = id.s_field("name");
  // An absent optional field is skipped and the member keeps its earlier value, such as the
  // initial 0 of the versions.
  if (allRequired || id.has("description")) m_description = id.s_field("description");
  if (allRequired || id.has("author")) m_author = id.s_field("author");
  if (allRequired || id.has("version_major")) m_major = static_cast<unsigned>(id.i_field("version_major"));
  if (allRequired || id.has("version_minor")) m_minor = static_cast<unsigned>(id.i_field("version_minor"));
}

}  // namespace veltor::lua
