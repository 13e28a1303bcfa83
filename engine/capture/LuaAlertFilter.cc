#include "engine/capture/LuaAlertFilter.h"

#include <cstring>
#include <stdexcept>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "lua/LuaDiscovery.h"
#include "lua/LuaTable.h"

namespace {

// The field `name` of the table at the top of the stack: a string (or a number, as Lua converts it) cut to
// `size` - 1 bytes into `out`; `fallback` when absent; required ones throw when absent.
void ReadText(lua_State* L, const char* name, char* out, size_t size, const char* fallback) {
  lua_getfield(L, -1, name);
  std::string value;
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    if (fallback == nullptr) throw std::invalid_argument(std::string("missing string field ") + name);
    value = fallback;
  } else {
    if (lua_type(L, -1) != LUA_TSTRING) {
      lua_pop(L, 1);
      throw std::invalid_argument(std::string("Expecting a string named [") + name + "]");
    }
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    value.assign(text, length);
    lua_pop(L, 1);
  }
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  memcpy(out, value.data(), n);
  out[n] = 0;
}

std::string ReadString(lua_State* L, const char* name, const char* fallback) {
  char buffer[1024];
  ReadText(L, name, buffer, sizeof buffer, fallback);
  return buffer;
}

// A number field truncated to 32 bits; required ones (null `fallback`) throw when absent.
int64_t ReadNumber(lua_State* L, const char* name, const int64_t* fallback) {
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    if (fallback == nullptr) throw std::invalid_argument(std::string("missing number field ") + name);
    return *fallback;
  }
  if (lua_type(L, -1) != LUA_TNUMBER) {
    lua_pop(L, 1);
    throw std::invalid_argument(std::string("Expecting a number named [") + name + "]");
  }
  const auto value = static_cast<int32_t>(static_cast<int64_t>(lua_tonumber(L, -1)));
  lua_pop(L, 1);
  return value;
}

void CopyKey(char* out, size_t size, const std::string& key) {
  const size_t n = key.size() < size - 1 ? key.size() : size - 1;
  memcpy(out, key.data(), n);
  out[n] = 0;
}

// The table at the top of the stack into `rec`, in the order of its keys.
void ReadAlertTable(lua_State* L, PMS_ALERT_UPDATE& rec) {
  static const int64_t kZero = 0, kOne = 1;
  const IID group = MiscUtils::ParseGUIDString(ReadString(L, "AlertGroupGUID", nullptr));
  const auto seconds = static_cast<uint32_t>(ReadNumber(L, "TimestampSecs", nullptr));
  const auto microseconds = static_cast<int32_t>(ReadNumber(L, "TimestampUsecs", &kZero));
  ReadText(L, "SigIDKey", rec.sig_id, sizeof rec.sig_id, nullptr);
  ReadText(L, "SigIDLabel", rec.sig_label, sizeof rec.sig_label, "");
  ReadNumber(L, "SensorID", &kZero);        // the record has no field for them: read for their type only
  ReadNumber(L, "ProtocolFamily", &kZero);
  CopyKey(rec.src_addr, sizeof rec.src_addr, IPToKey(ReadString(L, "SourceIP", "0.0.0.0")));
  CopyKey(rec.src_port, sizeof rec.src_port, PortToKey(ReadString(L, "SourcePort", "0")));
  CopyKey(rec.dst_addr, sizeof rec.dst_addr, IPToKey(ReadString(L, "DestIP", "0.0.0.0")));
  CopyKey(rec.dst_port, sizeof rec.dst_port, PortToKey(ReadString(L, "DestPort", "0")));
  rec.ip_proto = static_cast<uint32_t>(ReadNumber(L, "Protocol", &kZero));
  rec.sig_gen = static_cast<uint32_t>(ReadNumber(L, "SigGenerator", &kZero));
  rec.sig_rev = static_cast<uint32_t>(ReadNumber(L, "SigRev", &kZero));
  ReadText(L, "ClassificationKey", rec.classification, sizeof rec.classification, "cid-xx");
  rec.priority = static_cast<int32_t>(ReadNumber(L, "Priority", &kOne));
  rec.event_id = static_cast<uint32_t>(ReadNumber(L, "EventID", &kZero));
  rec.acknowledged = static_cast<uint32_t>(ReadNumber(L, "AcknowledgeFlag", &kZero));
  ReadText(L, "AlertDetails", rec.details, sizeof rec.details, "");
  ReadText(L, "AlertStatus", rec.status, sizeof rec.status, "ALARM");
  ReadText(L, "MitreTacticID", rec.mitre_tactic, sizeof rec.mitre_tactic, "");
  ReadText(L, "MitreTechniqueID", rec.mitre_technique, sizeof rec.mitre_technique, "");
  ReadText(L, "MitreSubTechniqueID", rec.mitre_subtechnique, sizeof rec.mitre_subtechnique, "");
  // Routed to the group the script named, at the alert's own time.
  rec.head.guid = group;
  rec.group = group;
  rec.head.tv = CVeltTime(seconds, microseconds);
  rec.alert_time = rec.head.tv;
}

}  // namespace

CLuaSurrogateAlertFilter::CLuaSurrogateAlertFilter(const std::string& scriptPath, const std::string& searchPath)
    : CLuaSurrogateBase(scriptPath, searchPath, 0) {
  const bool found = Base_DiscoverCap("inputfilter/alert", [](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("inputfilter");
    lua_getfield(L, sub.position(), "step_alert");
    const bool function = lua_isfunction(L, -1);
    lua_pop(L, 1);
    if (!function) throw std::invalid_argument("check failed for expected field (function) step_alert");
    return true;
  });
  if (!found) throw std::invalid_argument("Not a AlertFilter LuaSurrogate");
}

CLuaSurrogateAlertFilter::~CLuaSurrogateAlertFilter() { DetachSite(); }

bool CLuaSurrogateAlertFilter::AttachSite(void*) {
  return Base_AttachSite([this](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("inputfilter");
    m_stepAlert = sub.ref_fn("step_alert");
    return true;
  });
}

bool CLuaSurrogateAlertFilter::DetachSite() {
  Base_DetachSite();
  return true;
}

void CLuaSurrogateAlertFilter::DisableCalls() {
  VELTLOG(WARN) << "[LUASURRFILTERALERT]" << "Disabling step_alert(..) because onload() returned false ";
  m_stepAlert = -1;
}

PMS_ALERT_UPDATE* CLuaSurrogateAlertFilter::StepAlert() {
  if (m_stepAlert < 0 || m_state == nullptr) return nullptr;
  lua_State* L = m_state;
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_stepAlert);
  if (!SafeCall(L, 0, 1, 0, "step_alert")) {
    lua_settop(L, 0);
    return nullptr;
  }
  if (lua_isnil(L, -1)) {
    lua_settop(L, 0);
    return nullptr;
  }
  if (!lua_istable(L, -1)) {
    ReportLuaError("Expecting a table or a nil return value from step_alert");
    lua_settop(L, 0);
    return nullptr;
  }
  PMS_ALERT_UPDATE* rec = NewPMS_ALERT_UPDATE();
  if (rec == nullptr) {
    lua_settop(L, 0);
    return nullptr;
  }
  try {
    ReadAlertTable(L, *rec);
  } catch (const std::exception& e) {
    ReportLuaError("ERROR in step_alert parameters: ", e.what());
    FreePMS(&rec->head);
    rec = nullptr;
  }
  lua_settop(L, 0);
  return rec;
}

namespace veltor::alertpipe {

std::vector<std::unique_ptr<IAlertInputFilter>> LoadLuaAlertInputFilters(const std::string& configFile) {
  std::vector<std::unique_ptr<IAlertInputFilter>> filters;
  for (auto& host : veltor::lua::LoadLua<CLuaSurrogateAlertFilter>(configFile, nullptr))
    filters.push_back(std::move(host));
  return filters;
}

}  // namespace veltor::alertpipe
