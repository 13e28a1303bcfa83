#pragma once
// The script-backed components the plug-in manager offers each Lua plug-in file to (CreateLuaSurrogates):
// the plain plug-in ("id" only), the protocol handler ("protocol_handler"), the simple counter
// ("simplecounter"), the counter-group host ("countergroup"), the flow monitor ("flowmonitor") and the
// message monitor ("messagemonitor"). Each is used only as CKovaObject<T>; the channel listener is in
// LuaChannelListener.h.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lua/LuaComponentShell.h"

class CLuaSurrogatePlugin;
class CLuaSurrogateProtHandler;
class CLuaSurrogateCounter;
class CLuaSurrogateCGHost;

class CLuaSurrogatePlugin : public veltor::lua::CLuaComponentShell<CLuaSurrogatePlugin> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogatePlugin)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  static const SShellTexts kTexts;

  void Probe(const CLuaTable& plugin) { ReadIdentity(plugin, true); }
  void Register(lua_State* L);
  long Attached() { return KOVA_S_OK; }
};

class CLuaSurrogateProtHandler
    : public veltor::lua::CLuaComponentShell<CLuaSurrogateProtHandler, IVeltorProtHandler, IVeltorAccessPointClient> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateProtHandler)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorProtHandler)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  KOVA_INTERFACE_ENTRY(IVeltorAccessPointClient)
  END_KOVA_MAP()
  static const SShellTexts kTexts;

  long GetProtID(IID* protocol, char** name) override;
  // Runs parselayer(layer) -> header length, next protocol or nil: disposition 2 (next protocol), 3 (last
  // layer) or 6 (results not understood: the layer is not added). KOVA_E_FAIL when the script raises.
  long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition, IVeltorParseContext* context) override;
  // The surrogate's own array, one entry per host port; valid while the object lives.
  long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) override;
  long GetAPClientProtID(IID* protocol) override;
  long SetupFreeAP(IVeltorProtData*, bool*) override { return KOVA_E_NOTIMPL; }

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  long Attached();

 private:
  IID m_protocol = GUID_NULL;
  std::string m_protocolName;
  int m_parse = -1;
  std::vector<ACCPT_T> m_hosts;
  std::vector<std::unique_ptr<IID>> m_hostProtocols;
};

class CLuaSurrogateCounter : public veltor::lua::CLuaComponentShell<CLuaSurrogateCounter, IVeltorSimpleCounter> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateCounter)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorSimpleCounter)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  static const SShellTexts kTexts;

  long GetAttachmentProtID(IID* protocol) override;
  // onpacket(engine, layer); KOVA_E_FAIL, logged, when the script raises.
  long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) override;
  long IsFlowCounter(bool* flowCounter) override;

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  long Attached();

 private:
  IID m_protocol = GUID_NULL;
  bool m_flowCounter = false;
  int m_packet = -1;
};

class CLuaSurrogateCGHost : public veltor::lua::CLuaComponentShell<CLuaSurrogateCGHost, IVeltorCounterGroupHost> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateCGHost)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorCounterGroupHost)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  static const SShellTexts kTexts;
  static constexpr size_t kMaxMeters = 32;

  long get_GUID(IID* guid) override;
  long get_Name(char** name) override;
  long get_Description(char** description) override;
  long get_EnableTopN(bool* enable) override;
  long get_TopNCount(unsigned short* count) override;
  long get_BucketSizeMS(unsigned int* milliseconds) override;
  long get_TrackHiWater(unsigned int* mark) override;
  long get_TrackLoWater(unsigned int* mark) override;
  long GetVariableDefs(unsigned short* count, VARDEFS_T** records) override;
  // The script's keyinfo labels into `site`'s key database (not the attached site's).
  long LoadInitialData(IVeltorContainer* site) override;
  long get_ResolverGUID(IID* resolver) override;
  long get_TrafTableName(char** name) override;

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  long Attached();

 private:
  IID m_group = GUID_NULL, m_resolver = GUID_NULL;
  std::string m_groupName, m_groupDescription;
  unsigned m_bucketMS = 0;
  unsigned short m_meterCount = 0;
  std::array<VARDEFS_T, kMaxMeters> m_meters{};
  std::array<std::array<std::string, 3>, kMaxMeters> m_meterTexts;
  std::vector<std::pair<std::string, std::string>> m_labels;
};

// Every attribute the flow stages extract reaches onflowattribute(engine, flow, start seconds, name, value);
// the monitor declares no protocol, attribute or counter type of its own.
class CLuaSurrogateFlowMonitor
    : public veltor::lua::CLuaComponentShell<CLuaSurrogateFlowMonitor, IVeltorFlowMonitor> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateFlowMonitor)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorFlowMonitor)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  static const SShellTexts kTexts;

  long GetFlowProtocol(IID*) override { return KOVA_E_NOTIMPL; }
  long GetFlowProtocolAttribute(char**) override { return KOVA_E_NOTIMPL; }
  long GetFlowCounterType(int*) override { return KOVA_E_NOTIMPL; }
  // KOVA_E_FAIL, logged, when the script raises.
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowStartSeconds, const char* attribute,
                       const unsigned char* value, unsigned int length) override;

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  // KOVA_E_FAIL, with an ERROR line, when onflowattribute is missing or not a function.
  long Attached();

 private:
  int m_attribute = -1;
};

// Finished flow records reach onnewflowrecord(engine, flow, bytes A-Z, bytes Z-A, packets A-Z, packets Z-A)
// and flow meter updates onflowmetric(engine, flow, meter, value); the other records are not the script's.
class CLuaSurrogateMessageMonitor
    : public veltor::lua::CLuaComponentShell<CLuaSurrogateMessageMonitor, IVeltorMessageMonitor> {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateMessageMonitor)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorMessageMonitor)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()
  static const SShellTexts kTexts;

  long OnNewFlow(IVeltorStatsEngine*, const char*) override { return KOVA_E_NOTIMPL; }
  long OnResourceUpdate(IVeltorStatsEngine*, const IID*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long OnFlowAttribute(IVeltorStatsEngine*, const char*, const char*, const unsigned char*, unsigned int) override {
    return KOVA_E_NOTIMPL;
  }
  // KOVA_S_OK when the script has no such callback; KOVA_E_FAIL, logged, when it raises.
  long OnNewFlowRecord(IVeltorStatsEngine* engine, const char* flowKey, unsigned int bytesAZ, unsigned int bytesZA,
                       unsigned int packetsAZ, unsigned int packetsZA) override;
  long OnFlowUpdate(IVeltorStatsEngine* engine, const char* flowKey, int meter, long value) override;

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  // KOVA_E_FAIL, with an ERROR line, when neither callback is defined or one is not a function.
  long Attached();

 private:
  int m_metric = -1;
  int m_record = -1;
};
