#pragma once
// The site a back-end engine gives its own scripts: directories, paths, identifier, logging and home
// networks as the plug-in container answers them; everything that needs a plug-in context is refused
// with KOVA_E_NOTIMPL. Not reference counted: it lives and dies with the engine object that holds it.
// Nothing changes after Init; no lock.

#include <string>

#include "engine/metering/HomeNetworks.h"
#include "engine/pluginhost/VeltorContainer.h"
#include "sdk/VeltorEngine.h"

class CMinimalContainerImpl : public IVeltorContainer {
 public:
  CMinimalContainerImpl() = default;
  ~CMinimalContainerImpl() override = default;
  CMinimalContainerImpl(const CMinimalContainerImpl&) = delete;
  CMinimalContainerImpl& operator=(const CMinimalContainerImpl&) = delete;

  // Missing keys give empty texts; only an uncreatable persistent key directory throws.
  bool Init(const std::string& configFile);

  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID& iid, void** out) override;

  long Log(unsigned int level, const char* message) override;
  long AddTempAccessPoint(const IID&, int, const IID&) override { return KOVA_E_NOTIMPL; }
  long RemoveTempAccessPoint(const IID&, int) override { return KOVA_E_NOTIMPL; }
  long GetConfigDBPath(char** path) override;
  long GetPluginsConfDirectory(char** path) override;
  long GetPluginsDataDirectory(char** path) override;
  long Reserved1() override { return KOVA_S_OK; }
  long Reserved2() override { return KOVA_S_OK; }
  long AddKeyLabel(const IID&, const char*, const char*, const char*) override { return KOVA_E_NOTIMPL; }
  long GetPluginConfigFile(const IID&, const char*, char**) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIP(unsigned int address, bool* home) override;
  long GetHomeNetworks(int* count, int** addresses, int** masks) override;
  long GetContainerID(unsigned long* id) override;
  long GetLuaPath(char** path) override;
  long AddChannelListener(IVeltorChannelListener*, int*) override { return KOVA_E_NOTIMPL; }
  long RemoveChannelListener(int) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIPBytes(const unsigned char* address, bool* home) override;
  long GetRunStateDirectory(char** path) override;
  long SetKeyDatabase(const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long GetConfigValue(const char*, char**) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIPv6(const unsigned char* address, bool* home) override;

 private:
  ContainerPaths m_paths;
  CHomeNetworks m_homeNetworks;
};
