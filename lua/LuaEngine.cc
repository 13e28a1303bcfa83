// The engine class: front-end scripts meter, alert and steer flows through the pipeline worker's stats
// engine. Each method checks its arguments in order (the first failing check ends the call with nothing
// sent) and makes one engine call.
#include <cstring>
#include <stdexcept>
#include <string>

#include "lua/DispatchT.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"

using U = CLuaUtils;

namespace {

// The default session group, the flow group of every flow.
constexpr IID kSessionGroup = {0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
// Stands in where a script may pass nil for the flow, as add_alert, add_alert_full and
// terminate_flow allow. It has the shape of an ordinary flow key with zero addresses and ports, so
// the engine call still gets a key text.
constexpr const char* kNullFlowKey = "06A:00.00.00.00:p-0000_00.00.00.00:p-0000";

// The userdata holds a pointer to the engine, not the engine itself, hence the one dereference of
// what TakeSelf returns. The null check comes before any method can call through the pointer.
IVeltorStatsEngine* Self(lua_State* L) {
  IVeltorStatsEngine* engine = *veltor::lua::TakeSelf<IVeltorStatsEngine*>(L, DispatchEngine::kMetatable);
  U::CheckNotNull(engine, "engine: ");
  return engine;
}

// Self runs inside the guarded call, so its exceptions take the same way out as those of the body.
// It also takes the object off the stack: in the bodies, index 1 is the script's first argument
// and the argument counts leave self out.
template <typename Body>
int Method(lua_State* L, Body body) {
  return U::GuardedCall(L, [&](lua_State* L) { return body(L, Self(L)); });
}

// The braces after ENGINE_METHOD(name) become the body of a lambda handed to Method, and
// END_METHOD closes the call and the function. The two must be used in pairs. The body is not a
// macro argument, so commas in it need no extra parentheses.
#define ENGINE_METHOD(name) int name(lua_State* L) { return Method(L, [](lua_State* L, IVeltorStatsEngine* e) -> int
#define END_METHOD ); }

using MeterCall = long (IVeltorStatsEngine::*)(const IID&, const char*, int, long);

// update_counter and update_counter_raw: (counter group, key of at most 64 characters, meter, value).
template <MeterCall Call>
int CounterUpdate(lua_State* L, const char* name) {
  // The engine method is a template argument, so the plain and raw updates share one set of
  // checks. The name serves only the argument count error.
  return Method(L, [name](lua_State* L, IVeltorStatsEngine* e) {
    U::CheckArgsExact(L, 4, name);
    const IID group = U::ArgGUID(L, 1, "counter_guid");
    const std::string key = U::CheckMaxLen(L, 2, 64, "key");
    const long meter = U::ArgNumber(L, 3, "meter_num");
    const long value = U::ArgNumber(L, 4, "meter_value");
    (e->*Call)(group, key.c_str(), static_cast<int>(meter), value);
    // Returning 0 tells Lua that the call has no results. The value is the number of results
    // pushed, so it must change together with any push.
    return 0;
  });
}

// update_flow and update_flow_raw: (flow key, meter, value) on the default session group.
template <MeterCall Call>
int FlowUpdate(lua_State* L, const char* name) {
  // The key here has no 64 character limit, unlike the counter updates, and the group is fixed to
  // the session group instead of being read from the script.
  return Method(L, [name](lua_State* L, IVeltorStatsEngine* e) {
    U::CheckArgsExact(L, 3, name);
    const std::string key = U::ArgString(L, 1, "key");
    const long meter = U::ArgNumber(L, 2, "meter_num");
    const long value = U::ArgNumber(L, 3, "meter_value");
    (e->*Call)(kSessionGroup, key.c_str(), static_cast<int>(meter), value);
    return 0;
  });
}

// CounterUpdate and FlowUpdate take a name besides the state, so they cannot be listed in the
// method table directly. These wrappers give them the signature Lua calls.
int UpdateCounter(lua_State* L) { return CounterUpdate<&IVeltorStatsEngine::UpdateCounter>(L, "update_counter"); }
int UpdateCounterRaw(lua_State* L) {
  return CounterUpdate<&IVeltorStatsEngine::UpdateCounterRaw>(L, "update_counter_raw");
}
int UpdateFlow(lua_State* L) { return FlowUpdate<&IVeltorStatsEngine::UpdateFlow>(L, "update_flow"); }
int UpdateFlowRaw(lua_State* L) { return FlowUpdate<&IVeltorStatsEngine::UpdateFlowRaw>(L, "update_flow_raw"); }

// Takes no value, unlike update_counter: the engine is told only the group, the key and the meter.
ENGINE_METHOD(UpdateCounterBytes) {
  U::CheckArgsExact(L, 3, "update_counter_bytes");
  const IID group = U::ArgGUID(L, 1, "counter_guid");
  const std::string key = U::CheckMaxLen(L, 2, 64, "key");
  const long meter = U::ArgNumber(L, 3, "meter_num");
  e->UpdateCounterBytes(group, key.c_str(), static_cast<int>(meter));
  return 0;
} END_METHOD

ENGINE_METHOD(UpdateKeyInfo) {
  const int n = U::CheckArgsRange(L, 3, 4, "update_key_info");
  const IID group = U::ArgGUID(L, 1, "counter_guid");
  const std::string key = U::CheckMaxLen(L, 2, 64, "key");
  const std::string label = U::ArgString(L, 3, "label");
  // With three arguments the description is an empty text, so the engine gets a valid pointer
  // either way.
  const std::string description = n == 4 ? U::ArgString(L, 4, "desc") : "";
  e->UpdateKeyInfo(group, key.c_str(), label.c_str(), description.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddAlert) {
  // The count is exact, so a script without a flow must still write the nil: add_alert(guid, nil,
  // key, 1, text) has five arguments, and leaving the nil out fails here.
  U::CheckArgsExact(L, 5, "add_alert(alert_guid,flow(or nil),key,prio,details)");
  const IID group = U::ArgGUID(L, 1, "alert_guid");
  const std::string flow = U::ArgStringOpt(L, 2, "flowkey", kNullFlowKey);
  const std::string key = U::ArgString(L, 3, "alertkey");
  const long priority = U::ArgNumber(L, 4, "priority");
  const std::string details = U::ArgString(L, 5, "alertdetails");
  e->AddAlertBL(group, flow.c_str(), key.c_str(), static_cast<int>(priority), details.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddAlertFull) {
  const int n = U::CheckArgsRange(L, 6, 7, "add_alert_full (guid,flowkey,alertkey,class,prio,details[,status])");
  const IID group = U::ArgGUID(L, 1, "alert_guid");
  const std::string flow = U::ArgStringOpt(L, 2, "flowkey", kNullFlowKey);
  const std::string key = U::ArgString(L, 3, "alertkey");
  const std::string alertClass = U::ArgString(L, 4, "alertclass");
  const long priority = U::ArgNumber(L, 5, "alertprio");
  std::string details = U::ArgString(L, 6, "alertdetails");
  // The engine call has no status parameter, so the status is appended to the details after a
  // space: "link down" with "CLEAR" is sent as "link down CLEAR".
  if (n == 7) details += " " + U::ArgString(L, 7, "status (FIRE/CLEAR)");
  e->AddAlertFull(group, flow.c_str(), key.c_str(), alertClass.c_str(), static_cast<int>(priority), details.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddAlertTCA) {
  // The status goes to the engine as an argument of its own here, not joined to the details as in
  // add_alert_full. No flow is taken.
  U::CheckArgsExact(L, 4, "add_alert_tca (alert_guid,tca_id,status,details)");
  const IID group = U::ArgGUID(L, 1, "alert_guid");
  const long id = U::ArgNumber(L, 2, "tca_id");
  const std::string status = U::ArgString(L, 3, "status");
  const std::string details = U::ArgString(L, 4, "details");
  e->AddAlertTCA(group, static_cast<int>(id), status.c_str(), details.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(Timestamp) {
  // Starts at zero, so the script gets 0 if the engine leaves the value unset.
  long seconds = 0;
  e->GetCurrentTime(&seconds);
  lua_pushnumber(L, static_cast<lua_Number>(seconds));
  return 1;
} END_METHOD

ENGINE_METHOD(AddFlowCounter) {
  // The context is tested before the arguments, so a call from the wrong place gets the context
  // error even when its arguments are wrong too. A failed query counts as being outside a flow.
  bool inFlow = false;
  if (e->InFlowContext(&inFlow) != 0 || !inFlow)
    throw std::runtime_error("add_flow_counter() can only be called from flow reassembly context");
  U::CheckArgsExact(L, 5, "wrong number of arguments, want 5 string flowkey,cgguid,counterkey,meter,direction");
  const std::string flow = U::ArgString(L, 1, "flowkey");
  const IID group = U::ArgGUID(L, 2, "counter_guid");
  const std::string key = U::ArgString(L, 3, "counter_key");
  const long meter = U::ArgNumber(L, 4, "meter");
  // Direction is limited to 0, 1 or 2; another number is refused before the engine is called.
  const long direction = U::ArgIntInSet(L, 5, {0, 1, 2}, "direction");
  // Two groups are passed: the session group says where the flow key belongs, and the script's
  // group says where the counter key belongs. Both are IIDs, so the compiler would not notice a
  // swap.
  e->AddFlowProcCounter(kSessionGroup, flow.c_str(), group, key.c_str(), static_cast<int>(meter),
                        static_cast<int>(direction));
  return 0;
} END_METHOD

ENGINE_METHOD(ResetFlowCounter) {
  U::CheckArgsExact(L, 2, "reset_flow_counter");
  const std::string flow = U::ArgString(L, 1, "flowkey");
  const IID group = U::ArgGUID(L, 2, "counter_guid");
  // The engine takes the counter group ahead of the flow key, the reverse of the order in which
  // the script gives them.
  e->ResetFlowCounter(kSessionGroup, group, flow.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(TagFlow) {
  U::CheckArgsExact(L, 2, "tag_flow");
  const std::string flow = U::ArgString(L, 1, "flowkey");
  const std::string tag = U::ArgString(L, 2, "tag");
  e->TagFlow(kSessionGroup, flow.c_str(), tag.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddResource) {
  const int n = U::CheckArgsRange(L, 3, 4, "add_resource");
  const IID group = U::ArgGUID(L, 1, "resource_guid");
  // The flow is read with ArgString and has no null key to fall back on, unlike in the alert
  // methods.
  const std::string flow = U::ArgString(L, 2, "flowkey");
  const std::string uri = U::ArgString(L, 3, "resourceuri");
  const std::string label = n == 4 ? U::ArgString(L, 4, "resourcelabel") : "";
  e->AddResource(group, flow.c_str(), uri.c_str(), label.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(InstanceId) {
  // Room for 63 characters and the terminator. The last byte is set again after the call because
  // lua_pushstring reads up to a zero, which a name filling the whole buffer would not have.
  char name[64] = {};
  e->GetInstanceID(name, sizeof name);
  name[sizeof name - 1] = '\0';
  lua_pushstring(L, name);
  return 1;
} END_METHOD

ENGINE_METHOD(NewFlowRecord) {
  U::CheckArgsExact(L, 5, "new_flow_record");
  const std::string key = U::ArgString(L, 1, "key");
  const long bytesAZ = U::ArgNumber(L, 2, "bytes_az");
  const long bytesZA = U::ArgNumber(L, 3, "bytes_za");
  const long packetsAZ = U::ArgNumber(L, 4, "pkts_az");
  const long packetsZA = U::ArgNumber(L, 5, "pkts_za");
  // The counts keep the script's order: both byte counts, then both packet counts. All four have
  // the same type, so a changed order would still compile.
  e->AddFlowRecord(key.c_str(), static_cast<unsigned long>(bytesAZ), static_cast<unsigned long>(bytesZA),
                   static_cast<unsigned long>(packetsAZ), static_cast<unsigned long>(packetsZA));
  return 0;
} END_METHOD

ENGINE_METHOD(SetFlowDuration) {
  U::CheckArgsExact(L, 2, "set_flow_duration");
  const std::string key = U::ArgString(L, 1, "key");
  const auto seconds = static_cast<uint32_t>(U::ArgNumber(L, 2, "duration_secs"));
  // The engine's value is a thousand times the script's seconds: 90 becomes 90000. The product is
  // 32 bits wide, which holds up to 4294967 seconds.
  e->SetFlowDuration(kSessionGroup, key.c_str(), seconds * 1000u);
  return 0;
} END_METHOD

ENGINE_METHOD(DisableReassembly) {
  // Like add_flow_counter, this checks the calling context before it looks at the arguments.
  U::CheckFlowContext(e, "disable_reass");
  U::CheckArgsExact(L, 1, "disable_reass");
  const std::string key = U::ArgString(L, 1, "disable_reass");
  e->DisableReassembly(key.c_str());
  return 0;
} END_METHOD

// (message) or (message id or nil, message).
std::pair<IID, std::string> Message(lua_State* L, const char* usage) {
  // The count decides what the first argument means: alone it is the message, with a second one it
  // is the id. A lone message gets an all-zero id.
  const int n = U::CheckArgsInSet(L, {1, 2}, usage);
  if (n == 1) return {IID{}, U::ArgString(L, 1, "message")};
  const IID id = U::ArgGUIDOpt(L, 1, "messageid");
  return {id, U::ArgString(L, 2, "message")};
}

ENGINE_METHOD(PostMessageFrontend) {
  std::pair<IID, std::string> message;
  std::string failure;
  // The failure text is copied out of the handler, so that logging and the new throw happen after
  // the caught exception is finished with. Whatever type was thrown, the caller sees
  // std::invalid_argument with the same text.
  try {
    message = Message(L, "need (msgid,msg) or (msg)");
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  if (!failure.empty()) {
    U::LogLuaError(L, failure);
    throw std::invalid_argument(failure);
  }
  // The length is that of the text alone, without the terminating zero that the back-end variant
  // adds: "up" is sent as 2 bytes here and as 3 there.
  e->PostMessageFrontend(message.first, IID{}, static_cast<int>(message.second.size()), message.second.data());
  return 0;
} END_METHOD

ENGINE_METHOD(PostMessageBackend) {
  const auto message = Message(L, "need (msgid,targetid,msg) or (msg)");
  // With its terminating zero, which the back-end handlers read the text up to.
  e->PostMessageBackend(message.first, 1, message.second.c_str(), message.second.size() + 1);
  return 0;
} END_METHOD

ENGINE_METHOD(AddFlowEdges) {
  U::CheckArgsExact(L, 3, "wrong number of arguments, want 3 string flowkey,vertexguid,vertexkey");
  const std::string flow = U::ArgString(L, 1, "flowkey");
  const IID group = U::ArgGUID(L, 2, "vertex_guid");
  const std::string key = U::ArgString(L, 3, "vertex_key");
  e->AddFlowEdges(flow.c_str(), group, key.c_str());
  return 0;
} END_METHOD

struct EdgeArgs {
  // Holds the strings by value, so the c_str pointers passed on by add_edge and
  // add_edge_bidirectional stay valid during the engine call.
  IID subject;
  std::string subjectKey;
  IID vertex;
  std::string vertexKey;
};

EdgeArgs ReadEdge(lua_State* L) {
  // Shared by both edge methods, so they accept the same four arguments and report the same
  // errors.
  U::CheckArgsExact(
      L, 4, "wrong number of arguments, want 4 (GUID subjectguid, string subjectkey,GUID vertexguid,vertexkey)");
  EdgeArgs edge;
  edge.subject = U::ArgGUID(L, 1, "subject_guid");
  edge.subjectKey = U::ArgString(L, 2, "subject_key");
  edge.vertex = U::ArgGUID(L, 3, "vertex_guid");
  edge.vertexKey = U::ArgString(L, 4, "vertex_key");
  return edge;
}

ENGINE_METHOD(AddEdge) {
  const EdgeArgs edge = ReadEdge(L);
  e->AddEdge(edge.subject, edge.subjectKey.c_str(), edge.vertex, edge.vertexKey.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddEdgeBidirectional) {
  const EdgeArgs edge = ReadEdge(L);
  e->AddEdgeBidirectional(edge.subject, edge.subjectKey.c_str(), edge.vertex, edge.vertexKey.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(SetKeyAttribute) {
  U::CheckArgsExact(L, 4, "set_key_attribute");
  const IID group = U::ArgGUID(L, 1, "counter_guid");
  const std::string key = U::CheckMaxLen(L, 2, 64, "key");
  const std::string name = U::ArgString(L, 3, "attr_name");
  const std::string value = U::ArgString(L, 4, "attr_value");
  e->SetKeyAttribute(group, key.c_str(), name.c_str(), value.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(AddFlowAttribute) {
  U::CheckArgsExact(L, 3, "add_flow_attribute");
  // Flow keys may have 96 characters here, while the counter keys of the other methods stop at 64.
  const std::string flow = U::CheckMaxLen(L, 1, 96, "flowkey");
  const std::string name = U::ArgString(L, 2, "attr_name");
  const std::string value = U::ArgString(L, 3, "attr_value");
  e->AddFlowAttribute(flow.c_str(), name.c_str(), value.c_str());
  return 0;
} END_METHOD

ENGINE_METHOD(TerminateFlow) {
  U::CheckArgsExact(L, 1, "terminate_flow(flowkey)");
  // The argument may be nil but must be present, since the count check wants exactly one.
  const std::string flow = U::ArgStringOpt(L, 1, "flowkey", kNullFlowKey);
  e->TerminateFlow(kSessionGroup, flow.c_str());
  return 0;
} END_METHOD

#undef ENGINE_METHOD
#undef END_METHOD

// Works with or without the method syntax, and never looks at self.
int ProbeId(lua_State* L) {
  // The text belongs to the process, not to an engine, so this needs neither Method nor a non-null
  // engine. Lua copies the string.
  lua_pushstring(L, DispatchT::ProcessTexts().probeId.c_str());
  return 1;
}

// These names are what scripts call, so renaming one breaks scripts although the C++ still builds.
// "id" and "instanceid" lead to the same function. The null pair must stay last, as it ends the
// list.
const luaL_Reg kEngineMethods[] = {
    {"update_counter", UpdateCounter},
    {"update_counter_bytes", UpdateCounterBytes},
    {"update_counter_raw", UpdateCounterRaw},
    {"update_key_info", UpdateKeyInfo},
    {"add_alert", AddAlert},
    {"add_alert_full", AddAlertFull},
    {"add_alert_tca", AddAlertTCA},
    {"timestamp", Timestamp},
    {"add_flow_counter", AddFlowCounter},
    {"reset_flow_counter", ResetFlowCounter},
    {"tag_flow", TagFlow},
    {"add_resource", AddResource},
    {"instanceid", InstanceId},
    {"probeid", ProbeId},
    {"update_flow", UpdateFlow},
    {"update_flow_raw", UpdateFlowRaw},
    {"new_flow_record", NewFlowRecord},
    {"set_flow_duration", SetFlowDuration},
    {"disable_reassembly", DisableReassembly},
    {"post_message_frontend", PostMessageFrontend},
    {"post_message_backend", PostMessageBackend},
    {"add_flow_edges", AddFlowEdges},
    {"add_edge", AddEdge},
    {"id", InstanceId},
    {"set_key_attribute", SetKeyAttribute},
    {"add_flow_attribute", AddFlowAttribute},
    {"add_edge_bidirectional", AddEdgeBidirectional},
    {"terminate_flow", TerminateFlow},
    {nullptr, nullptr},
};

}  // namespace

void DispatchEngine::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "engine", kEngineMethods); }
// Stores the pointer that Self later reads back, so the pushed type and the type Self asks for
// have to stay the same.
void DispatchEngine::Push(lua_State* L, IVeltorStatsEngine* engine) {
  veltor::lua::PushObject(L, kMetatable, engine);
}
