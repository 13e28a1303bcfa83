/*
 * Runs a Lua script in two kinds of state: discovery uses a scratch state and keeps just the
 * plugin's identity, while attach builds the long-lived state that later callbacks use. Attach
 * depends on its order: classes and T come before the file runs, then setup, then onload, and last
 * the subscriptions, listener and extra workers. Asynchronous work leaves through the request
 * queue, is done on worker threads, and returns as responses that the owner feeds into the script
 * state under the state lock. Teardown joins the workers first, then drops the listener, empties
 * the queues and closes the state.
 */
#include "lua/LuaSurrogateBase.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "lua/DispatchT.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaClasses.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"

namespace {

std::string TopText(lua_State* L) {
  // Null comes back for an error value that is neither string nor number, such as a table, and a
  // std::string must not be built from null.
  const char* text = lua_tostring(L, -1);
  return text ? text : "";
}

bool RunFile(lua_State* L, const std::string& path) {
  // If either step fails, the error message is left on top for TopText. On success whatever the
  // file returned stays on the stack, which is why attach clears it.
  return luaL_loadfile(L, path.c_str()) == 0 && lua_pcall(L, 0, LUA_MULTRET, 0) == 0;
}

// Closes the scratch state on every way out of discovery. The CLuaTable objects made on it live in
// an inner block, so they are destroyed first.
struct ScratchState {
  lua_State* L = luaL_newstate();
  ~ScratchState() {
    if (L) lua_close(L);
  }
};

}  // namespace

CLuaSurrogateBase::CLuaSurrogateBase(const std::string& scriptPath, const std::string& searchPath, int hostId)
    : m_scriptPath(scriptPath),
      m_fileName(veltor::utils::proc::Basename(scriptPath)),
      m_hostId(hostId),
      m_searchPath(searchPath) {
  m_requests.set_capacity(CTaskScheduler::kQueueCapacity);
  m_responses.set_capacity(CTaskScheduler::kQueueCapacity);
  // Given the addresses of this host's queues and flags. Each worker runs a copy of it, so the
  // workers have to be joined before these members are destroyed.
  m_scheduler = std::make_unique<CTaskScheduler>(m_searchPath, &m_requests, &m_responses, &m_stopping,
                                                 &m_redirectWarned);
}

CLuaSurrogateBase::~CLuaSurrogateBase() {
  // Workers waiting for room in a full response queue give up once the host stops.
  m_stopping = true;
  // A null asks one worker to quit. Two per worker leaves spares, which the drain below pops;
  // deleting null does nothing.
  for (size_t i = 0; i < 2 * m_workers.size(); ++i) m_requests.push(nullptr);
  for (auto& worker : m_workers) worker->join();
  VELTLOG(DEBUG) << "[LUA_SURROGATE] " << m_fileName
                 << " deleting surrogate object. All async workers quit cnt=" << m_workers.size();
  m_workers.clear();
  // The listener was built on the script state and the state lock, so it goes while both still
  // exist.
  m_shadow.reset();
  CTaskScheduler::TskRequest* request = nullptr;
  while (m_requests.try_pop(request)) delete request;
  CTaskScheduler::TskResponse* response = nullptr;
  while (m_responses.try_pop(response)) delete response;
  if (m_state) lua_close(std::exchange(m_state, nullptr));
}

bool CLuaSurrogateBase::PathFits() const { return veltor::lua::ScriptPathFits(m_scriptPath, "[LUA_SURROGATE] "); }

void CLuaSurrogateBase::PrepareState(lua_State* L) {
  luaL_openlibs(L);
  if (!MiscUtils::HasTTY()) RedirectPrint(L);
  CLuaUtils::AddPackagePath(L, veltor::utils::proc::Dirname(m_scriptPath) + "/?.lua");
  if (!m_searchPath.empty()) CLuaUtils::AddPackagePath(L, m_searchPath);
}

bool CLuaSurrogateBase::Base_DiscoverCap(const std::string& kind, const StateFn& probe) {
  return Base_DiscoverCap(kind, [](lua_State*) { return true; }, probe);
}

// preload runs before the script file and probe after it. The result of preload is ignored,
// whereas false from probe fails the discovery. kind appears just in log lines.
bool CLuaSurrogateBase::Base_DiscoverCap(const std::string& kind, const StateFn& preload, const StateFn& probe) {
  if (!PathFits()) return false;
  ScratchState scratch;
  if (!scratch.L) return false;
  lua_State* L = scratch.L;
  PrepareState(L);
  lua_newtable(L);
  lua_pushstring(L, m_fileName.c_str());
  lua_setfield(L, -2, "lua_source");
  lua_setfield(L, LUA_REGISTRYINDEX, "veltorstate");
  DispatchT::RegisterDefault(L);
  preload(L);
  PublishMonitorGroup(L);
  if (!RunFile(L, m_scriptPath)) {
    const std::string error = TopText(L);
    VELTLOG(ERROR) << "[" << m_fileName << "]" << "[LSB-BaseDiscoverCap] Unable to load lua file, see next message ";
    VELTLOG(ERROR) << "[" << m_fileName << "]" << "LUA file error : " << error;
    m_lastError = error;
    if (MiscUtils::HasTTY()) fprintf(stderr, "Err : %s\n", error.c_str());
    return false;
  }
  try {
    if (!probe(L)) throw std::invalid_argument("lua discovery ");
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable id = plugin.t_field("id");
    // Everything is read into locals and moved to the members afterwards, so a script that fails
    // halfway leaves the earlier identity untouched. name is read without a has() check; the
    // others fall back to an empty string or 0.
    std::string name = id.s_field("name");
    std::string description = id.has("description") ? id.s_field("description") : std::string();
    std::string author = id.has("author") ? id.s_field("author") : std::string();
    const int major = id.has("version_major") ? id.i_field("version_major") : 0;
    const int minor = id.has("version_minor") ? id.i_field("version_minor") : 0;
    m_name = std::move(name);
    m_description = std::move(description);
    m_author = std::move(author);
    m_versionMajor = major;
    m_versionMinor = minor;
  } catch (const std::exception& e) {
    VELTLOG(DEBUG) << Prefix() << "LUA Plugin probe failed for capability " << kind;
    VELTLOG(DEBUG) << Prefix() << "Capability " << kind << " needs : " << e.what();
    return false;
  }
  VELTLOG(INFO) << Prefix() << "Found capability " << kind;
  return true;
}

void CLuaSurrogateBase::StartWorker() {
  CTaskScheduler copy = *m_scheduler;
  m_workers.push_back(std::make_unique<std::thread>(copy));
}

bool CLuaSurrogateBase::Base_AttachSite(IVeltorContainer* container, const StateFn& setup) {
  VELTLOG(DEBUG) << "Invoked a LUA Surrogate Host for" << m_scriptPath;
  if (!PathFits()) return false;
  if (m_state) {
    // A second attach starts from a fresh state; the old one's listener goes first.
    m_shadow.reset();
    lua_close(std::exchange(m_state, nullptr));
  }
  m_state = luaL_newstate();
  if (!m_state) return false;
  lua_State* L = m_state;
  PrepareState(L);
  StartWorker();
  lua_newtable(L);
  lua_pushstring(L, m_fileName.c_str());
  lua_setfield(L, -2, "lua_source");
  lua_setfield(L, LUA_REGISTRYINDEX, "veltorstate");
  // Registered ahead of RunFile so that the script's top-level code can already use the classes, T
  // and T.async.
  DispatchRE2::Register(L);
  DispatchAC::Register(L);
  if (container) {
    DispatchContainer::Register(L);
    DispatchT::RegisterWithContainer(L, container);
  } else {
    DispatchT::RegisterWithId(L, m_hostId);
  }
  DispatchSessKey::Register(L);
  DispatchScheduler::Register(L);
  lua_getglobal(L, "T");
  if (lua_istable(L, -1)) {
    // The script side is given a raw pointer. m_scheduler outlives the state, because the
    // destructor closes the state in its body, before members are destroyed.
    DispatchScheduler::Push(L, m_scheduler.get());
    lua_setfield(L, -2, "async");
  }
  lua_pop(L, 1);

  if (!RunFile(L, m_scriptPath)) {
    const std::string error = TopText(L);
    VELTLOG(ERROR) << "luaL_dofile : Unable to load the lua source " << m_scriptPath;
    if (MiscUtils::HasTTY()) fprintf(stderr, "Err : %s\n", error.c_str());
    // The state stays open after a failed load; the next attach or the destructor closes it.
    lua_settop(L, 0);
    return false;
  }
  lua_settop(L, 0);
  // By now the file has defined its globals, so setup can look them up, and onload has not yet
  // run. The result of setup is not used.
  setup(L);
  PublishMonitorGroup(L);
  const bool disable = RunOnload();

  CLuaTable plugin(L, "VeltorPlugin");
  try {
    if (plugin.has("message_subscriptions")) {
      CLuaTable list = plugin.t_field("message_subscriptions");
      for (size_t i = 1; i <= list.size(); ++i) {
        std::string text = list.s_val(static_cast<int>(i));
        MiscUtils::ParseGUIDString(text);
        // OnMessage compares ids exactly, so entries are stored in upper case: ab12 becomes AB12.
        // The unsigned char parameter matters because toupper is undefined for most negative
        // values.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
        m_subscriptions.insert(text);
      }
    }
  } catch (const std::exception& e) {
    ReportLuaError(e.what());
  }
  m_onMessage = plugin.ref_fn("onmessage");
  // Must follow setup and ref_fn, so that no reference is stored after DisableCalls has switched
  // them off. A refusing onload does not fail the attach, which still returns true.
  if (disable) DisableCalls();
  if (container) {
    m_shadow.reset();
    m_shadow = std::make_unique<CLuaShadowListener>(L, container, &m_stateLock);
  }
  try {
    if (plugin.has("request_async_workers")) {
      const int wanted = plugin.i_field("request_async_workers");
      VELTLOG(INFO) << Prefix() << "ASYNC: Script requested extra ASYNC workers : request_async_workers=" << wanted;
      // One worker was already started above, so counting begins at 1: a request for 4 adds 3,
      // while 1, 0 or a negative number adds none.
      for (int i = 1; i < wanted; ++i) StartWorker();
    }
  } catch (const std::exception& e) {
    ReportLuaError(e.what());
  }
  return true;
}

// Returns true when the script is to be disabled: onload raised an error or returned the boolean
// false. A missing onload, or one that returns nil or nothing, counts as consent.
bool CLuaSurrogateBase::RunOnload() {
  lua_State* L = m_state;
  CLuaTable plugin(L, "VeltorPlugin");
  if (!plugin.has("onload")) return false;
  plugin.push_fn("onload");
  if (lua_pcall(L, 0, 1, 0) != 0) {
    const std::string error = TopText(L);
    VELTLOG(ERROR) << Prefix() << "lua_pcall : Error calling onload path=" << m_scriptPath << " (see next message) ";
    VELTLOG(ERROR) << Prefix() << error;
    if (MiscUtils::HasTTY()) fprintf(stderr, "%s\n", error.c_str());
    VELTLOG(WARN) << Prefix() << "DISABLE SCRIPT: onload Error from source file (wont load this script): "
                  << m_scriptPath;
    lua_pop(L, 1);
    return true;
  }
  const bool refused = lua_isboolean(L, -1) && !lua_toboolean(L, -1);
  if (refused)
    VELTLOG(WARN) << Prefix() << "DISABLE SCRIPT: onload returned 'false' from source file " << m_scriptPath;
  lua_pop(L, 1);
  return refused;
}

// Leaves the state open for the destructor or the next attach to close. An error inside onunload
// is logged and still counts as a successful detach; false means a C++ exception was caught.
bool CLuaSurrogateBase::Base_DetachSite() {
  if (!m_state) return true;
  try {
    PushAsyncRequest(nullptr);
    lua_State* L = m_state;
    CLuaTable plugin(L, "VeltorPlugin");
    if (plugin.has("onunload")) {
      plugin.push_fn("onunload");
      if (lua_pcall(L, 0, 0, 0) != 0) {
        const std::string error = TopText(L);
        VELTLOG(ERROR) << "lua_pcall : Error calling onunload " << m_scriptPath;
        VELTLOG(ERROR) << "lua Error:" << error;
        if (MiscUtils::HasTTY()) fprintf(stderr, "%s\n", error.c_str());
        lua_pop(L, 1);
      }
    }
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "Unexpected: exception in Lua BaseDetachSite " << m_scriptPath << " msg=" << e.what();
  }
  return false;
}

// Expects the function and its nargs arguments on the stack. On success the results remain, on
// failure nothing does, so check the return value before reading any. It takes no lock itself;
// OnMessage locks first.
bool CLuaSurrogateBase::SafeCall(lua_State* L, int nargs, int nresults, int handler, const char* name) {
  if (lua_pcall(L, nargs, nresults, handler) == 0) return true;
  return ReportPcallError(L, name);
}

bool CLuaSurrogateBase::ReportPcallError(lua_State* L, const char* name) {
  const std::string error = TopText(L);
  VELTLOG(ERROR) << "lua_pcall [" << m_fileName << "] " << " Error c=" << (name ? name : "NA") << " f=" << m_scriptPath;
  VELTLOG(ERROR) << "lua_pcall [" << m_fileName << "] " << "lua Error:" << error;
  if (MiscUtils::HasTTY()) fprintf(stderr, "Err : %s\n", error.c_str());
  lua_settop(L, -2);
  return false;
}

void CLuaSurrogateBase::ReportLuaError(const std::string& message) {
  VELTLOG(ERROR) << "lua_error : Error in " << " f=" << m_scriptPath << " s=" << message;
  if (MiscUtils::HasTTY()) fprintf(stderr, "Err : %s %s\n", m_scriptPath.c_str(), message.c_str());
}

void CLuaSurrogateBase::ReportLuaError(const std::string& message, const std::string& detail) {
  VELTLOG(ERROR) << "lua_error : " << " f=" << m_scriptPath << " s=" << message << " p=" << detail;
  if (MiscUtils::HasTTY())
    fprintf(stderr, "Err : %s %s %s\n", m_scriptPath.c_str(), message.c_str(), detail.c_str());
}

// Returns true whether or not the script was called. An empty subscription set lets every id
// through; otherwise the id must equal a stored upper-case entry.
bool CLuaSurrogateBase::OnMessage(const std::string& id, const std::string& message) {
  if (m_onMessage < 0 || !m_state) return true;
  if (!m_subscriptions.empty() && !m_subscriptions.count(id)) return true;
  lua_State* L = m_state;
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_onMessage);
  lua_pushlstring(L, id.data(), id.size());
  lua_pushlstring(L, message.data(), message.size());
  SafeCall(L, 2, 0, 0, "onmessage");
  return true;
}

void CLuaSurrogateBase::PushAsyncRequest(CTaskScheduler::TskRequest* request) {
  if (request) {
    m_requests.push(request);
    return;
  }
  // A quit item must not wait on workers that wait for the owner (this thread) to drain their results.
  size_t dropped = 0;
  // Each response removed frees a slot, which lets a blocked worker finish and take the next
  // request, and so makes room for the null. Responses removed here are freed without their
  // onresult being called.
  while (!m_requests.try_push(nullptr)) {
    CTaskScheduler::TskResponse* response = nullptr;
    if (m_responses.try_pop(response)) {
      delete response;
      ++dropped;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (dropped)
    VELTLOG(WARN) << Prefix() << "ASYNC: both queues full at detach, " << dropped << " results dropped";
}

CTaskScheduler::TskResponse* CLuaSurrogateBase::PopAsyncResponse() {
  CTaskScheduler::TskResponse* response = nullptr;
  return m_responses.try_pop(response) ? response : nullptr;
}

// Clears the whole stack before and after, so nothing a caller left there survives. The response
// stays the caller's to free.
bool CLuaSurrogateBase::ProcessAsyncResponse(IVeltorStatsEngine* engine, CTaskScheduler::TskResponse* response) {
  if (!m_state || !response) return true;
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  lua_settop(m_state, 0);
  DispatchEngine::Push(m_state, engine);
  CallReentry(response);
  lua_settop(m_state, 0);
  return true;
}

void CLuaSurrogateBase::CallReentry(CTaskScheduler::TskResponse* response) {
  lua_State* L = m_state;
  if (!L || !response) return;
  // ProcessAsyncResponse already holds this lock on the same thread, which works because the mutex
  // is recursive.
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  lua_pushlstring(L, response->data.data(), response->data.size());
  lua_pushlstring(L, response->result.data(), response->result.size());
  CLuaUtils::LoadDumpedFunction(L, response->onresult);
  // With the engine pushed by ProcessAsyncResponse, the stack reads engine, data, result,
  // function. Moving the top under the other three gives function, engine, data, result, the order
  // lua_pcall needs for 3 arguments.
  lua_insert(L, -4);
  if (lua_pcall(L, 3, 0, 0) != 0) {
    const std::string error = TopText(L);
    VELTLOG(ERROR) << "lua_pcall : Error calling re-entry function ";
    VELTLOG(ERROR) << "Error : " << error;
    if (MiscUtils::HasTTY()) fprintf(stderr, "%s\n", error.c_str());
    lua_pop(L, 1);
  }
}

int CLuaSurrogateBase::DrainAsyncResponses(IVeltorStatsEngine* engine) {
  int count = 0;
  // Runs until the queue is found empty, so responses that workers add meanwhile are handled too.
  // One whose script function fails still counts.
  while (CTaskScheduler::TskResponse* response = PopAsyncResponse()) {
    std::unique_ptr<CTaskScheduler::TskResponse> owned(response);
    ProcessAsyncResponse(engine, owned.get());
    ++count;
  }
  return count;
}

void CLuaSurrogateBase::DeferShadowMessages() {
  // The mode is set on the listener, and attach builds a new listener, so it has to be asked for
  // again after a re-attach.
  if (m_shadow && m_shadow->listener()) m_shadow->listener()->SetDeferredMode(true);
}

bool CLuaSurrogateBase::FlushShadowMessages() {
  if (m_shadow && m_shadow->listener()) m_shadow->listener()->FlushDeferredMessages();
  return true;
}

// Only stores the values; a script sees them once discovery or attach publishes them into its
// state.
void CLuaSurrogateBase::SetMonitorGroup(const IID& guid, const std::string& name) {
  m_monitorGuid = guid;
  m_monitorName = name;
  char text[64];
  MiscUtils::FormatUUIDRegistry(guid, text, sizeof text);
  m_monitorGuidText = text;
  m_hasMonitorGroup = true;
}

void CLuaSurrogateBase::PublishMonitorGroup(lua_State* L) {
  if (!m_hasMonitorGroup) return;
  lua_getglobal(L, "T");
  if (lua_istable(L, -1)) {
    lua_pushstring(L, m_monitorName.c_str());
    lua_setfield(L, -2, "monitor_group_name");
    lua_pushstring(L, m_monitorGuidText.c_str());
    lua_setfield(L, -2, "monitor_group_guid");
  }
  lua_pop(L, 1);
}

void CLuaSurrogateBase::RedirectPrint(lua_State* L) {
  const std::string dir = RedirectDirectory(m_fileName, &m_redirectWarned);
  if (dir.empty()) return;
  // The state's address, in decimal, keeps the files of two live states of one script apart:
  // check.lua in a state at 0x1000 gives lua.stdout.check.lua.4096.
  const std::string path = veltor::utils::proc::MkPath(
      {dir, "lua.stdout." + m_fileName + "." + std::to_string(reinterpret_cast<uintptr_t>(L))});
  const std::string error = RedirectPrintTo(L, path);
  if (!error.empty())
    VELTLOG(ERROR) << "luaL_dofile() stdout redirect [" << m_fileName << "] error  " << error;
  else
    VELTLOG(DEBUG) << "Instance stdout for [" << m_fileName << "] redirected to file : " << path;
}
