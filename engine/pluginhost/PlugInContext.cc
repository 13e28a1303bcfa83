#include "engine/pluginhost/PlugInContext.h"

#include <unordered_set>

#include "common/KeyTexts.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/pluginhost/KovaPtr.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "sdk/VeltorIds.h"

CXPlugInContext::CXPlugInContext(CXPlugInManager* manager, int contextId)
    : m_baseProtocol(&UPID_ETHERNET2), m_contextId(contextId) {
  // A database error of a registration leaves the construction; what was built so far ends first.
  try {
    Init(manager, nullptr);
  } catch (...) {
    Teardown();
    throw;
  }
}

CVeltorContainerImpl* CXPlugInContext::Container() const { return m_container; }
IVeltorContainer* CXPlugInContext::Site() const { return m_container; }

sqlite3x::sqlite3_connection& CXPlugInContext::ConfigConnection() {
  if (m_configConnection && sqlite3_get_autocommit(m_configConnection->db()) == 0) m_configConnection.reset();
  if (!m_configConnection) m_configConnection = std::make_unique<sqlite3x::sqlite3_connection>(m_configDB);
  return *m_configConnection;
}

bool CXPlugInContext::Init(CXPlugInManager* manager, const char* configDB) {
  struct CloseConfig {
    std::unique_ptr<sqlite3x::sqlite3_connection>& connection;
    ~CloseConfig() { connection.reset(); }
  } closeConfig{m_configConnection};
  m_configDB = configDB ? configDB : manager->ConfigDBPath();
  m_flowCounterMode = manager->NetflowTap();

  CKovaObject<CVeltorContainerImpl>* container = nullptr;
  CKovaObject<CVeltorContainerImpl>::CreateInstance(&container);
  if (!container) throw std::bad_alloc();
  container->AddRef();
  m_container = container;
  m_container->Init(manager->ConfigFile());
  m_container->SetContainerID(m_contextId);
  if (!manager->SiteRunStateDirectory().empty()) m_container->SetRunStateDirectory(manager->SiteRunStateDirectory());

  if (!manager->GetPluginMasterList(m_plugins)) {
    VELTLOG(FATAL) << "[PLUGMAN] Unable to retreive plugin master list from plugin manager, quitting!";
    return false;
  }
  InitCounterGroupHosts(m_plugins);
  InitSessionGroupHosts(m_plugins);
  AttachSites(m_plugins);
  InitProtocolHandlers(m_plugins);
  if (!BuildAccessPoints(m_plugins)) {
    VELTLOG(FATAL) << "[PLUGMAN] Unable to build access point table, quitting !";
    return false;
  }
  InitSimpleCounters(m_plugins);
  CollectRole(IID_IVeltorFlowMonitor, m_flowMonitors);
  CollectRole(IID_IVeltorMessageMonitor, m_messageMonitors);
  CollectRole(IID_IVeltorChannelListener, m_channelListeners);
  InitAlertGroups_LUA();
  InitResourceGroups_LUA();
  return InitFlowTrackers_LUA();
}

bool CXPlugInContext::AttachSites(std::vector<IVeltorPlugin*>& plugins) {
  for (auto it = plugins.begin(); it != plugins.end();) {
    if ((*it)->AttachSite(m_container) == KOVA_E_FAIL) {
      // The refused instance is never called again; its reference goes back so it ends now.
      (*it)->Release();
      it = plugins.erase(it);
      VELTLOG(ERROR) << "[PLUGMAN] Unable to AttachSite to plugin, disabling the plugin!";
    } else {
      ++it;
    }
  }
  return true;
}

namespace {
// The interface `iid` of a plug-in, with the reference the query added; null when it does not answer.
template <class Role>
Role* Query(IVeltorPlugin* plugin, const IID& iid) {
  void* role = nullptr;
  return plugin->QueryInterface(iid, &role) == KOVA_S_OK ? static_cast<Role*>(role) : nullptr;
}
}  // namespace

// The references these queries add are not given back: the context ends the instances outright.
template <class Role>
void CXPlugInContext::CollectRole(const IID& iid, std::vector<Role*>& list) {
  for (IVeltorPlugin* plugin : m_plugins)
    if (Role* role = Query<Role>(plugin, iid)) list.push_back(role);
}

// The references of stored handlers are not given back: the context ends the instances outright.
void CXPlugInContext::BuildProtocolSlots(const std::vector<IVeltorPlugin*>& plugins) {
  std::vector<std::pair<IID, IVeltorProtHandler*>> handlers;
  for (IVeltorPlugin* plugin : plugins) {
    IVeltorProtHandler* handler = Query<IVeltorProtHandler>(plugin, IID_IVeltorProtHandler);
    if (!handler) continue;
    IID protocol{};
    char* name = nullptr;
    handler->GetProtID(&protocol, &name);
    delete[] name;
    handlers.emplace_back(protocol, handler);
  }
  std::vector<IID> protocols;
  for (const auto& h : handlers) protocols.push_back(h.first);
  m_protocolTables.slots.Rebuild(protocols);
  for (const auto& [protocol, handler] : handlers) {
    const int slot = m_protocolTables.slots.Lookup(protocol);
    if (slot >= 0) m_protocolTables.handlers[slot] = handler;
  }
}

bool CXPlugInContext::BuildAccessPoints(const std::vector<IVeltorPlugin*>& plugins) {
  CXAccessPointManager& table = m_protocolTables.accessPoints;
  for (IVeltorPlugin* plugin : plugins) {
    if (auto* host = Query<IVeltorAccessPointHost>(plugin, IID_IVeltorAccessPointHost)) {
      table.AddHost(host);
      host->Release();
    }
  }
  for (IVeltorPlugin* plugin : plugins) {
    if (auto* client = Query<IVeltorAccessPointClient>(plugin, IID_IVeltorAccessPointClient)) {
      table.AddClient(client);
      client->Release();
    }
  }
  table.SaveToDB(ConfigConnection());
  return table.LoadFromDB(ConfigConnection());
}

bool CXPlugInContext::InitSimpleCounters(const std::vector<IVeltorPlugin*>& plugins) {
  for (IVeltorPlugin* plugin : plugins) {
    IVeltorSimpleCounter* meter = Query<IVeltorSimpleCounter>(plugin, IID_IVeltorSimpleCounter);
    if (!meter) continue;
    bool flowCounter = false;
    meter->IsFlowCounter(&flowCounter);
    if (flowCounter != m_flowCounterMode) {  // a meter of the other mode is passed over silently
      meter->Release();
      continue;
    }
    IID protocol{};
    meter->GetAttachmentProtID(&protocol);
    const int slot = m_protocolTables.slots.Lookup(protocol);
    if (slot < 0) {
      VELTLOG(WARN) << "[PLUGMAN] Counter attached to disabled or missing protid, ignoring  " << GUIDToString(protocol);
      meter->Release();
      continue;
    }
    m_protocolTables.meters[slot].push_back(meter);
  }
  return true;
}

bool CXPlugInContext::SetupFreeAP(IVeltorProtData* layer) { return m_protocolTables.accessPoints.SetupFreeAP(layer); }

bool CXPlugInContext::DetachSites(const std::vector<IVeltorPlugin*>& plugins) {
  for (IVeltorPlugin* plugin : plugins) plugin->DetachSite();
  return true;
}

void CXPlugInContext::BroadcastToChannel(const IID&, const IID& channel, uint64_t length, void* data) {
  auto length32 = static_cast<unsigned int>(length);
  for (IVeltorChannelListener* listener : m_channelListeners) listener->OnChannelMessage(channel, length32, data);
  if (m_container) {
    m_container->ForEachChannelListener(
        [&](IVeltorChannelListener* listener) { listener->OnChannelMessage(channel, length32, data); });
  }
}

namespace {
const IID* BaseProtocolOf(int dataLinkType) {
  switch (dataLinkType) {
    case 0:
    case 12:
    case 101:
      return &UPID_IP;
    case 1:
      return &UPID_ETHERNET2;
    case 113:
      return &UPID_LINUX_SLL;
    default:
      VELTLOG(ERROR) << "[PLUGMAN] Unsupported data link protocol " << dataLinkType;
      return nullptr;
  }
}
}  // namespace

const IID& CXPlugInContext::GetBaseProtocol(int dataLinkType) const {
  const IID* protocol = BaseProtocolOf(dataLinkType);
  return protocol ? *protocol : GUID_NULL;
}

void CXPlugInContext::SetDataLinkProtocol(int dataLinkType) {
  if (const IID* protocol = BaseProtocolOf(dataLinkType)) m_baseProtocol = protocol;
}

// Ends every instance whatever its count. The container's listener list may hold references to these
// same instances: those are dropped without a call while the instances still live, so that the
// container never releases a freed object when it ends after them.
void CXPlugInContext::EndInstances() {
  std::unordered_set<IKovaUnknown*> identities;
  for (IVeltorPlugin* plugin : m_plugins) {
    IKovaUnknown* identity = nullptr;
    if (plugin->QueryInterface(IID_IKovaUnknown, reinterpret_cast<void**>(&identity)) == KOVA_S_OK) {
      identities.insert(identity);
      identity->Release();
    }
  }
  if (m_container) m_container->DropChannelListeners(identities);
  for (IVeltorPlugin*& plugin : m_plugins) {
    if (plugin) delete std::exchange(plugin, nullptr);
  }
}

CXPlugInContext::~CXPlugInContext() { Teardown(); }

void CXPlugInContext::Teardown() {
  DetachSites(m_plugins);
  EndInstances();
  if (m_container) delete std::exchange(m_container, nullptr);
}
