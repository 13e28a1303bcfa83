#pragma once
// The host of a back-end engine's monitor scripts: each Reload scans one Lua directory (down to two levels
// of subdirectories), loads scripts it has not seen, reloads those whose modification time moved forward and
// uninstalls those whose file is gone. A file serves the first monitor kind it declares, in the order
// cg_monitor, sg_monitor, engine_monitor, alert_monitor, resource_monitor, flowtracker, fts_monitor; a
// cg_monitor or alert_monitor is installed once per group it names (by GUID, name substring or regular
// expression), each with its own Lua state. The traffic database owns what is
// installed. Runs on the owner's meter-pipe thread only.

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "sdk/KovaBase.h"

class CTrafficStatsEngine;
class CXTrafDB;
class CLuaTable;

class CLuaDBEngineHosts {
 public:
  struct ScriptEntry {
    std::string directory;
    bool seen = false;
    std::string path;
    int32_t mtime = 0;
  };
  struct GroupMatch {
    IID guid{};
    std::string name;
  };
  struct ProbeResult {
    bool declared = false;
    std::vector<GroupMatch> groups;
  };
  // A group by GUID (false when unknown), and the walk of every group of the kind.
  struct GroupSource {
    std::function<bool(const IID&, std::string&)> find;
    std::function<void(const std::function<void(const IID&, const std::string&)>&)> list;
    const char* guidKey;
    const char* matchKey;
    const char* regexKey;
    const char* regexError;
  };

  // `db` is the owner's traffic database unless another is given.
  explicit CLuaDBEngineHosts(CTrafficStatsEngine* owner, CXTrafDB* db = nullptr);
  virtual ~CLuaDBEngineHosts() = default;
  CLuaDBEngineHosts(const CLuaDBEngineHosts&) = delete;
  CLuaDBEngineHosts& operator=(const CLuaDBEngineHosts&) = delete;

  // False when the directory could not be listed (or is missing, said once); its scripts then stay
  // installed.
  virtual bool Reload(const std::string& directory);

  const std::list<ScriptEntry>& Entries() const { return m_entries; }
  // The groups a script's kind sub-table names; throws std::domain_error for a bad expression.
  static std::vector<GroupMatch> MatchGroups(const CLuaTable& kind, const GroupSource& source);

 protected:
  CTrafficStatsEngine* m_owner;

 private:
  void ScanFile(const std::string& directory, const std::string& path);
  bool LoadScript(const std::string& path);
  bool LoadCGMonitor(const std::string& path);
  bool LoadSGMonitor(const std::string& path);
  bool LoadEngineMonitor(const std::string& path);
  bool LoadAlertMonitor(const std::string& path);
  bool LoadResourceMonitor(const std::string& path);
  bool LoadFlowTracker(const std::string& path);
  bool LoadFTSMonitor(const std::string& path);
  // One surrogate per group the script's probe matched, each handed to `install`.
  template <class Monitor, class Install>
  bool LoadGroupWatcher(const std::string& path, const char* kind, const char* groups, const GroupSource& source,
                        Install install);
  // One surrogate, handed to `install` when the script declares the kind.
  template <class Monitor, class Install>
  bool LoadSingle(const std::string& path, Install install);
  ProbeResult ProbeScript(const std::string& path, const char* kind, const GroupSource& source);
  GroupSource CounterGroups() const;
  GroupSource AlertGroups() const;
  CXTrafDB* DB() const;

  CXTrafDB* m_db;
  std::list<ScriptEntry> m_entries;
  std::set<std::string> m_missing;  // directories found missing, said once until they appear
  uid_t m_codeOwner;
};
