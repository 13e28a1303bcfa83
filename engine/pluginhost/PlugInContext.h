#pragma once
// The plug-in context of one slab (or of the configuration priming): its own instances of every enabled
// plug-in, the site they share, their role lists, and the registration of their groups and protocols in
// the configuration database. Built on one thread, then used by the worker that owns the slab; no locks.
// The context ends its instances outright at destruction, whatever their reference counts.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/pluginhost/ProtocolTables.h"
#include "sdk/KovaIID.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

class CXPlugInManager;
class CVeltorContainerImpl;
template <class T>
class CKovaObject;

namespace sqlite3x {
class sqlite3_connection;
}

class CXPlugInContext {
 public:
  // Runs Init with the manager's configuration database; its result is not passed on.
  CXPlugInContext(CXPlugInManager* manager, int contextId);
  virtual ~CXPlugInContext();
  CXPlugInContext(const CXPlugInContext&) = delete;
  CXPlugInContext& operator=(const CXPlugInContext&) = delete;

  bool Init(CXPlugInManager* manager, const char* configDB);

  // Every channel listener of the context, then every listener registered with its container, hears the
  // message; the addressee is not used and the data stays the caller's.
  void BroadcastToChannel(const IID& addressee, const IID& channel, uint64_t length, void* data);
  // The protocol a datagram of this data-link type (libpcap numbering) starts with; GUID_NULL, with an
  // ERROR line, for a type the engine does not parse.
  const IID& GetBaseProtocol(int dataLinkType) const;
  void SetDataLinkProtocol(int dataLinkType);
  bool DetachSites(const std::vector<IVeltorPlugin*>& plugins);
  // Offers the layer to the free access-point clients of its protocol.
  bool SetupFreeAP(IVeltorProtData* layer);

  // Registration steps, each over the plug-in list in order.
  bool InitCounterGroupHosts(const std::vector<IVeltorPlugin*>& plugins);
  bool InitSessionGroupHosts(const std::vector<IVeltorPlugin*>& plugins);
  // Registers new protocols, then gives every handled protocol a slot and its handler (the later handler of
  // a protocol in plug-in order holds the slot).
  bool InitProtocolHandlers(const std::vector<IVeltorPlugin*>& plugins);
  // Access-point hosts, then clients, in plug-in order; seeds VELTOR_ACCESS_POINTS and applies its rows.
  // False when the table cannot be loaded.
  bool BuildAccessPoints(const std::vector<IVeltorPlugin*>& plugins);
  // Attaches every meter of the context's mode (flow meters or the others) to its protocol's slot; a meter
  // of a protocol without a handler is left out with a warning.
  bool InitSimpleCounters(const std::vector<IVeltorPlugin*>& plugins);
  bool InitAlertGroups_LUA();
  bool InitResourceGroups_LUA();
  bool InitFlowTrackers_LUA();
  bool AttachSites(std::vector<IVeltorPlugin*>& plugins);

  using CounterGroupFn = std::function<void(const IID&, const std::string&, IVeltorCounterGroupHost*)>;
  using CounterVarFn = std::function<void(const std::string&, int, int, IVeltorCounterGroupHost*)>;
  void each_CounterGroupHost(const CounterGroupFn& fn);
  void each_new_CounterGroupHost(const CounterGroupFn& fn);
  void each_new_CounterVarRefresh(const CounterVarFn& fn);
  bool InsertCounterGroup(sqlite3x::sqlite3_connection& db, IVeltorCounterGroupHost* host);
  void LoadGroupInitialData(IVeltorCounterGroupHost* host);
  void RefreshCounterVars(const std::string& guid, int stored, int declared, IVeltorCounterGroupHost* host);
  std::vector<std::string> GetDerivedCounterGroups(const std::string& configDB, const std::string& guid);
  bool InsertSessionGroup(sqlite3x::sqlite3_connection& db, IVeltorSessionGroupHost* host);
  bool InsertProtocol(sqlite3x::sqlite3_connection& db, IVeltorProtHandler* handler);

  int ContextId() const { return m_contextId; }
  bool FlowCounterMode() const { return m_flowCounterMode; }
  const IID& BaseProtocol() const { return *m_baseProtocol; }
  CVeltorContainerImpl* Container() const;
  IVeltorContainer* Site() const;

  // Read by the pipeline's stages.
  std::vector<IVeltorPlugin*> m_plugins;
  std::vector<IVeltorFlowMonitor*> m_flowMonitors;
  std::vector<IVeltorMessageMonitor*> m_messageMonitors;
  std::vector<IVeltorChannelListener*> m_channelListeners;
  // The layer walk's and the meter run's tables (CXDatagram::Parse and Count).
  CProtocolTables m_protocolTables;

 private:
  template <class Role>
  void CollectRole(const IID& iid, std::vector<Role*>& list);
  void BuildProtocolSlots(const std::vector<IVeltorPlugin*>& plugins);
  void EndInstances();
  void Teardown();
  // The registration steps' connection to the configuration database, opened at the first step that asks
  // and closed when Init ends: one schema parse per context rather than one per step. Init runs on one
  // thread. Each step sets its own busy time-out and leaves it outside any transaction; one whose
  // transaction could not be rolled back leaves it to a fresh connection, as a closed one did.
  sqlite3x::sqlite3_connection& ConfigConnection();

  std::unique_ptr<sqlite3x::sqlite3_connection> m_configConnection;
  std::string m_configDB;
  bool m_flowCounterMode = false;
  CKovaObject<CVeltorContainerImpl>* m_container = nullptr;
  const IID* m_baseProtocol;
  int m_contextId;
};
