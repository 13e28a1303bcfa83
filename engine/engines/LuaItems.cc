/*
 * Gives Lua scripts methods on flows, alerts, resources, full-text documents and counter items.
 * Each item type has a small accessor that takes the object off the call through TakeSelf, a set
 * of C functions that use it, and a method table that its Register publishes and its Push relies
 * on through the same metatable name. Getters push their results and return how many there are.
 * Setters take the item first and then check the arguments, since argument positions are counted
 * without the object. Setters write straight into the engine's item, so a change is seen by
 * whoever reads that item next.
 */
#include "engine/engines/LuaItems.h"

#include <string>

#include "engine/alerts/AlertItem.h"
#include "engine/metering/CounterItem.h"
#include "engine/sessions/FTSGroup.h"
#include "engine/sessions/ResourceGroup.h"
#include "engine/sessions/SessItem.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaUtils.h"

namespace {

using veltor::lua::TakeSelf;

// Both tags and add_tag use this index, so a script reads back the same set it adds to.
constexpr int kTagSet = 2;
// The TCP session group's meters: bytes and packets each way, payload bytes each way, then retransmissions
// and the set-up round trip.
enum FlowMeter { kAZBytes, kZABytes, kAZPackets, kZAPackets, kAZPayload, kZAPayload, kRetrans, kSetupRTT };

// Pushes by length, so a NUL inside the text does not cut it short as lua_pushstring would.
void PushText(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

// A Lua error of the text alone (luaL_error would prefix the position).
int Raise(lua_State* L, const char* text) {
  // lua_error does not return, so code after a Raise is not reached; the int result merely allows
  // the form return Raise(...).
  lua_pushstring(L, text);
  return lua_error(L);
}

// The one argument of a plain setter, up to a NUL; raises `error` for another count or type.
std::string SetterText(lua_State* L, const char* error) {
  // Expects the item to have been taken already, leaving the argument at index 1. A number passes
  // lua_isstring and is stored as its text, so 7 becomes "7".
  if (lua_gettop(L) != 1 || !lua_isstring(L, 1)) Raise(L, error);
  return lua_tostring(L, 1);
}

// ---- Flow.

CXSessItem* Flow(lua_State* L) { return *TakeSelf<CXSessItem*>(L, DispatchSessItem::kMetatable); }

// One C function per meter, chosen at compile time, because a Lua method table holds plain
// function pointers. The value goes through lua_Number, by default a double, which is exact for
// integers up to 2^53.
template <int meter>
int FlowMeterValue(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(Flow(L)->Meter(meter)));
  return 1;
}

int FlowKey(lua_State* L) {
  lua_pushstring(L, Flow(L)->Key());
  return 1;
}

int FlowFlow(lua_State* L) {
  DispatchSessKey::Push(L, Flow(L)->Key());
  return 1;
}

// Returns two values, the start and end of the window in whole seconds; the microseconds are left
// out.
int FlowTimeWindow(lua_State* L) {
  const CXSessItem* item = Flow(L);
  lua_pushnumber(L, item->window.from.tv_sec);
  lua_pushnumber(L, item->window.to.tv_sec);
  return 2;
}

int FlowState(lua_State* L) {
  lua_pushnumber(L, Flow(L)->flags);
  return 1;
}

int FlowTags(lua_State* L) {
  char buffer[CXSessItem::kAuxKeysBuffer];
  // The text may lie in the local buffer; lua_pushstring makes Lua's own copy before the buffer
  // goes out of scope.
  lua_pushstring(L, Flow(L)->GetAuxKeys(buffer, kTagSet));
  return 1;
}

int FlowAddTag(lua_State* L) {
  CXSessItem* item = Flow(L);
  const std::string tag = SetterText(L, "need a string argument");
  item->SetAuxKey(kTagSet, tag.c_str());
  return 0;
}

const luaL_Reg kSessMethods[] = {
    {"key", FlowKey},
    {"flow", FlowFlow},
    {"time_window", FlowTimeWindow},
    {"state", FlowState},
    {"az_bytes", FlowMeterValue<kAZBytes>},
    {"za_bytes", FlowMeterValue<kZABytes>},
    {"az_packets", FlowMeterValue<kAZPackets>},
    {"za_packets", FlowMeterValue<kZAPackets>},
    {"az_payload_bytes", FlowMeterValue<kAZPayload>},
    {"za_payload_bytes", FlowMeterValue<kZAPayload>},
    {"tags", FlowTags},
    {"add_tag", FlowAddTag},
    {"setup_rtt", FlowMeterValue<kSetupRTT>},
    {"retransmissions", FlowMeterValue<kRetrans>},
    {nullptr, nullptr},
};

// ---- Alert.

CXAlertItem* Alert(lua_State* L) { return *TakeSelf<CXAlertItem*>(L, DispatchAlertItem::kMetatable); }

// The member pointer is a template argument, so each text field gets its own function without a
// hand-written getter.
template <std::string CXAlertItem::*field>
int AlertText(lua_State* L) {
  PushText(L, Alert(L)->*field);
  return 1;
}

template <std::string (CXAlertItem::*reader)() const>
int AlertReadable(lua_State* L) {
  PushText(L, (Alert(L)->*reader)());
  return 1;
}

int AlertPriority(lua_State* L) {
  lua_pushnumber(L, Alert(L)->priority);
  return 1;
}

int AlertSetPriority(lua_State* L) {
  CXAlertItem* item = Alert(L);
  // lua_isnumber also accepts numeric text, and the cast drops the fraction: both 2.9 and "2.9"
  // set priority 2.
  if (lua_gettop(L) != 1 || !lua_isnumber(L, 1)) return Raise(L, "need a numeric argument");
  item->priority = static_cast<int32_t>(lua_tonumber(L, 1));
  return 0;
}

// Seconds and microseconds come as two results, as in local s, us = alert:timestamp().
int AlertTimestamp(lua_State* L) {
  const CXAlertItem* item = Alert(L);
  lua_pushnumber(L, item->seconds);
  lua_pushnumber(L, item->micros);
  return 2;
}

int AlertSetMessage(lua_State* L) {
  CXAlertItem* item = Alert(L);
  item->message = SetterText(L, "need a string argument");
  return 0;
}

// set_extra_message writes the message that `message` reads, not the extra message.
int set_dispatch_message2(lua_State* L) {
  // The item is taken outside the guarded call and captured as a pointer, so within it the stack
  // holds the arguments alone and the message is at index 1.
  CXAlertItem* item = Alert(L);
  return CLuaUtils::GuardedCall(L, [item](lua_State* L) {
    CLuaUtils::CheckArgsExact(L, 1, "set_dispatch_message2");
    item->message = CLuaUtils::ArgString(L, 1, "msg");
    return 0;
  });
}

int AlertFlow(lua_State* L) {
  const CXAlertItem* item = Alert(L);
  char key[128];
  if (item->HasFlow()) {
    // KeyText gets the buffer size to bound what it writes, and Push receives the text while the
    // buffer is still alive.
    item->Flow().KeyText(key, sizeof key);
    DispatchSessKey::Push(L, key);
  } else {
    // An alert without a flow still gives a key object, made from this fixed text, so a script
    // cannot use a nil test to tell the two cases apart. ResourceFlow differs and returns nil.
    DispatchSessKey::Push(L, "00A:00.00.00.00:p-0000_00.00.00.00:p-0000");
  }
  return 1;
}

int AlertAck(lua_State* L) {
  lua_pushnumber(L, Alert(L)->ackFlag);
  return 1;
}

// The names with a hyphen are not Lua identifiers, so the colon form cannot reach them; a script
// writes sess["mitre-tactic"](alert).
const luaL_Reg kAlertMethods[] = {
    {"source_ip", AlertReadable<&CXAlertItem::SourceIP>},
    {"source_port", AlertReadable<&CXAlertItem::SourcePort>},
    {"destination_ip", AlertReadable<&CXAlertItem::DestinationIP>},
    {"destination_port", AlertReadable<&CXAlertItem::DestinationPort>},
    {"sigid", AlertText<&CXAlertItem::sigid>},
    {"classification", AlertText<&CXAlertItem::classification>},
    {"priority", AlertPriority},
    {"set_priority", AlertSetPriority},
    {"timestamp", AlertTimestamp},
    {"message", AlertText<&CXAlertItem::message>},
    {"set_message", AlertSetMessage},
    {"flow", AlertFlow},
    {"extra_message", AlertText<&CXAlertItem::extraMessage>},
    {"set_extra_message", set_dispatch_message2},
    {"status", AlertText<&CXAlertItem::status>},
    {"ack_flag", AlertAck},
    {"mitre-tactic", AlertText<&CXAlertItem::mitreTactic>},
    {"mitre-technique", AlertText<&CXAlertItem::mitreTechnique>},
    {"mitre-subtechnique", AlertText<&CXAlertItem::mitreSubTechnique>},
    {nullptr, nullptr},
};

// ---- Resource.

CXResourceItem* Resource(lua_State* L) { return *TakeSelf<CXResourceItem*>(L, DispatchResourceItem::kMetatable); }

template <std::string (CXResourceItem::*reader)() const>
int ResourceReadable(lua_State* L) {
  PushText(L, (Resource(L)->*reader)());
  return 1;
}

int ResourceTimestamp(lua_State* L) {
  const CXResourceItem* item = Resource(L);
  lua_pushnumber(L, item->Seconds());
  lua_pushnumber(L, item->Microseconds());
  return 2;
}

int ResourceURI(lua_State* L) {
  PushText(L, Resource(L)->URI());
  return 1;
}

int ResourceLabel(lua_State* L) {
  PushText(L, Resource(L)->Label());
  return 1;
}

int ResourceSetURI(lua_State* L) {
  CXResourceItem* item = Resource(L);
  item->SetURI(SetterText(L, "need a string argument"));
  return 0;
}

int ResourceSetLabel(lua_State* L) {
  CXResourceItem* item = Resource(L);
  item->SetLabel(SetterText(L, "need a string argument"));
  return 0;
}

int ResourceFlow(lua_State* L) {
  // Kept in a local so that the text outlives the c_str pointer handed to Push.
  const std::string flow = Resource(L)->Flow();
  if (flow.empty()) {
    lua_pushnil(L);
  } else {
    DispatchSessKey::Push(L, flow.c_str());
  }
  return 1;
}

const luaL_Reg kResourceMethods[] = {
    {"timestamp", ResourceTimestamp},
    {"source_ip", ResourceReadable<&CXResourceItem::SourceIP>},
    {"source_port", ResourceReadable<&CXResourceItem::SourcePort>},
    {"destination_ip", ResourceReadable<&CXResourceItem::DestinationIP>},
    {"destination_port", ResourceReadable<&CXResourceItem::DestinationPort>},
    {"uri", ResourceURI},
    {"label", ResourceLabel},
    {"set_uri", ResourceSetURI},
    {"set_label", ResourceSetLabel},
    {"flow", ResourceFlow},
    {nullptr, nullptr},
};

// ---- Full-text document.

CXFTSItem* Document(lua_State* L) { return *TakeSelf<CXFTSItem*>(L, DispatchFTSItem::kMetatable); }

int DocumentTimestamp(lua_State* L) {
  const CXFTSItem* item = Document(L);
  lua_pushnumber(L, item->Seconds());
  lua_pushnumber(L, item->Microseconds());
  return 2;
}

int DocumentKey(lua_State* L) {
  PushText(L, Document(L)->Key());
  return 1;
}

int DocumentFlow(lua_State* L) {
  // If Key returns a temporary string, it lives until the end of this statement, so the pointer
  // holds for the whole Push call.
  DispatchSessKey::Push(L, Document(L)->Key().c_str());
  return 1;
}

int DocumentText(lua_State* L) {
  PushText(L, Document(L)->Content());
  return 1;
}

// session_key and flow share one function and both give the key object; key gives the bare text.
const luaL_Reg kDocumentMethods[] = {
    {"timestamp", DocumentTimestamp}, {"key", DocumentKey},   {"flow", DocumentFlow},
    {"session_key", DocumentFlow},    {"text", DocumentText}, {nullptr, nullptr},
};

// ---- Counter item.

CXCounterItem* Counter(lua_State* L) { return *TakeSelf<CXCounterItem*>(L, DispatchCounterItem::kMetatable); }

int CounterKey(lua_State* L) {
  lua_pushstring(L, Counter(L)->Key());
  return 1;
}

// With two arguments they are the list and the meter, with one it is the meter of list 0, and any
// other count reads meter 0 of list 0. An argument that is not numeric reads as 0. Returns the sum
// of the copied values and the current bucket time.
int CounterMeterValue(lua_State* L) {
  const CXCounterItem* item = Counter(L);
  const int n = lua_gettop(L);
  int list = 0, meter = 0;
  if (n == 2) {
    list = static_cast<int>(lua_tonumber(L, 1));
    meter = static_cast<int>(lua_tonumber(L, 2));
  } else if (n == 1) {
    meter = static_cast<int>(lua_tonumber(L, 1));
  }
  constexpr long kMaxBuckets = 16;
  long values[kMaxBuckets] = {};
  // At most 16 values are copied, and only the copied ones are summed: 10, 20 and 5 give 35. When
  // nothing is copied, the sum is 0.
  const long copied = item->CopyMeterSeries(list, meter, kMaxBuckets, values, nullptr);
  int64_t sum = 0;
  for (long i = 0; i < copied; ++i) sum += values[i];
  lua_pushnumber(L, static_cast<lua_Number>(sum));
  lua_pushnumber(L, item->CurrentBucketTime());
  return 2;
}

const luaL_Reg kCounterMethods[] = {
    {"key", CounterKey},
    {"metervalue", CounterMeterValue},
    {nullptr, nullptr},
};

}  // namespace

// Register prepares the metatable while a monitor attaches, and Push runs later at each callback.
// Both have to name the same kMetatable, which is also what Flow checks the object against; the
// pairs below follow the same pattern.
void DispatchSessItem::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "sess", kSessMethods); }
void DispatchSessItem::Push(lua_State* L, CXSessItem* item) { veltor::lua::PushObject(L, kMetatable, item); }

void DispatchAlertItem::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "sess", kAlertMethods); }
void DispatchAlertItem::Push(lua_State* L, CXAlertItem* item) { veltor::lua::PushObject(L, kMetatable, item); }

void DispatchResourceItem::Register(lua_State* L) {
  veltor::lua::RegisterClass(L, kMetatable, "sess", kResourceMethods);
}
void DispatchResourceItem::Push(lua_State* L, CXResourceItem* item) { veltor::lua::PushObject(L, kMetatable, item); }

void DispatchFTSItem::Register(lua_State* L) { veltor::lua::RegisterClass(L, kMetatable, "sess", kDocumentMethods); }
void DispatchFTSItem::Push(lua_State* L, CXFTSItem* item) { veltor::lua::PushObject(L, kMetatable, item); }

// Published under a global of its own, unlike the item types above.
void DispatchCounterItem::Register(lua_State* L) {
  veltor::lua::RegisterClass(L, kMetatable, "counteritem", kCounterMethods);
}
void DispatchCounterItem::Push(lua_State* L, CXCounterItem* item) { veltor::lua::PushObject(L, kMetatable, item); }
