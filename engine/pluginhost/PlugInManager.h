#pragma once
// Finds and loads the probe's plug-ins (the ".so" libraries of the plug-in directory and the Lua plug-in
// scripts), writes the plug-in registry VELTOR_PLUGINS and hands each plug-in context a fresh set of
// instances. Each manager is used by the one thread that sets up its pipeline, but the libraries' packages
// and factories are the process's: loading, probing, script install and the releases hold one process-wide
// lock, so managers may be built and destroyed on any number of threads at once.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sdk/KovaIID.h"
#include "sdk/VeltorModule.h"
#include "sdk/VeltorPlugin.h"

struct PluginLibrary {
  std::string path;
  void* handle = nullptr;
  bool failed = false;
  std::string error;
};

struct PluginComponent {
  IID clsid{};
  IKovaClassFactory* factory = nullptr;  // one reference: the library package's factory or the Lua surrogate
  std::string shortName, name, vendor;
  unsigned int major = 0, minor = 0;
  std::string libraryName;
  std::string scriptPath;  // empty for a compiled plug-in
  bool enabled = true;
};

class CXPlugInManager {
 public:
  // Reads the configuration and loads everything; a missing configuration key throws the reader's error.
  // A capture profile index of 0 or more may switch NETFLOW_TAP mode on from that profile.
  CXPlugInManager(const std::string& configFile, int captureProfile);
  virtual ~CXPlugInManager();
  CXPlugInManager(const CXPlugInManager&) = delete;
  CXPlugInManager& operator=(const CXPlugInManager&) = delete;

  // True when the registry was written or found unchanged.
  bool Initialize(const std::string& configFile);
  // Takes the process-wide lock; Initialize holds it already and installs through InstallLuaDirectory.
  bool InstallLuaPlugins(const std::string& directory);
  // Empties `out` and fills it with one new instance of every enabled component, each with one reference
  // the caller owns. True when the list is not empty.
  bool GetPluginMasterList(std::vector<IVeltorPlugin*>& out);
  void SetFlowSniffMode(int captureProfile);

  const std::string& ConfigDBPath() const { return m_configDB; }
  const std::string& ConfigFile() const { return m_configFile; }
  const std::string& LuaSearchPath() const { return m_luaSearchPath; }
  bool NetflowTap() const { return m_netflowTap; }
  const std::vector<PluginComponent*>& Components() const { return m_components; }
  // The run-state directory the sites of the plug-in contexts made afterwards report to their plug-ins
  // (what they write there, as a template dump); empty, as at first: the configuration's. A tool that only
  // reads a context gives its own, so that nothing of its plug-ins lands in the context's trees.
  void SetSiteRunStateDirectory(const std::string& dir) { m_siteRunStateDir = dir; }
  const std::string& SiteRunStateDirectory() const { return m_siteRunStateDir; }

 private:
  void ReadConfig();
  bool LoadLibraries();
  bool OpenLibrary(PluginLibrary& library);
  bool ProbePackages();
  void RegisterPackage(IVeltorComponentPackage* package, const std::string& libraryPath);
  bool InstallLuaDirectory(const std::string& directory);
  void InstallLuaScript(const std::string& path);
  bool IsPluginEnabled(const IID& clsid);
  bool SaveRegistry();

  std::vector<PluginLibrary*> m_libraries;
  std::vector<PluginComponent*> m_components;
  // The registry's Enabled column by GUID (the first row of a GUID), read at the first component.
  std::map<std::string, bool> m_registryEnabled;
  bool m_registryRead = false;
  std::string m_configDB;
  std::string m_pluginsLibDir;
  std::string m_pluginsConfDir;
  std::string m_dbRoot;
  bool m_netflowTap = false;
  std::string m_luaSearchPath;
  std::string m_configFile;
  std::string m_siteRunStateDir;
  uid_t m_codeOwner = 0;
};
