#include "engine/engines/LuaDBEngine.h"

#include <sys/time.h>

#include <cstring>
#include <stdexcept>

#include "common/FlowKeys.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/TrafficDB.h"
#include "lua/DispatchT.h"
#include "lua/LuaClass.h"
#include "lua/LuaUtils.h"

const std::string& CTrafficStatsEngineSite::InstanceId() const { return m_engine.InstanceId(); }
const std::string& CTrafficStatsEngineSite::DBRoot() const { return m_engine.DBRoot(); }
CNBQueue& CTrafficStatsEngineSite::Feedback() { return m_engine.Feedback(); }
time_t CTrafficStatsEngineSite::FlushWindowStart() const {
  const CXTrafDB* db = m_db ? m_db : m_engine.TrafDB();
  return db ? db->WindowStart().tv_sec : 0;
}

namespace {

using U = CLuaUtils;

constexpr const char* kNullFlowKey = "06A:00.00.00.00:p-0000_00.00.00.00:p-0000";
constexpr IID kDefaultSessionGroup = {0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
constexpr IID kHostsGroup = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
constexpr IID kAppsGroup = {0xC51B48D4, 0x7876, 0x479E, {0xB0, 0xD9, 0xBD, 0x9E, 0xFF, 0x03, 0xCE, 0x2E}};
const timeval kZeroTime{0, 0};

ILuaDBEngine* Self(lua_State* L) { return *veltor::lua::TakeSelf<ILuaDBEngine*>(L, DispatchDBEngine::kMetatable); }

void Post(ILuaDBEngine* engine, PMS_BASE* record) { engine->Feedback().TryPush(record); }

// The first `size` - 1 bytes of the text into a zero-filled field.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

template <typename Body>
int Guarded(lua_State* L, Body&& body) {
  ILuaDBEngine* engine = Self(L);
  return U::GuardedCall(L, [&](lua_State* L) { return body(L, engine); });
}

int update_counter(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 4, "update_counter : need 4 arguments cgguid, key, meter, val ");
    const IID guid = U::ArgGUID(L, 1, "update_counter: counter_guid");
    const std::string key = U::ArgString(L, 2, "update_counter: key");
    const long meter = U::ArgNumber(L, 3, "update_counter: meter_num");
    const long value = U::ArgNumber(L, 4, "update_counter: meter_value");
    Post(e, NewPMS_CGU(&guid, key.c_str(), static_cast<int32_t>(meter), &kZeroTime, static_cast<uint64_t>(value)));
    return 0;
  });
}

int update_key_info(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const int n = U::CheckArgsRange(L, 3, 4, "update_key_info (cgguid,key,label[,desc])");
    const IID guid = U::ArgGUID(L, 1, "counter_guid");
    const std::string key = U::ArgString(L, 2, "key");
    const std::string label = U::ArgString(L, 3, "label");
    const std::string description = n == 4 ? U::ArgString(L, 4, "desc") : std::string();
    Post(e, NewPMS_CGUKY(&kZeroTime, &guid, key.c_str(), label.c_str(), description.c_str()));
    return 0;
  });
}

int add_alert(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 5, "add_alert(alert_guid,flow(or nil),key,prio,details)");
    const IID guid = U::ArgGUID(L, 1, "alert_guid");
    const std::string flow = U::ArgStringOpt(L, 2, "flowkey", kNullFlowKey);
    const std::string key = U::ArgString(L, 3, "alertkey");
    const long priority = U::ArgNumber(L, 4, "priority");
    const std::string details = U::ArgString(L, 5, "alertdetails");
    Post(e, NewPMS_ALERT_UPDATE_BL(&kZeroTime, &guid, static_cast<int32_t>(priority), flow.c_str(), key.c_str(),
                                   details.c_str()));
    return 0;
  });
}

int add_alert_ids(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const int n = U::CheckArgsRange(L, 6, 7, "add_alert_full (guid,flowkey,alertkey,class,prio,details[,status])");
    const IID guid = U::ArgGUID(L, 1, "alert_guid");
    const std::string flow = U::ArgStringOpt(L, 2, "flowkey", kNullFlowKey);
    const std::string key = U::ArgString(L, 3, "alertkey");
    const std::string classification = U::ArgString(L, 4, "alertclass");
    const long priority = U::ArgNumber(L, 5, "alertprio");
    const std::string details = U::ArgString(L, 6, "details");
    const std::string status = n == 7 ? U::ArgString(L, 7, "status") : std::string();
    PMS_ALERT_UPDATE* record = NewPMS_ALERT_UPDATE();
    record->head.guid = guid;
    CSessKeyParser parser;
    // A key of no known form leaves the endpoints empty.
    if (parser.Parse(flow.c_str())) {
      CopyField(record->src_addr, parser.ipa ? parser.ipa : "");
      CopyField(record->src_port, parser.porta ? parser.porta : "");
      CopyField(record->dst_addr, parser.ipz ? parser.ipz : "");
      CopyField(record->dst_port, parser.portz ? parser.portz : "");
    }
    CopyField(record->sig_id, key);
    CopyField(record->classification, classification);
    CopyField(record->status, status);
    record->priority = static_cast<int32_t>(priority);
    CopyField(record->sig_label, details);
    Post(e, &record->head);
    return 0;
  });
}

int add_alert_tca(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 4, "add_alert_tca (alert_guid,tca_id,status,details)");
    const IID guid = U::ArgGUID(L, 1, "alert_guid");
    const long id = U::ArgNumber(L, 2, "tca_id");
    const std::string status = U::ArgString(L, 3, "status").substr(0, 15);
    const std::string details = U::ArgString(L, 4, "details");
    Post(e, NewPMS_AL_TCA(&kZeroTime, &guid, static_cast<int32_t>(id), 1, status.c_str(), details.c_str()));
    return 0;
  });
}

int timestamp(lua_State* L) {
  ILuaDBEngine* e = Self(L);
  lua_pushnumber(L, static_cast<lua_Number>(e->FlushWindowStart()));
  return 1;
}

int tag_flow(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 2, "tag_flow");
    const std::string flow = U::ArgString(L, 1, "flowkey");
    const std::string tag = U::ArgString(L, 2, "tag");
    Post(e, NewPMS_SAUXK(&kDefaultSessionGroup, &kZeroTime, flow.c_str(), 2, tag.c_str()));
    return 0;
  });
}

int add_resource(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const int n = U::CheckArgsRange(L, 3, 4, "add_resource");
    const IID guid = U::ArgGUID(L, 1, "resource_guid");
    const std::string flow = U::ArgString(L, 2, "flowkey");
    const std::string uri = U::ArgString(L, 3, "resourceuri");
    const std::string label = n == 4 ? U::ArgString(L, 4, "resourcelabel") : std::string();
    Post(e, NewPMS_RGUPD(&guid, &kZeroTime, flow.c_str(), uri.c_str(), label.c_str()));
    return 0;
  });
}

int instanceid(lua_State* L) {
  ILuaDBEngine* e = Self(L);
  lua_pushstring(L, e->InstanceId().c_str());
  return 1;
}

int probeid(lua_State* L) {
  Self(L);
  lua_pushstring(L, DispatchT::ProcessTexts().probeId.c_str());
  return 1;
}

int getconfigroot(lua_State* L) {
  ILuaDBEngine* e = Self(L);
  const std::string root = e->DBRoot() + "/config";
  lua_pushstring(L, root.c_str());
  return 1;
}

// [message id or nil,] message: the id and the message text.
std::pair<IID, std::string> MessageArgs(lua_State* L) {
  const int n = U::CheckArgsInSet(L, {1, 2}, "need (msgid,msg) or (msg)");
  if (n == 1) return {IID{}, U::ArgString(L, 1, "message")};
  const IID id = U::ArgGUIDOpt(L, 1, "messageid");
  return {id, U::ArgString(L, 2, "message")};
}

int post_message_frontend(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const auto [id, message] = MessageArgs(L);
    const IID none{};
    Post(e, NewPMS_BCAST(&id, &none, static_cast<uint32_t>(message.size() + 1), message.c_str()));
    return 0;
  });
}

int post_message_backend(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const auto [id, message] = MessageArgs(L);
    Post(e, NewPMS_CUSTOM_STATE_UPDATE(&id, &kZeroTime, static_cast<uint32_t>(message.size() + 1), message.c_str()));
    return 0;
  });
}

int add_flow_edges(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 3, "add_flow_edges (flow_key, vertex_group, vertex_key)");
    const std::string flow = U::ArgString(L, 1, "flowkey");
    const IID vertex = U::ArgGUID(L, 2, "vertex_guid");
    const std::string vertexKey = U::ArgString(L, 3, "vertex_key");
    CSessKeyParser parser;
    if (!parser.Parse(flow.c_str()) || !parser.ipa || !parser.ipz || !parser.portz || !*parser.ipa)
      throw std::invalid_argument("add_flow_edges : flowkey is not a flow key with addresses and ports : " + flow);
    const std::string source = parser.ipa, destination = parser.ipz, port = parser.portz;
    const char* v = vertexKey.c_str();
    Post(e, NewPMS_EDGE1(&kZeroTime, &kHostsGroup, source.c_str(), &vertex, v));
    Post(e, NewPMS_EDGE1(&kZeroTime, &kHostsGroup, destination.c_str(), &vertex, v));
    Post(e, NewPMS_EDGE1(&kZeroTime, &kAppsGroup, port.c_str(), &vertex, v));
    Post(e, NewPMS_EDGE1(&kZeroTime, &vertex, v, &kHostsGroup, source.c_str()));
    Post(e, NewPMS_EDGE1(&kZeroTime, &vertex, v, &kHostsGroup, destination.c_str()));
    Post(e, NewPMS_EDGE1(&kZeroTime, &vertex, v, &kAppsGroup, port.c_str()));
    return 0;
  });
}

struct EdgeArgs {
  IID subject, vertex;
  std::string subjectKey, vertexKey;
};

EdgeArgs ReadEdge(lua_State* L) {
  U::CheckArgsExact(L, 4, "add_edge (subject_guid, subject_key, vertex_group, vertex_key)");
  EdgeArgs a;
  a.subject = U::ArgGUID(L, 1, "subject_guid");
  a.subjectKey = U::ArgString(L, 2, "subject_key");
  a.vertex = U::ArgGUID(L, 3, "vertex_guid");
  a.vertexKey = U::ArgString(L, 4, "vertex_key");
  return a;
}

int add_edge(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const EdgeArgs a = ReadEdge(L);
    Post(e, NewPMS_EDGE1(&kZeroTime, &a.subject, a.subjectKey.c_str(), &a.vertex, a.vertexKey.c_str()));
    return 0;
  });
}

int add_edge_bidirectional(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    const EdgeArgs a = ReadEdge(L);
    Post(e, NewPMS_EDGE1(&kZeroTime, &a.subject, a.subjectKey.c_str(), &a.vertex, a.vertexKey.c_str()));
    Post(e, NewPMS_EDGE1(&kZeroTime, &a.vertex, a.vertexKey.c_str(), &a.subject, a.subjectKey.c_str()));
    return 0;
  });
}

int set_key_attribute(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 4, "set_key_attribute");
    const IID guid = U::ArgGUID(L, 1, "counter_guid");
    // The record holds 63 characters: a longer key would be stored as another key.
    const std::string key = U::CheckMaxLen(L, 2, 63, "key");
    const std::string name = U::ArgString(L, 3, "attr_name");
    const std::string value = U::ArgString(L, 4, "attr_value");
    Post(e, NewPMS_SETKEYATTR(&kZeroTime, &guid, key.c_str(), name.c_str(), value.c_str()));
    return 0;
  });
}

int add_flow_attribute(lua_State* L) {
  return Guarded(L, [](lua_State* L, ILuaDBEngine* e) {
    U::CheckArgsExact(L, 3, "add_flow_attribute");
    const std::string flow = U::CheckMaxLen(L, 1, 96, "flowkey");
    const std::string name = U::ArgString(L, 2, "attr_name");
    const std::string value = U::ArgBinaryString(L, 3, "attr_value");
    Post(e, NewPMS_NEW_FLOW_ATTRIBUTE(&kZeroTime, flow.c_str(), name.c_str(), value.data(), value.size()));
    return 0;
  });
}

#define NOT_AVAILABLE(fn, name)                                                              \
  int fn(lua_State* L) {                                                                     \
    Self(L);                                                                                 \
    return luaL_error(L, "ERR_NOTAVAIL: " name "() is not available for backend scripts"); \
  }
NOT_AVAILABLE(update_counter_bytes, "update_counter_bytes")
NOT_AVAILABLE(add_flow_counter, "add_flow_counter")
NOT_AVAILABLE(reset_flow_counter, "reset_flow_counter")
NOT_AVAILABLE(update_flow, "update_flow")
NOT_AVAILABLE(update_flow_raw, "update_flow_raw")
NOT_AVAILABLE(set_flow_duration, "set_flow_duration")
NOT_AVAILABLE(disable_reassembly, "disable_reass")
#undef NOT_AVAILABLE

const luaL_Reg kMethods[] = {
    {"update_counter", update_counter},
    {"update_counter_bytes", update_counter_bytes},
    {"update_counter_raw", update_counter},
    {"update_key_info", update_key_info},
    {"add_alert", add_alert},
    {"add_alert_full", add_alert_ids},
    {"add_alert_tca", add_alert_tca},
    {"timestamp", timestamp},
    {"add_flow_counter", add_flow_counter},
    {"reset_flow_counter", reset_flow_counter},
    {"tag_flow", tag_flow},
    {"add_resource", add_resource},
    {"instanceid", instanceid},
    {"probeid", probeid},
    {"update_flow", update_flow},
    {"update_flow_raw", update_flow_raw},
    {"set_flow_duration", set_flow_duration},
    {"disable_reassembly", disable_reassembly},
    {"post_message_frontend", post_message_frontend},
    {"post_message_backend", post_message_backend},
    {"getconfigroot", getconfigroot},
    {"id", instanceid},
    {"add_flow_edges", add_flow_edges},
    {"add_edge", add_edge},
    {"set_key_attribute", set_key_attribute},
    {"add_flow_attribute", add_flow_attribute},
    {"add_edge_bidirectional", add_edge_bidirectional},
    {nullptr, nullptr},
};

}  // namespace

void DispatchDBEngine::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "dbengine", kMethods); }

void DispatchDBEngine::Push(lua_State* L, ILuaDBEngine* engine) { veltor::lua::PushObject(L, kMetatable, engine); }
