/*
 * Turns the tables of a Lua script into components the host can call. Probe copies the declared
 * fields into members, so the getters answer from those copies without entering Lua. Register
 * fills a state with the Dispatch classes a kind of script may use, and Attached looks up the
 * script's functions in m_live and keeps them as registry references. The per-packet and per-flow
 * methods then push their arguments and run the referenced function. Getters therefore need Probe
 * to have run, and callbacks need Attached; a reference below zero means there is nothing to call.
 */
#include "lua/LuaComponents.h"


#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "lua/DispatchT.h"
#include "lua/LuaChannelListener.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"
#include "sdk/VeltorEngine.h"

namespace {

// The Lua classes of a live state that handles packets.
void RegisterPacketClasses(lua_State* L, IVeltorContainer* site) {
  DispatchContainer::Register(L);
  DispatchRE2::Register(L);
  DispatchAC::Register(L);
  // The one class here that also takes the container, so the site must already be known when a
  // state is being filled.
  DispatchT::RegisterWithContainer(L, site);
  DispatchProtData::Register(L);
  DispatchBuffer::Register(L);
  DispatchPacket::Register(L);
  DispatchEngine::Register(L);
  DispatchSessKey::Register(L);
}

// The script's callback `function` of table `kind`, as a registry reference; -1, with an ERROR line, when
// the script lacks it, so that the host drops the component instead of meeting an exception.
int ReferenceCallback(lua_State* L, const char* kind, const char* function, const std::string& fileName,
                      const std::string& path) {
  // Remembered so that a failure halfway, with one or two tables already opened, can put the stack
  // back to its height on entry.
  const int top = lua_gettop(L);
  try {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable table = plugin.t_field(kind);
    table.push_fn(function);
    // luaL_ref pops the value on top of the stack, so the function has to be the last thing
    // pushed. The references it gives to real values are positive, which is why the callers can
    // test for a result below zero.
    const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return reference;
  } catch (const std::exception& e) {
    lua_settop(L, top);
    VELTLOG(ERROR) << "[" << fileName << "] " << kind << " needs a function " << function << " : " << e.what() << " "
                   << path;
    return -1;
  }
}

}  // namespace

// ---- Plain plug-in.

const SShellTexts CLuaSurrogatePlugin::kTexts = {
    "IVeltorPlugin",
    "Invoked a LUA Surrogate Host for [PLUGIN] ",
    "Unable to load lua file, see next message",
    "LUA Plugin probe failed for capability IVeltorPlugin ",
    "Capability IVeltorPlugin needs : ",
    " Found capability IVeltorPlugin ",
    "luaL_dofile : Unable to load the lua source ",
    false,
    false,
};

// A narrower set than RegisterPacketClasses: DispatchRE2, DispatchAC and DispatchSessKey are left
// out, so a plain plug-in's script cannot count on them.
void CLuaSurrogatePlugin::Register(lua_State* L) {
  DispatchContainer::Register(L);
  DispatchT::RegisterWithContainer(L, m_site);
  DispatchProtData::Register(L);
  DispatchBuffer::Register(L);
  DispatchPacket::Register(L);
  DispatchEngine::Register(L);
}

// ---- Protocol handler.

const SShellTexts CLuaSurrogateProtHandler::kTexts = {
    "IVeltorProtHandler",
    "Invoked a LUA Surrogate Host for [PROTHANDLER] ",
    "Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorProtHandler ",
    "Capability IVeltorProtHandler  needs : ",
    " Found capability IVeltorProtHandler ",
};

// The GUID and name under control are required, while the host protocol part is optional. Without
// host_protocol_guid the method ends early with m_hosts empty, and GetPrefAPHosts then reports no
// records.
void CLuaSurrogateProtHandler::Probe(const CLuaTable& plugin) {
  const std::string tag = "[" + m_fileName + "]";
  CLuaTable handler = plugin.t_field("protocol_handler");
  CLuaTable control = handler.t_field("control");
  const std::string guid = control.s_field("guid");
  try {
    m_protocol = MiscUtils::ParseGUIDString(guid);
    m_protocolName = control.s_field("name");
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << tag << "Error prot_handler needs valid (guid,name) : " << e.what();
    throw std::runtime_error(e.what());
  }
  ReadIdentity(plugin, false);
  if (!control.has("host_protocol_guid")) return;
  try {
    const IID host = MiscUtils::ParseGUIDString(control.s_field("host_protocol_guid"));
    CLuaTable ports = control.t_field("host_protocol_ports");
    // Lua arrays start at 1, hence the bounds. Ports {80, 8080} give two records that share one
    // host GUID value but point to separate copies of it.
    for (size_t i = 1; i <= ports.size(); ++i) {
      const auto port = static_cast<uint32_t>(ports.i_val<long>(static_cast<int>(i)));
      // Each record holds a raw pointer to its GUID. The GUID lives in its own heap block because
      // m_hostProtocols may move its elements as it grows, which would leave earlier records
      // dangling if the vector held the GUIDs directly.
      m_hostProtocols.push_back(std::make_unique<IID>(host));
      m_hosts.push_back(ACCPT_T{0, port, m_hostProtocols.back().get()});
      VELTLOG(DEBUG) << tag << " Added host access point port : " << port;
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << tag << "Error in attaching host_protocol , check the format of you code : " << e.what();
    throw;
  }
}

void CLuaSurrogateProtHandler::Register(lua_State* L) { RegisterPacketClasses(L, m_site); }

// The callback is resolved before the shadow listener is made, so a script without parselayer
// fails with no listener created by this method.
long CLuaSurrogateProtHandler::Attached() {
  m_parse = ReferenceCallback(m_live, "protocol_handler", "parselayer", m_fileName, m_scriptPath);
  if (m_parse < 0) return KOVA_E_FAIL;
  MakeShadowListener();
  return KOVA_S_OK;
}

long CLuaSurrogateProtHandler::GetProtID(IID* protocol, char** name) {
  if (!protocol || !name) return KOVA_E_POINTER;
  *protocol = m_protocol;
  *name = CopyText(m_protocolName);
  return KOVA_S_OK;
}

// Holds the state's mutex for the whole call, since the stack of m_live is shared by whoever
// enters it. When the script raises, the method returns before writing `disposition`, so the
// caller must look at the return code first.
long CLuaSurrogateProtHandler::GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition,
                                             IVeltorParseContext* context) {
  if (!m_live || m_parse < 0) return KOVA_E_FAIL;
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  lua_State* L = m_live;
  // Starting from an empty stack is what lets the results be read below at the fixed positions 1
  // and 2.
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, m_parse);
  DispatchProtData::Push(L, layer, *m_loans);
  // With two results requested, Lua pads or cuts what the script returns: `return 20` arrives as
  // 20 and nil, and a third value is dropped.
  const int status = lua_pcall(L, 1, 2, 0);
  // Done before the status is checked, so the loans end whether the script returned or raised. A
  // script that keeps the layer object must not be able to reach the packet after this call.
  veltor::lua::EndLoans(m_loans);  // the layer and its datagram are the slab's
  if (status != 0) {
    LogCallError("lua_pcall : Error calling parselayer ", "Error: ", true);
    return KOVA_E_FAIL;
  }
  // The answer when the results cannot be used; it is replaced only after both have been
  // converted.
  auto code = static_cast<DISPOSITION_CODE_T>(6);
  int header = 0;
  if (lua_gettop(L) == 2) {
    try {
      // Both conversions come before the first call on `context`, so a good length followed by a
      // bad protocol does not leave the context half filled. For example, 20 with a GUID sets the
      // next protocol and a header length of 20; 20 with nil sets the length alone and reports the
      // last layer.
      const auto length = static_cast<uint32_t>(CLuaUtils::ArgNumber(L, 1, "parselayer"));
      const IID next = CLuaUtils::ArgGUIDOpt(L, 2, "parselayer");
      header = static_cast<int>(length);
      if (!IsEqualIID(next, GUID_NULL)) {
        code = DC_NEXT_PROTOCOL;
        if (context) context->SetNextProtocol(next);
      } else {
        code = DC_LAST_LAYER;
      }
      if (context) context->SetHeaderLength(header);
    } catch (const std::exception&) {
      // Results the host cannot use end the parse at this layer, unlogged: a per-packet log would flood.
      code = static_cast<DISPOSITION_CODE_T>(6);
    }
  }
  if (disposition) *disposition = code;
  lua_settop(L, 0);
  return KOVA_S_OK;
}

// The array handed out is m_hosts' own storage and its records point into m_hostProtocols, so
// neither vector may change while the caller still reads them. With no hosts the caller gets a
// count of 0 and a null pointer.
long CLuaSurrogateProtHandler::GetPrefAPHosts(unsigned short* count, ACCPT_T** records) {
  if (!count || !records) return KOVA_E_POINTER;
  *count = static_cast<unsigned short>(m_hosts.size());
  *records = m_hosts.empty() ? nullptr : m_hosts.data();
  return KOVA_S_OK;
}

long CLuaSurrogateProtHandler::GetAPClientProtID(IID* protocol) {
  if (!protocol) return KOVA_E_POINTER;
  *protocol = m_protocol;
  return KOVA_S_OK;
}

// ---- Simple counter.

const SShellTexts CLuaSurrogateCounter::kTexts = {
    "IVeltorSimpleCounter",
    "Invoked a LUA Surrogate Host for [COUNTER] ",
    "Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorSimpleCounter ",
    "Capability IVeltorSimpleCounter  needs : ",
    " Found capability IVeltorSimpleCounter ",
};

// protocol_guid is required; a script that leaves out flow_counter is treated as not being a flow
// counter.
void CLuaSurrogateCounter::Probe(const CLuaTable& plugin) {
  CLuaTable counter = plugin.t_field("simplecounter");
  m_protocol = MiscUtils::ParseGUIDString(counter.s_field("protocol_guid"));
  m_flowCounter = counter.has("flow_counter") ? counter.b_val("flow_counter") : false;
  ReadIdentity(plugin, false);
}

void CLuaSurrogateCounter::Register(lua_State* L) { RegisterPacketClasses(L, m_site); }

long CLuaSurrogateCounter::Attached() {
  m_packet = ReferenceCallback(m_live, "simplecounter", "onpacket", m_fileName, m_scriptPath);
  if (m_packet < 0) return KOVA_E_FAIL;
  MakeShadowListener();
  return KOVA_S_OK;
}

long CLuaSurrogateCounter::GetAttachmentProtID(IID* protocol) {
  if (!protocol) return KOVA_E_POINTER;
  *protocol = m_protocol;
  return KOVA_S_OK;
}

long CLuaSurrogateCounter::IsFlowCounter(bool* flowCounter) {
  if (!flowCounter) return KOVA_E_POINTER;
  *flowCounter = m_flowCounter;
  return KOVA_S_OK;
}

// The 2 is the argument count and must match what the lambda pushes, in the order onpacket
// receives them. The layer is pushed against m_loans, as in GenerateParse, because it belongs to
// the host.
long CLuaSurrogateCounter::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  if (!m_live || m_packet < 0) return KOVA_E_FAIL;
  return CallLive(m_packet, 2, "lua_pcall : Error calling onpacket ", true, [&](lua_State* L) {
    DispatchEngine::Push(L, engine);
    DispatchProtData::Push(L, layer, *m_loans);
  });
}

// ---- Counter-group host.

const SShellTexts CLuaSurrogateCGHost::kTexts = {
    "IVeltorCounterGroupHost",
    "Invoked a LUA Surrogate Host for [CGHOST] ",
    "Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorCounterGroupHost ",
    "Capability IVeltorCounterGroupHost  needs : ",
    " Found capability IVeltorCounterGroupHost ",
};

// The countergroup table is opened and let go first, so a script of another kind is turned away
// before its identity is read. It is then opened again for the real reading, which takes control,
// meters and the optional keyinfo in turn.
void CLuaSurrogateCGHost::Probe(const CLuaTable& plugin) {
  { CLuaTable declaration = plugin.t_field("countergroup"); }
  ReadIdentity(plugin, false);
  CLuaTable group = plugin.t_field("countergroup");
  {
    CLuaTable control = group.t_field("control");
    m_group = MiscUtils::ParseGUIDString(control.s_field("guid"));
    m_groupName = control.s_field("name");
    m_groupDescription = control.s_field("description");
    // The script gives the bucket size in seconds: 60 is stored as 60000.
    m_bucketMS = static_cast<unsigned>(control.i_field("bucketsize")) * 1000u;
    // The resolver is optional, and GUID_NULL is what get_ResolverGUID reports when the script
    // names none.
    m_resolver =
        control.has("resolver_guid") ? MiscUtils::ParseGUIDString(control.s_field("resolver_guid")) : GUID_NULL;
  }
  {
    CLuaTable meters = group.t_field("meters");
    // Reset here, as m_labels is below, so that probing again replaces the earlier declaration
    // instead of adding to it.
    m_meterCount = 0;
    for (size_t i = 1; i <= meters.size(); ++i) {
      CLuaTable entry = meters.t_val(static_cast<int>(i));
      const size_t elements = entry.size();
      // An entry of any other length is skipped without a log line and takes no slot, so
      // m_meterCount can end up smaller than the number of entries, and a record's slot need not
      // match its position in the script.
      if (elements != 6 && elements != 7) continue;
      // Tested before the slot is used, so 32 usable entries fit and the 33rd throws.
      if (m_meterCount == kMaxMeters) {
        // The table has room for 32; a longer declaration is refused rather than cut.
        VELTLOG(ERROR) << "[" << m_fileName << "] Refusing counter group script, it declares more than " << kMaxMeters
                       << " meters : " << m_scriptPath;
        throw std::runtime_error("more than 32 meters");
      }
      // The seven-element form has an extra bottomn in fourth place, which moves the three texts
      // along by one. Six elements put the texts at 4, 5 and 6 with bottomn 0; seven put them at
      // 5, 6 and 7.
      const int shift = elements == 7 ? 1 : 0;
      VARDEFS_T& record = m_meters[m_meterCount];
      auto& texts = m_meterTexts[m_meterCount];
      record.index = static_cast<uint16_t>(entry.i_val<long>(1));
      record.type = static_cast<uint32_t>(entry.i_val<long>(2));
      record.topn = static_cast<uint16_t>(entry.i_val<long>(3));
      record.bottomn = shift ? static_cast<uint16_t>(entry.i_val<long>(4)) : 0;
      for (int t = 0; t < 3; ++t) texts[t] = entry.s_val(4 + shift + t);
      // The records borrow these pointers from m_meterTexts, so the strings must stay put and
      // unchanged for as long as the host may read the records. Taking the pointers before the
      // texts are assigned would leave them stale.
      record.name = texts[0].c_str();
      record.description = texts[1].c_str();
      record.units = texts[2].c_str();
      ++m_meterCount;
    }
  }
  m_labels.clear();
  if (group.has("keyinfo")) {
    CLuaTable info = group.t_field("keyinfo");
    for (size_t i = 1; i <= info.size(); ++i) {
      CLuaTable pair = info.t_val(static_cast<int>(i));
      // Each pair is key first, then label. Repeated keys are kept and passed on in script order.
      m_labels.emplace_back(pair.s_val(1), pair.s_val(2));
    }
    VELTLOG(INFO) << "[" << m_fileName << "]"
                  << "Loaded key info  items  = " << info.size();
  }
}

void CLuaSurrogateCGHost::Register(lua_State* L) {
  DispatchContainer::Register(L);
  DispatchT::RegisterWithContainer(L, m_site);
}

// This kind calls no function of the script, so there is no reference to take and no missing
// callback to fail on.
long CLuaSurrogateCGHost::Attached() {
  MakeShadowListener();
  return KOVA_S_OK;
}

long CLuaSurrogateCGHost::get_GUID(IID* guid) {
  if (!guid) return KOVA_E_POINTER;
  *guid = m_group;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_Name(char** name) {
  if (!name) return KOVA_E_POINTER;
  *name = CopyText(m_groupName);
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_Description(char** description) {
  if (!description) return KOVA_E_POINTER;
  *description = CopyText(m_groupDescription);
  return KOVA_S_OK;
}
// A fixed answer, as are the top-N count, both water marks and the traffic table name: Probe reads
// none of them from the script.
long CLuaSurrogateCGHost::get_EnableTopN(bool* enable) {
  if (!enable) return KOVA_E_POINTER;
  *enable = true;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_TopNCount(unsigned short* count) {
  if (!count) return KOVA_E_POINTER;
  *count = 10;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_BucketSizeMS(unsigned int* milliseconds) {
  if (!milliseconds) return KOVA_E_POINTER;
  *milliseconds = m_bucketMS;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_TrackHiWater(unsigned int* mark) {
  if (!mark) return KOVA_E_POINTER;
  *mark = 1000;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_TrackLoWater(unsigned int* mark) {
  if (!mark) return KOVA_E_POINTER;
  *mark = 200;
  return KOVA_S_OK;
}
// Hands out the whole fixed array, so the pointer is not null even with a count of 0; only the
// first `count` records are filled.
long CLuaSurrogateCGHost::GetVariableDefs(unsigned short* count, VARDEFS_T** records) {
  if (!count || !records) return KOVA_E_POINTER;
  *count = m_meterCount;
  *records = m_meters.data();
  return KOVA_S_OK;
}
// A label that the site refuses is logged and the rest still go in, so the result is KOVA_S_OK
// even if some failed. A null site is accepted and nothing is loaded.
long CLuaSurrogateCGHost::LoadInitialData(IVeltorContainer* site) {
  if (!site) return KOVA_S_OK;
  for (const auto& [key, label] : m_labels) {
    if (site->AddKeyLabel(m_group, key.c_str(), label.c_str(), "") != KOVA_S_OK) {
      VELTLOG(WARN) << "[" << m_fileName << "]"
                    << "Failed to create key/label map  " << key << " = " << label;
    }
  }
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_ResolverGUID(IID* resolver) {
  if (!resolver) return KOVA_E_POINTER;
  *resolver = m_resolver;
  return KOVA_S_OK;
}
long CLuaSurrogateCGHost::get_TrafTableName(char** name) {
  if (!name) return KOVA_E_POINTER;
  *name = CopyText("SUBNETS");
  return KOVA_S_OK;
}

// ---- Flow monitor.

const SShellTexts CLuaSurrogateFlowMonitor::kTexts = {
    "IVeltorFlowMonitor",
    "Invoked a LUA Surrogate Host for [FLOWMON] ",
    "Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorFlowMonitor  ",
    "Capability IVeltorFlowMonitor   needs : ",
    " Found capability IVeltorFlowMonitor  ",
};

// Checks only that the flowmonitor table is there. Whether it holds a usable onflowattribute comes
// out later, in Attached.
void CLuaSurrogateFlowMonitor::Probe(const CLuaTable& plugin) {
  { CLuaTable monitor = plugin.t_field("flowmonitor"); }
  ReadIdentity(plugin, true);
}

void CLuaSurrogateFlowMonitor::Register(lua_State* L) { RegisterPacketClasses(L, m_site); }

long CLuaSurrogateFlowMonitor::Attached() {
  m_attribute = ReferenceCallback(m_live, "flowmonitor", "onflowattribute", m_fileName, m_scriptPath);
  if (m_attribute < 0) return KOVA_E_FAIL;
  MakeShadowListener();
  return KOVA_S_OK;
}

// Null inputs are replaced before they reach Lua: lua_pushstring would turn a null attribute into
// nil, where the script expects a string, and a null value goes in with length 0 so that no bytes
// are claimed for it.
long CLuaSurrogateFlowMonitor::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowStartSeconds,
                                               const char* attribute, const unsigned char* value,
                                               unsigned int length) {
  if (!m_live || m_attribute < 0) return KOVA_E_FAIL;
  return CallLive(m_attribute, 5, "lua_pcall : Error calling onflowattribute ", true, [&](lua_State* L) {
    DispatchEngine::Push(L, engine);
    DispatchSessKey::Push(L, flowKey ? flowKey : "");
    lua_pushnumber(L, static_cast<lua_Number>(flowStartSeconds));
    lua_pushstring(L, attribute ? attribute : "");
    DispatchBuffer::Push(L, value, value ? length : 0);
  });
}

// ---- Message monitor.

const SShellTexts CLuaSurrogateMessageMonitor::kTexts = {
    "IVeltorMessageMonitor",
    "Invoked a LUA Surrogate Message Monitor  for [MMON] ",
    "Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorMessageMonitor  ",
    "Capability IVeltorMessageMonitor   needs : ",
    " Found capability IVeltorMessageMonitor  ",
};

void CLuaSurrogateMessageMonitor::Probe(const CLuaTable& plugin) {
  { CLuaTable monitor = plugin.t_field("messagemonitor"); }
  // The name too, as every other kind reads it: the manager installs no script without one.
  ReadIdentity(plugin, false);
}

void CLuaSurrogateMessageMonitor::Register(lua_State* L) { RegisterPacketClasses(L, m_site); }

// Either callback may be missing, but not both. The one that is absent keeps its reference of -1,
// which its host method takes as nothing to do.
long CLuaSurrogateMessageMonitor::Attached() {
  bool hasMetric = false, hasRecord = false;
  {
    // `has` tells only that a field is present; ReferenceCallback then requires it to be a
    // function, so `onflowmetric = 5` passes here and fails there. The inner block closes both
    // tables before ReferenceCallback opens its own.
    CLuaTable plugin(m_live, "VeltorPlugin");
    CLuaTable monitor = plugin.t_field("messagemonitor");
    hasMetric = monitor.has("onflowmetric");
    hasRecord = monitor.has("onnewflowrecord");
  }
  if (!hasMetric && !hasRecord) {
    VELTLOG(ERROR) << "MMON Lua has no functions defined (onnewflowrecord, onflowmetric)" << m_scriptPath;
    return KOVA_E_FAIL;
  }
  if (hasMetric &&
      (m_metric = ReferenceCallback(m_live, "messagemonitor", "onflowmetric", m_fileName, m_scriptPath)) < 0)
    return KOVA_E_FAIL;
  if (hasRecord &&
      (m_record = ReferenceCallback(m_live, "messagemonitor", "onnewflowrecord", m_fileName, m_scriptPath)) < 0)
    return KOVA_E_FAIL;
  MakeShadowListener();
  return KOVA_S_OK;
}

// Returns success without a callback, unlike Count, since a script may leave this one out. The 6
// covers the engine, the flow and the four numbers, whose order in the list is the order the
// script sees.
long CLuaSurrogateMessageMonitor::OnNewFlowRecord(IVeltorStatsEngine* engine, const char* flowKey,
                                                  unsigned int bytesAZ, unsigned int bytesZA, unsigned int packetsAZ,
                                                  unsigned int packetsZA) {
  if (!m_live || m_record < 0) return KOVA_S_OK;
  return CallLive(m_record, 6, "lua_pcall : Error calling onnewflowrecord ", false, [&](lua_State* L) {
    DispatchEngine::Push(L, engine);
    DispatchSessKey::Push(L, flowKey ? flowKey : "");
    for (unsigned int n : {bytesAZ, bytesZA, packetsAZ, packetsZA}) lua_pushnumber(L, static_cast<lua_Number>(n));
  });
}

// Depends on m_metric alone, so a script with only onnewflowrecord gets its records while these
// updates pass it by.
long CLuaSurrogateMessageMonitor::OnFlowUpdate(IVeltorStatsEngine* engine, const char* flowKey, int meter,
                                               long value) {
  if (!m_live || m_metric < 0) return KOVA_S_OK;
  return CallLive(m_metric, 4, "lua_pcall : Error calling onflowmetric ", false, [&](lua_State* L) {
    DispatchEngine::Push(L, engine);
    DispatchSessKey::Push(L, flowKey ? flowKey : "");
    lua_pushnumber(L, static_cast<lua_Number>(meter));
    lua_pushnumber(L, static_cast<lua_Number>(value));
  });
}
