#include "lua/TaskScheduler.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "lua/DispatchT.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"

namespace {

std::string ErrnoText() { return CPrintErrno(errno).text(); }

int DumpWriter(lua_State*, const void* bytes, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return 0;
}

// The byte code of the value at the top of the stack; empty for anything but a Lua function.
std::string DumpTop(lua_State* L) {
  std::string code;
  if (lua_isfunction(L, -1)) lua_dump(L, DumpWriter, &code);
  return code;
}

const char* TaskReader(lua_State*, void* data, size_t* size) {
  auto* task = static_cast<CTaskScheduler::TskLua*>(data);
  if (task->readPosition >= task->onexecute.size()) {
    *size = 0;
    return nullptr;
  }
  *size = task->onexecute.size() - task->readPosition;
  const char* piece = task->onexecute.data() + task->readPosition;
  task->readPosition = task->onexecute.size();
  return piece;
}

}  // namespace

CTaskScheduler::TskResponse* CTaskScheduler::TskCopy::Execute() {
  if (!MiscUtils::CopyFilePrivate(from, to))
    VELTLOG(ERROR) << "[SCHED][CP] " << "Error in copy  m=" << ErrnoText() << "fm=" << from << " to=" << to;
  return nullptr;
}

CTaskScheduler::TskResponse* CTaskScheduler::TskCat::Execute() {
  if (!MiscUtils::AppendFilePrivate(from, to)) VELTLOG(ERROR) << "[SCHED][CAT]  " << "Error in append  m=" << ErrnoText();
  return nullptr;
}

CTaskScheduler::TskResponse* CTaskScheduler::TskRm::Execute() {
  if (unlink(path.c_str()) != 0)
    VELTLOG(ERROR) << "[SCHED][RM] " << "Error in unlink m=" << ErrnoText() << " f=" << path;
  return nullptr;
}

CTaskScheduler::TskResponse* CTaskScheduler::TskCopyBuffer::Execute() {
  if (offset != 0) {
    if (!MiscUtils::WriteBuffer(data, file, offset))
      VELTLOG(ERROR) << "[SCHED][BUFWRITE] " << "Error in AppendBuffer   m=" << ErrnoText();
  } else if (!MiscUtils::AppendBuffer(data, file)) {
    VELTLOG(ERROR) << "[SCHED][BUFCAT] " << "Error in AppendBuffer   m=" << ErrnoText();
  }
  return nullptr;
}

CTaskScheduler::TskResponse* CTaskScheduler::TskLua::ExecuteInState(lua_State* L) {
  readPosition = 0;
  // A failed load leaves its message where the function would be, and the call below reports it.
  lua_load(L, TaskReader, this, "fn");
  lua_pushlstring(L, data.data(), data.size());
  if (lua_pcall(L, 1, 1, 0) != 0) {
    const char* error = lua_tostring(L, -1);
    VELTLOG(ERROR) << "[SCHED][LUA] " << "Error calling exec =" << (error ? error : "");
    if (MiscUtils::HasTTY()) fprintf(stderr, "async:schedule error:  calling exec %s\n", error ? error : "");
    return nullptr;
  }
  const int type = lua_type(L, -1);
  if (type == LUA_TNIL) return nullptr;
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    return new TskResponse{data, std::string(text, length), onresult};
  }
  VELTLOG(ERROR) << "[SCHED][LUA] " << "onexecute must return a string or nil or nothing ";
  if (MiscUtils::HasTTY()) fprintf(stderr, "async:schedule error : onexecute must return nil or nothing at all \n");
  return nullptr;
}

std::string RedirectPrintTo(lua_State* L, const std::string& path) {
  // The path reaches the snippet as the chunk's argument; nothing of it is spliced into code.
  std::string code = "local KKOUTFILE = ...\n";
  code += DispatchT::kPrintRedirect;
  const std::string placeholder = "\"KKOUTFILEKK\"";
  for (size_t at = code.find(placeholder); at != std::string::npos; at = code.find(placeholder, at))
    code.replace(at, placeholder.size(), "KKOUTFILE");
  const int top = lua_gettop(L);
  std::string error;
  if (luaL_loadstring(L, code.c_str()) != 0 ||
      (lua_pushlstring(L, path.data(), path.size()), lua_pcall(L, 1, LUA_MULTRET, 0) != 0)) {
    const char* text = lua_tostring(L, -1);
    error = text ? text : "(error object is not a string)";
  }
  lua_settop(L, top);
  return error;
}

std::string RedirectDirectory(const std::string& who, std::atomic<bool>* warned) {
  try {
    return veltor::utils::config::GetString(DispatchT::ProcessTexts().configFile, "//Logging/Logdir");
  } catch (const std::exception& e) {
    if (warned && warned->exchange(true)) return std::string();
    VELTLOG(WARN) << "[" << who << "] print stays on standard output: no //Logging/Logdir in the configuration ("
                  << e.what() << ")";
  }
  return std::string();
}

void CTaskScheduler::operator()() {
  VELTLOG(INFO) << "[SCHED] [ASYNC] " << "Running and dispatching async tasks for LUA ";
  lua_State* L = luaL_newstate();
  if (!L) {
    VELTLOG(ERROR) << "[SCHED] [ASYNC] no Lua state for the worker; it takes no tasks";
    return;
  }
  luaL_openlibs(L);
  m_state = L;
  try {
    if (!m_luaPath.empty()) CLuaUtils::AddPackagePath(L, m_luaPath);
    lua_newtable(L);
    lua_pushstring(L, "async_fragment");
    lua_setfield(L, -2, "lua_source");
    lua_setfield(L, LUA_REGISTRYINDEX, "veltorstate");
    DispatchRE2::Register(L);
    DispatchAC::Register(L);
    DispatchT::RegisterWithId(L, 0);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[SCHED] [ASYNC] worker state set-up failed: " << e.what();
  }
  if (!MiscUtils::HasTTY()) {
    const std::string dir = RedirectDirectory("ASYNC", m_redirectWarned);
    if (!dir.empty()) {
      const std::string path = veltor::utils::proc::MkPath(
          {dir, "lua.stdout.ASYNC." + std::to_string(reinterpret_cast<uintptr_t>(L))});
      const std::string error = RedirectPrintTo(L, path);
      if (!error.empty())
        VELTLOG(ERROR) << "luaL_dofile() stdout redirect [ASYNC] " << " error  " << error;
      else
        VELTLOG(DEBUG) << "Instance stdout for [ASYNC] " << " redirected to file : " << path;
    }
  }
  for (;;) {
    TskRequest* taken = nullptr;
    m_requests->pop(taken);
    if (!taken) break;
    std::unique_ptr<TskRequest> request(taken);
    TskResponse* response = nullptr;
    try {
      response = request->ExecuteInState(L);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << "[SCHED] task failed: " << e.what();
    }
    lua_settop(L, 0);
    if (!response) continue;
    // The owner drains without waiting; wait for room while the host lives.
    while (!m_responses->try_push(response)) {
      if (m_stopping && m_stopping->load()) {
        delete response;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  VELTLOG(INFO) << "[SCHED] " << "Quitting on request (null work item) ";
  m_state = nullptr;
  lua_close(L);
}

// ---- The Lua class.

namespace {

CTaskScheduler* Self(lua_State* L) {
  return *veltor::lua::TakeSelf<CTaskScheduler*>(L, DispatchScheduler::kMetatable);
}

bool IsText(lua_State* L, int position) { return lua_type(L, position) == LUA_TSTRING; }

std::string Text(lua_State* L, int position) {
  size_t length = 0;
  const char* text = lua_tolstring(L, position, &length);
  return text ? std::string(text, length) : std::string();
}

void Post(CTaskScheduler* scheduler, CTaskScheduler::TskRequest* request, const char* refusal) {
  std::unique_ptr<CTaskScheduler::TskRequest> owned(request);
  if (!scheduler->requests()->try_push(owned.get())) throw std::runtime_error(refusal);
  owned.release();
}

int SchedCat(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    if (lua_gettop(L) != 2 || !IsText(L, 1) || !IsText(L, 2)) throw std::invalid_argument("cat : need two string argument");
    Post(scheduler, new CTaskScheduler::TskCat(Text(L, 1), Text(L, 2)), "cat : scheduler queue is full ; cant copy ");
    return 0;
  });
}

int SchedCopy(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    if (lua_gettop(L) != 2 || !IsText(L, 1) || !IsText(L, 2))
      throw std::invalid_argument("copy : need two string argument");
    Post(scheduler, new CTaskScheduler::TskCopy(Text(L, 1), Text(L, 2)), "copy : scheduler queue is full ; cant copy ");
    return 0;
  });
}

int SchedRm(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    if (lua_gettop(L) != 1 || !IsText(L, 1)) throw std::invalid_argument("rm : need one string argument");
    Post(scheduler, new CTaskScheduler::TskRm(Text(L, 1)), "rm : scheduler queue is full ; cant remove ");
    return 0;
  });
}

int SchedCopyBuffer(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  const int count = lua_gettop(L);
  if (count == 2) {
    if (!lua_isuserdata(L, 1) || !IsText(L, 2))
      return luaL_error(L, "copy : need 2 args { userobject (buffer), string (filename)} ");
  } else if (count == 3) {
    if (!lua_isuserdata(L, 1) || !IsText(L, 2) || lua_type(L, 3) != LUA_TNUMBER)
      return luaL_error(L, "copy : need 3 args { userobject (buffer), string (filename), number (seek offset) } ");
  } else {
    return luaL_error(L, "copy : expecting 2 or 3 args { buffer, filename [,offset]  ");
  }
  luaL_checkudata(L, 1, DispatchBuffer::kMetatable);
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    const long offset = count == 3 ? static_cast<long>(lua_tonumber(L, 3)) : 0;
    Post(scheduler, new CTaskScheduler::TskCopyBuffer(DispatchBuffer::Bytes(L, 1), Text(L, 2), offset),
         "copybuffer : scheduler queue is full ; cant copy ");
    return 0;
  });
}

int SchedSchedule(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    if (lua_gettop(L) != 1 || !lua_istable(L, 1))
      throw std::invalid_argument("schedule : need one table argument { onexecute, onresult, data } ");
    lua_getfield(L, 1, "onexecute");
    std::string onexecute = DumpTop(L);
    lua_getfield(L, 1, "onresult");
    std::string onresult = DumpTop(L);
    lua_getfield(L, 1, "data");
    std::string data = Text(L, -1);  // a string, a number in its text form; anything else is empty
    lua_settop(L, 1);
    Post(scheduler, new CTaskScheduler::TskLua(std::move(onexecute), std::move(data), std::move(onresult)),
         "schedule : scheduler queue is full ");
    return 0;
  });
}

int SchedPending(lua_State* L) {
  CTaskScheduler* scheduler = Self(L);
  lua_pushnumber(L, static_cast<lua_Number>(scheduler->requests()->size()));
  return 1;
}

const luaL_Reg kSchedulerMethods[] = {
    {"cat", SchedCat},       {"copy", SchedCopy},         {"rm", SchedRm},
    {"copybuffer", SchedCopyBuffer}, {"schedule", SchedSchedule}, {"pending_items", SchedPending},
    {nullptr, nullptr},
};

}  // namespace

void DispatchScheduler::Register(lua_State* L) {
  veltor::lua::RegisterClass(L, kMetatable, "scheduler", kSchedulerMethods);
}

void DispatchScheduler::Push(lua_State* L, CTaskScheduler* scheduler) {
  veltor::lua::PushObject(L, kMetatable, scheduler);
}
