#include "engine/pluginhost/MinimalContainer.h"

using namespace veltor::sdk;

bool CMinimalContainerImpl::Init(const std::string& configFile) {
  m_paths = ReadContainerPaths(configFile, false);
  m_homeNetworks.Load(m_paths.configDB);
  return true;
}

// Any identifier gives the object itself: the back end's scripts ask only for the container.
long CMinimalContainerImpl::QueryInterface(const IID&, void** out) {
  if (!out) return KOVA_E_POINTER;
  *out = static_cast<IVeltorContainer*>(this);
  return KOVA_S_OK;
}

long CMinimalContainerImpl::Log(unsigned int level, const char* message) { return ContainerLog(level, message); }
long CMinimalContainerImpl::GetConfigDBPath(char** path) { return CopyOut(m_paths.configDB, path); }
long CMinimalContainerImpl::GetPluginsConfDirectory(char** path) { return CopyOut(m_paths.pluginsConfDir, path); }
long CMinimalContainerImpl::GetPluginsDataDirectory(char** path) { return CopyOut(m_paths.pluginsDataDir, path); }
long CMinimalContainerImpl::GetLuaPath(char** path) { return CopyOut(m_paths.luaIncludePath, path); }
long CMinimalContainerImpl::GetRunStateDirectory(char** path) { return CopyOut(m_paths.runStateDir, path); }

long CMinimalContainerImpl::IsHomeNetworkIP(unsigned int address, bool* home) {
  return HomeIPv4(m_homeNetworks, address, home);
}
long CMinimalContainerImpl::IsHomeNetworkIPBytes(const unsigned char* address, bool* home) {
  return HomeIPv4Bytes(m_homeNetworks, address, home);
}
long CMinimalContainerImpl::IsHomeNetworkIPv6(const unsigned char* address, bool* home) {
  return HomeIPv6(m_homeNetworks, address, home);
}
long CMinimalContainerImpl::GetHomeNetworks(int* count, int** addresses, int** masks) {
  return HomeNetworkList(m_homeNetworks, count, addresses, masks);
}
long CMinimalContainerImpl::GetContainerID(unsigned long* id) {
  if (!id) return KOVA_E_POINTER;
  *id = AddressContainerID(this);
  return KOVA_S_OK;
}
