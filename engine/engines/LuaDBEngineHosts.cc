/*
 * Keeps the monitor scripts of a traffic database in step with the Lua files of a directory.
 * Reload marks the entries of that directory unseen, lets ScanFile skip, load or reload each
 * listed file, then uninstalls what stayed unseen. LoadScript offers a file to one loader after
 * another until one returns true. Group kinds first run the script in a short-lived Lua state to
 * learn which groups it matches and then build a monitor for each; the other kinds build a single
 * monitor whose DiscoverCap decides. The list m_entries carries paths and modification times from
 * one Reload to the next.
 */
#include "engine/engines/LuaDBEngineHosts.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>

#include "common/CodeFileTrust.h"
#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/LuaMonitors.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/CounterGroup.h"
#include "engine/metering/EdgeTable.h"
#include "lua/DispatchT.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"

namespace {

// A file that cannot be examined gets time 0. ScanFile then treats a known script with a stored
// time of 0 or more as unchanged, and records a new one with 0, so it is reloaded once a later
// time can be read.
int32_t ModifyTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int32_t>(st.st_mtime) : 0;
}

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int FieldType(const CLuaTable& table, const char* name) {
  lua_getfield(table.state(), table.position(), name);
  const int type = lua_type(table.state(), -1);
  lua_pop(table.state(), 1);
  return type;
}

// A text, or what a function given for it returns.
std::string TextOrCall(lua_State* L, int index) {
  // lua_pcall removes the function it calls, so a copy is pushed and the original stays at index
  // for the caller to drop.
  if (lua_isfunction(L, index)) {
    lua_pushvalue(L, index);
    // lua_isstring also accepts numbers, so a function returning 42 gives the text 42, whereas a
    // value given directly must be a real string.
    if (lua_pcall(L, 0, 1, 0) != 0 || !lua_isstring(L, -1)) {
      const std::string error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "the function gave no text";
      lua_pop(L, 1);
      throw std::runtime_error(error);
    }
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
  }
  if (lua_type(L, index) != LUA_TSTRING) throw std::runtime_error("expected a string");
  return lua_tostring(L, index);
}

// The texts of a field that holds one value or an array of them.
std::vector<std::string> Texts(const CLuaTable& table, const char* name, bool functions) {
  std::vector<std::string> out;
  lua_State* L = table.state();
  lua_getfield(L, table.position(), name);
  // An absolute index, because elements and function results are pushed above it. Both exits cut
  // the stack to at - 1, which also drops an element left there by a throw.
  const int at = lua_gettop(L);
  try {
    if (lua_istable(L, at)) {
      // {"a", f} with f returning "b" gives a, b. A number or nil among the elements makes
      // TextOrCall throw, which rejects the whole field.
      const size_t n = lua_objlen(L, at);
      for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, at, static_cast<int>(i));
        if (!functions && lua_isfunction(L, -1)) throw std::runtime_error(std::string(name) + " takes no functions");
        out.push_back(TextOrCall(L, lua_gettop(L)));
        lua_pop(L, 1);
      }
    } else if (!lua_isnil(L, at)) {
      if (!functions && lua_isfunction(L, at)) throw std::runtime_error(std::string(name) + " takes no functions");
      out.push_back(TextOrCall(L, at));
    }
  } catch (...) {
    lua_settop(L, at - 1);
    throw;
  }
  lua_settop(L, at - 1);
  return out;
}

// The user whose scripts are trusted besides root; root alone when the configuration cannot say.
uid_t CodeOwner() {
  try {
    return veltor::sdk::CodeOwnerFromConfig(g_strConfigFile);
  } catch (const std::exception& e) {
    VELTLOG(WARN) << "LUAHOST: only root's scripts are trusted: " << e.what();
  }
  // 0 is root's user id, so a configuration that cannot be read narrows the accepted owners
  // instead of widening them.
  return 0;
}

}  // namespace

// The code owner is looked up once, so a later change of the configuration does not reach an
// existing host.
CLuaDBEngineHosts::CLuaDBEngineHosts(CTrafficStatsEngine* owner, CXTrafDB* db)
    : m_owner(owner), m_db(db), m_codeOwner(CodeOwner()) {}

CXTrafDB* CLuaDBEngineHosts::DB() const { return m_db ? m_db : m_owner->TrafDB(); }

bool CLuaDBEngineHosts::Reload(const std::string& directory) {
  // Most contexts lack some of their Lua directories: a missing one is said once, not at every flush, and
  // keeps what was loaded from it.
  struct stat st;
  if (stat(directory.c_str(), &st) != 0 && errno == ENOENT) {
    if (m_missing.insert(directory).second)
      VELTLOG(INFO) << "LUAHOST: no Lua directory " << directory << ", nothing loaded from it";
    return false;
  }
  // Forgetting the directory lets the notice be logged again should it disappear later.
  m_missing.erase(directory);
  // Entries of other directories keep their mark, so one host can serve several directories with
  // separate Reload calls.
  for (auto& e : m_entries)
    if (e.directory == directory) e.seen = false;
  const bool listed = veltor::utils::proc::L_files_in_directory_log(directory, ".*.lua$", 2, [&](const std::string& path) {
    ScanFile(directory, path);
    return true;
  });
  if (!listed) {
    // A directory that cannot be read now keeps its scripts: a transient error must not remove monitors.
    VELTLOG(ERROR) << "LUA DB ENGINE HOST: Error in L_files..";
    for (auto& e : m_entries)
      if (e.directory == directory) e.seen = true;
    return false;
  }
  // What is still unseen had no accepted file in this listing. That includes a file that exists
  // but was turned away by ScanFile's first checks, since those return before marking the entry.
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (it->directory != directory || it->seen) {
      ++it;
      continue;
    }
    VELTLOG(INFO) << "LUAHOST: Uninstalling deleted lua " << it->path;
    if (DB()) DB()->UninstallLuaMonitors(it->path);
    it = m_entries.erase(it);
  }
  return true;
}

void CLuaDBEngineHosts::ScanFile(const std::string& directory, const std::string& path) {
  if (!veltor::lua::IsPluginSource(path)) return;
  // A script's top level runs in the engine's process: only trusted files are run at all.
  if (!veltor::sdk::TrustedCodeFile(path, m_codeOwner, "LUAHOST: ")) return;
  if (!veltor::lua::ScriptPathFits(path, "LUAHOST: ")) return;
  const int32_t mtime = ModifyTime(path);
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const ScriptEntry& e) { return e.path == path; });
  // An equal or older time counts as unchanged: with 1000 stored, a file put back with time 900 is
  // skipped and one with 1001 is reloaded.
  if (it != m_entries.end() && it->mtime >= mtime) {
    VELTLOG(DEBUG) << "LUAHOST: Unchanged no action  " << path;
    it->seen = true;
    return;
  }
  if (it == m_entries.end()) {
    VELTLOG(INFO) << "LUAHOST: New script detected, loading " << path;
  } else {
    VELTLOG(INFO) << "LUAHOST: Lua script modified, reloading " << path;
    // The old monitors must go before LoadScript runs, because uninstalling works by path and
    // would otherwise take the new ones too.
    if (DB()) DB()->UninstallLuaMonitors(path);
    m_entries.erase(it);
  }
  LoadScript(path);
  // The entry is recorded whatever LoadScript returned, so a script that failed is tried again
  // when its time moves forward and not at each Reload. It starts as seen, which carries it
  // through the sweep that follows.
  m_entries.push_back(ScriptEntry{directory, true, path, mtime});
}

bool CLuaDBEngineHosts::LoadScript(const std::string& path) {
  try {
    // An exception from one loader ends the search, so the kinds after it are not tried.
    return LoadCGMonitor(path) || LoadSGMonitor(path) || LoadEngineMonitor(path) || LoadAlertMonitor(path) ||
           LoadResourceMonitor(path) || LoadFlowTracker(path) || LoadFTSMonitor(path);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "LUAHOST: loading " << path << " failed : " << e.what();
  }
  return false;
}

// Adapts the counter groups to what MatchGroups reads. The database pointer is captured at this
// call, so the source is for immediate use; without a database, find knows no group and list
// visits none.
CLuaDBEngineHosts::GroupSource CLuaDBEngineHosts::CounterGroups() const {
  CXTrafDB* db = DB();
  GroupSource source;
  source.find = [db](const IID& guid, std::string& name) {
    CXCounterGroup* group = db ? db->FindCounterGroup(guid) : nullptr;
    if (group) name = group->Name;
    return group != nullptr;
  };
  source.list = [db](const std::function<void(const IID&, const std::string&)>& fn) {
    if (!db) return;
    for (const auto& [guid, group] : db->CounterGroups()) fn(guid, group->Name);
  };
  source.guidKey = "counter_guid";
  source.matchKey = "counter_name_match";
  source.regexKey = "counter_name_regex";
  source.regexError = "Invalid counter_name_regex";
  return source;
}

CLuaDBEngineHosts::GroupSource CLuaDBEngineHosts::AlertGroups() const {
  CXTrafDB* db = DB();
  GroupSource source;
  source.find = [db](const IID& guid, std::string& name) {
    IFlushable* group = db ? db->FindGroup(EGroupKind::Alert, guid) : nullptr;
    if (group) name = group->Name;
    return group != nullptr;
  };
  source.list = [db](const std::function<void(const IID&, const std::string&)>& fn) {
    if (!db) return;
    for (const auto& [guid, group] : db->Groups(EGroupKind::Alert)) fn(guid, group->Name);
  };
  source.guidKey = "alert_guid";
  source.matchKey = "alert_name_match";
  source.regexKey = "alert_name_regex";
  source.regexError = "Invalid alert_name_regex";
  return source;
}

std::vector<CLuaDBEngineHosts::GroupMatch> CLuaDBEngineHosts::MatchGroups(const CLuaTable& kind,
                                                                           const GroupSource& source) {
  // Keyed by GUID, so a group matched in several ways appears once and the result is in GUID
  // order, whatever the order in the script.
  std::map<IID, std::string, veltor::metering::GuidOrder> found;
  for (const std::string& text : Texts(kind, source.guidKey, true)) {
    const IID guid = MiscUtils::ParseGUIDString(text);
    std::string name;
    // A GUID the database does not know is dropped, so a script naming only such groups ends with
    // no match.
    if (source.find(guid, name)) found.emplace(guid, name);
  }
  std::vector<std::string> patterns;
  // Patterns and names are both lowered, so the pattern "HOST" matches "Internal Hosts". An empty
  // pattern is found in every name and selects all groups.
  for (const std::string& p : Texts(kind, source.matchKey, false)) patterns.push_back(Lower(p));
  std::unique_ptr<RE2> expression;
  if (FieldType(kind, source.regexKey) != LUA_TNIL) {
    const std::vector<std::string> texts = Texts(kind, source.regexKey, true);
    // Only the first text serves as the expression, and an empty one counts as none.
    if (!texts.empty() && !texts.front().empty()) {
      expression = std::make_unique<RE2>(texts.front(), RE2::Quiet);
      if (!expression->ok()) throw std::domain_error(source.regexError);
    }
  }
  if (!patterns.empty() || expression) {
    source.list([&](const IID& guid, const std::string& name) {
      const std::string lower = Lower(name);
      bool match = std::any_of(patterns.begin(), patterns.end(),
                               [&](const std::string& p) { return lower.find(p) != std::string::npos; });
      // The expression sees the name in its original case and may match any part of it; a script
      // that wants case ignored writes (?i).
      if (!match && expression) match = RE2::PartialMatch(name, *expression);
      if (match) found.emplace(guid, name);
    });
  }
  std::vector<GroupMatch> out;
  for (const auto& [guid, name] : found) out.push_back(GroupMatch{guid, name});
  return out;
}

// Runs the script's top level in a state of its own, so no globals carry over between probes or
// into the monitors. A script that cannot be loaded comes back as undeclared, and LoadGroupWatcher
// then lets the next kind try.
CLuaDBEngineHosts::ProbeResult CLuaDBEngineHosts::ProbeScript(const std::string& path, const char* kind,
                                                              const GroupSource& source) {
  ProbeResult result;
  lua_State* L = luaL_newstate();
  if (!L) return result;
  // Declared ahead of the table wrappers, so it is destroyed after them and closes the state on
  // every return path.
  std::unique_ptr<lua_State, void (*)(lua_State*)> closer(L, lua_close);
  luaL_openlibs(L);
  try {
    CLuaUtils::AddPackagePath(L, veltor::utils::proc::Dirname(path) + "/?.lua");
    const std::string& search = m_owner->Config().m_strLuaIncludePath;
    if (!search.empty()) CLuaUtils::AddPackagePath(L, search);
  } catch (const std::exception& e) {
    VELTLOG(DEBUG) << "LUAHOST: probe failed " << path << " : " << e.what();
    return result;
  }
  DispatchT::RegisterDefault(L);
  if (DB()) DB()->PushLuaEngineInfo(L);
  if (luaL_loadfile(L, path.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    const char* error = lua_tostring(L, -1);
    VELTLOG(DEBUG) << "LUAHOST: probe load failed " << path << " : " << (error ? error : "");
    return result;
  }
  try {
    CLuaTable plugin(L, "VeltorPlugin");
    if (plugin.has(kind)) {
      // Set before matching: if a bad GUID or expression throws, the script stays declared with no
      // groups, and LoadGroupWatcher warns and claims it instead of passing it to the next kind.
      result.declared = true;
      CLuaTable sub = plugin.t_field(kind);
      result.groups = MatchGroups(sub, source);
    }
  } catch (const std::exception& e) {
    VELTLOG(DEBUG) << "LUAHOST: probe failed " << path << " : " << e.what();
  }
  lua_settop(L, 0);
  return result;
}

template <class Monitor, class Install>
bool CLuaDBEngineHosts::LoadGroupWatcher(const std::string& path, const char* kind, const char* groups,
                                         const GroupSource& source, Install install) {
  const ProbeResult probe = ProbeScript(path, kind, source);
  if (!probe.declared) return false;
  if (probe.groups.empty()) {
    VELTLOG(WARN) << "LUAHOST: script " << path << " " << kind << " matched 0 " << groups << " \u2014 not loaded";
    return true;
  }
  for (const GroupMatch& match : probe.groups) {
    auto monitor = std::make_unique<Monitor>(path, m_owner, m_db);
    // The group must be set before DiscoverCap, which otherwise looks for one in the script's own
    // fields.
    monitor->SetMonitorGroup(match.guid, match.name);
    if (!monitor->DiscoverCap()) continue;
    install(match.guid, std::move(monitor));
    VELTLOG(INFO) << "LUAHOST: " << kind << " install " << path << " group=" << match.name;
  }
  return true;
}

template <class Monitor, class Install>
bool CLuaDBEngineHosts::LoadSingle(const std::string& path, Install install) {
  // No probe is needed: DiscoverCap finds the monitor's group, if the kind has one, and false
  // sends LoadScript on to the next kind.
  auto monitor = std::make_unique<Monitor>(path, m_owner, m_db);
  if (!monitor->DiscoverCap()) return false;
  install(std::move(monitor));
  return true;
}

bool CLuaDBEngineHosts::LoadCGMonitor(const std::string& path) {
  return LoadGroupWatcher<CLuaSurrogateCGFM>(path, "cg_monitor", "counter groups", CounterGroups(),
                                             [this](const IID& g, std::unique_ptr<CLuaSurrogateCGFM> m) {
                                               DB()->InstallCGFMMonitor(g, std::move(m));
                                             });
}

bool CLuaDBEngineHosts::LoadAlertMonitor(const std::string& path) {
  return LoadGroupWatcher<CLuaSurrogateAlert>(path, "alert_monitor", "alert groups", AlertGroups(),
                                              [this](const IID& g, std::unique_ptr<CLuaSurrogateAlert> m) {
                                                DB()->InstallAlertMonitor(g, std::move(m));
                                              });
}

bool CLuaDBEngineHosts::LoadSGMonitor(const std::string& path) {
  return LoadSingle<CLuaSurrogateSGFM>(path, [this](std::unique_ptr<CLuaSurrogateSGFM> m) {
    // Read into a local first: argument evaluation order is not fixed, so m could already be moved
    // from when the GUID is asked for in the same call.
    const IID group = m->GetMonitorGroupGUID();
    DB()->InstallSGFMMonitor(group, std::move(m));
  });
}

bool CLuaDBEngineHosts::LoadEngineMonitor(const std::string& path) {
  return LoadSingle<CLuaSurrogateTimer>(path,
                                        [this](std::unique_ptr<CLuaSurrogateTimer> m) { DB()->AddLuaTimer(std::move(m)); });
}

bool CLuaDBEngineHosts::LoadResourceMonitor(const std::string& path) {
  return LoadSingle<CLuaSurrogateResource>(path, [this](std::unique_ptr<CLuaSurrogateResource> m) {
    const IID group = m->GetMonitorGroupGUID();
    DB()->InstallResourceMonitor(group, std::move(m));
  });
}

bool CLuaDBEngineHosts::LoadFTSMonitor(const std::string& path) {
  return LoadSingle<CLuaSurrogateFTS>(path, [this](std::unique_ptr<CLuaSurrogateFTS> m) {
    const IID group = m->GetMonitorGroupGUID();
    DB()->InstallFTSMonitor(group, std::move(m));
  });
}

// If Attach fails the monitor is destroyed, yet LoadSingle returns true because the kind was
// declared, so fts_monitor is not tried for this script.
bool CLuaDBEngineHosts::LoadFlowTracker(const std::string& path) {
  return LoadSingle<CLuaSurrogateFTrack>(path, [this](std::unique_ptr<CLuaSurrogateFTrack> m) {
    // The session group takes the script as it is: attached here, where the engine is at hand.
    if (m->Attach()) DB()->InstallFlowTracker(std::move(m));
  });
}
