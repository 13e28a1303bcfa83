#pragma once
// The site every plug-in of one plug-in context shares: logging, directories, configuration values,
// policy files, key databases, home networks, channel listeners. One per plug-in context; used by the
// thread that owns the context's slab, without locks.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/sqlite3x.h"
#include "engine/metering/HomeNetworks.h"
#include "engine/pluginhost/AccessPoints.h"
#include "sdk/KovaObject.h"
#include "sdk/VeltorEngine.h"
#include "sdk/VeltorPlugin.h"

// Directories and paths of the probe configuration that both containers hand out.
struct ContainerPaths {
  std::string configDB;
  std::string pluginsLibDir;
  std::string pluginsConfDir;
  std::string pluginsDataDir;
  std::string runStateDir;
  std::string persistDir;
  std::string luaIncludePath;
  std::string luaSearchPath;
};

class CVeltorContainerImpl : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorContainer {
 public:
  BEGIN_KOVA_MAP(CVeltorContainerImpl)
  KOVA_INTERFACE_ENTRY(IVeltorContainer)
  END_KOVA_MAP()

  CVeltorContainerImpl() = default;
  ~CVeltorContainerImpl() override;

  // Reads the directories and home networks; a missing key or an uncreatable persistent key directory
  // throws.
  bool Init(const std::string& configFile);
  void SetContainerID(int id) { m_id = id; }
  // The directory GetRunStateDirectory answers, in place of the configuration's (its persistent key maps
  // stay where the configuration says).
  void SetRunStateDirectory(const std::string& dir) { m_paths.runStateDir = dir; }

  // The key database of one group at a time, around its LoadInitialData. A new one is made under a name of
  // its own without a journal file or syncs, and CloseKeyDB syncs it once and renames it into place: a start
  // makes it anew for every group, and one that does not reach the rename leaves no file, so the next
  // context makes it again. One that exists is opened in place.
  bool KeyDBExists(const IID& group) const;
  bool OpenKeyDB(const IID& group);
  bool BeginTransaction();
  void CommitTransaction();
  void AbortTransaction();
  bool CloseKeyDB();
  std::string KeyDBPath(const IID& group) const;

  void ForEachChannelListener(const std::function<void(IVeltorChannelListener*)>& fn) const;
  // Empties the listener list before the plug-in context ends its instances: a listener that is one of
  // `instances` (by IKovaUnknown identity) is dropped without a call, since it is about to be ended
  // whatever its count; any other is released.
  void DropChannelListeners(const std::unordered_set<IKovaUnknown*>& instances);

  // The temporary binding of a value on a host protocol; false before any was added. The packet parse does
  // not consult it.
  bool LookupTempAccessPoint(const IID& hostProtocol, uint32_t value, IID* clientProtocol) const;

  const ContainerPaths& Paths() const { return m_paths; }
  const std::string& ConfigFile() const { return m_configFile; }

  // IVeltorContainer
  long Log(unsigned int level, const char* message) override;
  long AddTempAccessPoint(const IID& hostProtocol, int value, const IID& clientProtocol) override;
  long RemoveTempAccessPoint(const IID& hostProtocol, int value) override;
  long GetConfigDBPath(char** path) override;
  long GetPluginsConfDirectory(char** path) override;
  long GetPluginsDataDirectory(char** path) override;
  long Reserved1() override { return KOVA_S_OK; }
  long Reserved2() override { return KOVA_S_OK; }
  long AddKeyLabel(const IID& group, const char* key, const char* label, const char* description) override;
  long GetPluginConfigFile(const IID& clsid, const char* templateName, char** path) override;
  long IsHomeNetworkIP(unsigned int address, bool* home) override;
  long GetHomeNetworks(int* count, int** addresses, int** masks) override;
  long GetContainerID(unsigned long* id) override;
  long GetLuaPath(char** path) override;
  long AddChannelListener(IVeltorChannelListener* listener, int* index) override;
  long RemoveChannelListener(int index) override;
  long IsHomeNetworkIPBytes(const unsigned char* address, bool* home) override;
  long GetRunStateDirectory(char** path) override;
  long SetKeyDatabase(const IID& group, const char* path) override;
  long GetConfigValue(const char* path, char** value) override;
  long IsHomeNetworkIPv6(const unsigned char* address, bool* home) override;

 private:
  bool EnsureKeyTable();
  void PlaceKeyDB();

  std::unique_ptr<CTempAccessPointMap> m_tempAccessPoints;  // made by the first AddTempAccessPoint

  bool m_keyDBOpen = false;
  std::string m_keyDBMaking;  // the key database being made, and its place once made
  std::string m_keyDBPlace;
  sqlite3x::sqlite3_connection m_keyDB;
  std::unique_ptr<sqlite3x::sqlite3_transaction> m_keyTransaction;
  std::unique_ptr<sqlite3x::sqlite3_command> m_keyInsert;
  ContainerPaths m_paths;
  std::string m_configFile;
  CHomeNetworks m_homeNetworks;
  std::vector<IVeltorChannelListener*> m_listeners;
  int m_id = -1;
};

namespace veltor::sdk {

// Reads the container directories of a probe configuration: `rooted` reads "/ZYDASurgeConfig/App/..."
// without defaults (a missing key throws), otherwise "ZYDASurgeConfig/App/..." with empty defaults. Creates
// the persistent key directory, throwing when it cannot.
ContainerPaths ReadContainerPaths(const std::string& configFile, bool rooted);
// A fresh new[] copy for a char** out-parameter.
long CopyOut(const std::string& text, char** out);
// The identifier of a container that has none of its own: MurmurHash2 of the object's address bytes.
unsigned long AddressContainerID(const void* object);
// Shared answers of both containers.
long ContainerLog(unsigned int level, const char* message);
long HomeNetworkList(const CHomeNetworks& networks, int* count, int** addresses, int** masks);
long HomeIPv4(const CHomeNetworks& networks, unsigned int address, bool* home);
long HomeIPv4Bytes(const CHomeNetworks& networks, const unsigned char* address, bool* home);
long HomeIPv6(const CHomeNetworks& networks, const unsigned char* address, bool* home);

}  // namespace veltor::sdk
