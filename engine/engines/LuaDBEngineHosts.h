#pragma once
// The host of a back-end engine's Lua scripts ("dbengine" scripts and their kin): each Reload loads the new
// scripts of a directory, reloads changed ones and uninstalls those whose file is gone. The script
// surrogates come with the Lua plug-in shells; until then a reload finds nothing to install and says so
// once per engine.

#include <string>

class CTrafficStatsEngine;

class CLuaDBEngineHosts {
 public:
  explicit CLuaDBEngineHosts(CTrafficStatsEngine* owner) : m_owner(owner) {}
  virtual ~CLuaDBEngineHosts() = default;
  CLuaDBEngineHosts(const CLuaDBEngineHosts&) = delete;
  CLuaDBEngineHosts& operator=(const CLuaDBEngineHosts&) = delete;

  // Runs on the owner's meter-pipe thread.
  virtual void Reload(const std::string& directory);

 protected:
  CTrafficStatsEngine* m_owner;

 private:
  bool m_noticeLogged = false;
};
