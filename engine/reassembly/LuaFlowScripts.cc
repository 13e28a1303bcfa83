#include "engine/reassembly/LuaFlowScripts.h"

#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/LuaFileXScripts.h"
#include "engine/reassembly/TCPFlow.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"

namespace veltor::packetpipe {

namespace {

struct LuaScriptResponse final : IScriptResponse {
  explicit LuaScriptResponse(CTaskScheduler::TskResponse* r) : response(r) {}
  std::unique_ptr<CTaskScheduler::TskResponse> response;
};

template <class Interface, class T>
std::vector<std::unique_ptr<Interface>> LoadFlowScripts(const std::string& configFile, int scriptId,
                                                        IVeltorContainer* container) {
  std::vector<std::unique_ptr<Interface>> scripts;
  veltor::lua::IntLoadLua(configFile, [&](const std::string& path, const std::string& searchPath) {
    auto script = std::make_unique<T>(path, searchPath, scriptId);
    script->AttachSite(container);
    scripts.push_back(std::move(script));
  });
  return scripts;
}

}  // namespace

std::unique_ptr<IScriptResponse> CLuaFlowScript::PopScriptResponse() {
  CTaskScheduler::TskResponse* response = PopAsyncResponse();
  if (response == nullptr) return nullptr;
  return std::make_unique<LuaScriptResponse>(response);
}

void CLuaFlowScript::ProcessScriptResponse(IVeltorStatsEngine* engine, IScriptResponse& response) {
  if (auto* lua = dynamic_cast<LuaScriptResponse*>(&response))
    CLuaSurrogateBase::ProcessAsyncResponse(engine, lua->response.get());
}

bool CLuaFlowScript::DiscoverKind(const char* kind) {
  return Base_DiscoverCap(kind, [kind](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field(kind);
    return true;
  });
}

void CLuaFlowScript::PushCall(int reference, IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  lua_State* L = m_state;
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
  DispatchEngine::Push(L, engine);
  lua_pushnumber(L, static_cast<lua_Number>(ts.tv_sec));
  DispatchSessKey::Push(L, flowKey ? flowKey : "");
}

bool CLuaFlowScript::CallForBoolean(int nargs, const char* error) {
  if (!SafeCall(m_state, nargs, 1, 0, nullptr)) return false;
  bool answer = false;
  if (lua_isboolean(m_state, -1))
    answer = lua_toboolean(m_state, -1) != 0;
  else
    ReportLuaError(error);
  lua_settop(m_state, 0);
  return answer;
}

// ---- Reassembly handlers.

CLuaSurrogateReass::CLuaSurrogateReass(const std::string& scriptPath, const std::string& searchPath, int stage)
    : CLuaFlowScript(scriptPath, searchPath, stage) {
  if (!DiscoverKind("reassembly_handler"))
    throw std::invalid_argument("Not a Filter Reass LuaSurrogate");
}

CLuaSurrogateReass::~CLuaSurrogateReass() { DetachSite(); }

bool CLuaSurrogateReass::AttachSite(IVeltorContainer* container) {
  Base_AttachSite(container, [this](lua_State* L) {
    DispatchBuffer::Register(L);
    DispatchSessKey::Register(L);
    DispatchEngine::Register(L);
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("reassembly_handler");
    m_payload = sub.ref_fn("onpayload");
    m_newFlow = sub.ref_fn("onnewflow");
    m_terminate = sub.ref_fn("onterminateflow");
    m_attribute = sub.ref_fn("onattribute");
    m_filter = sub.ref_fn("filter");
    return true;
  });
  // Its calls come per payload chunk: broadcasts wait for the stage's flush rather than a lock.
  DeferShadowMessages();
  return true;
}

bool CLuaSurrogateReass::DetachSite() {
  Base_DetachSite();
  return true;
}

void CLuaSurrogateReass::DisableCalls() {
  VELTLOG(WARN) << "[LUASURRREASS]" << "Disabling lua calls  because onload() returned false ";
  m_payload = m_newFlow = m_terminate = m_attribute = m_filter = -1;
}

bool CLuaSurrogateReass::Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_filter < 0 || !m_state) return true;
  PushCall(m_filter, engine, ts, flowKey);
  return CallForBoolean(3, "filter : must return a boolean value");
}

void CLuaSurrogateReass::OnNewFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_newFlow < 0 || !m_state) return;
  PushCall(m_newFlow, engine, ts, flowKey);
  if (SafeCall(m_state, 3, 0, 0, nullptr)) lua_settop(m_state, 0);
}

void CLuaSurrogateReass::OnPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction,
                                   const unsigned char* bytes, uint64_t length) {
  if (m_payload < 0 || !m_state || flow == nullptr) return;
  PushCall(m_payload, engine, flow->tvfirst, flow->key);
  lua_pushnumber(m_state, direction);
  lua_pushnumber(m_state, static_cast<lua_Number>(flow->GetConsumedBytes(direction)));
  DispatchBuffer::Push(m_state, bytes, bytes ? length : 0);
  const bool called = SafeCall(m_state, 6, 0, 0, nullptr);
  veltor::lua::EndLoans(m_state);  // the caller frees the bytes next
  if (called) lua_settop(m_state, 0);
}

void CLuaSurrogateReass::OnAttribute(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                                     const char* name, const std::string& value) {
  if (m_attribute < 0 || !m_state) return;
  PushCall(m_attribute, engine, ts, flowKey);
  lua_pushstring(m_state, name ? name : "");
  lua_pushlstring(m_state, value.data(), value.size());
  if (SafeCall(m_state, 5, 0, 0, nullptr)) lua_settop(m_state, 0);
}

void CLuaSurrogateReass::OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_terminate < 0 || !m_state) return;
  PushCall(m_terminate, engine, ts, flowKey);
  if (SafeCall(m_state, 3, 0, 0, nullptr)) lua_settop(m_state, 0);
}

// ---- Packet-storage scripts.

CLuaSurrogateRing::CLuaSurrogateRing(const std::string& scriptPath, const std::string& searchPath, int stage)
    : CLuaFlowScript(scriptPath, searchPath, stage) {
  if (!DiscoverKind("packet_storage"))
    throw std::invalid_argument("Not a Filter Ring LuaSurrogate");
}

CLuaSurrogateRing::~CLuaSurrogateRing() { DetachSite(); }

bool CLuaSurrogateRing::AttachSite(IVeltorContainer* container) {
  Base_AttachSite(container, [this](lua_State* L) {
    DispatchBuffer::Register(L);
    DispatchSessKey::Register(L);
    DispatchEngine::Register(L);
    DispatchContainer::Register(L);
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("packet_storage");
    m_filter = sub.ref_fn("filter");
    m_payload = sub.ref_fn("filter_payload");
    return true;
  });
  return true;
}

bool CLuaSurrogateRing::DetachSite() {
  Base_DetachSite();
  return true;
}

void CLuaSurrogateRing::DisableCalls() {
  VELTLOG(WARN) << "[LUASURRRING] " << "Disabling lua calls  because onload() returned false ";
  m_filter = m_payload = -1;
}

int CLuaSurrogateRing::ReadMark(const char* callback) {
  lua_State* L = m_state;
  int mark = -1;
  if (lua_type(L, -1) != LUA_TNUMBER) {
    ReportLuaError(std::string(callback) + " : must return a numeric  value (-1 to 6) ");
  } else {
    const auto n = static_cast<long long>(lua_tonumber(L, -1));
    if (n >= 0 && n <= 6)
      mark = 0x400 | (1 << n);
    else if (n != -1)
      ReportLuaError(std::string(callback) + " : need a numeric  value (0 to 6) ");
  }
  lua_settop(L, 0);
  return mark;
}

int CLuaSurrogateRing::Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) {
  if (m_filter < 0 || !m_state) return -1;
  // Channel messages reach this script at once, from the broadcasting thread.
  std::lock_guard<std::recursive_mutex> hold(StateLock());
  PushCall(m_filter, engine, ts, flowKey);
  if (!SafeCall(m_state, 3, 1, 0, nullptr)) return -1;
  return ReadMark("filter");
}

int CLuaSurrogateRing::CallPayload(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, int direction,
                                   uint64_t seekpos, const unsigned char* bytes, uint64_t length) {
  if (m_payload < 0 || !m_state) return -1;
  std::lock_guard<std::recursive_mutex> hold(StateLock());
  PushCall(m_payload, engine, ts, flowKey);
  lua_pushnumber(m_state, direction);
  lua_pushnumber(m_state, static_cast<lua_Number>(seekpos));
  DispatchBuffer::Push(m_state, bytes, bytes ? length : 0);
  const bool called = SafeCall(m_state, 6, 1, 0, nullptr);
  veltor::lua::EndLoans(m_state);  // the caller frees the bytes next
  if (!called) return -1;
  return ReadMark("filter_payload");
}

int CLuaSurrogateRing::FilterPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction,
                                     const unsigned char* bytes, uint64_t length) {
  if (flow == nullptr) return -1;
  return CallPayload(engine, flow->tvfirst, flow->key, direction,
                     static_cast<uint64_t>(flow->GetConsumedBytes(direction)), bytes, length);
}

int CLuaSurrogateRing::FilterPayloadUDP(IVeltorStatsEngine* engine, CXIPFlow* flow, int direction,
                                        const unsigned char* payload, uint64_t length) {
  if (flow == nullptr) return -1;
  return CallPayload(engine, flow->tvfirst, flow->key, direction, 0, payload, length);
}

// ---- Discovery.

std::vector<std::unique_ptr<IReassScript>> CLuaFlowScriptDiscovery::FindReassScripts(const std::string& configFile,
                                                                                     int scriptId,
                                                                                     IVeltorContainer* container) {
  return LoadFlowScripts<IReassScript, CLuaSurrogateReass>(configFile, scriptId, container);
}

std::vector<std::unique_ptr<IRingScript>> CLuaFlowScriptDiscovery::FindRingScripts(const std::string& configFile,
                                                                                   int scriptId,
                                                                                   IVeltorContainer* container) {
  return LoadFlowScripts<IRingScript, CLuaSurrogateRing>(configFile, scriptId, container);
}

std::vector<std::unique_ptr<IFileXScript>> CLuaFlowScriptDiscovery::FindFileXScripts(const std::string& configFile,
                                                                                     int scriptId,
                                                                                     IVeltorContainer* container) {
  return LoadFlowScripts<IFileXScript, CLuaSurrogateFileX>(configFile, scriptId, container);
}

void UseLuaFlowScripts() {
  static CLuaFlowScriptDiscovery discovery;
  SetFlowScriptDiscovery(&discovery);
}

}  // namespace veltor::packetpipe
