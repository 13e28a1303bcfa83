#pragma once
// A probe context for plug-in host tests in a scratch directory: the configuration file, a configuration
// database made by the sqlite3 program from engine/pluginhost/tests/data/veltorconfig.sql, the plug-in
// library directory holding copies of the chosen test plug-ins (built into VELTOR_HOST_PLUGINS), and the
// data, policy and run-state directories. Rows are read back with the sqlite3 program.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"

namespace veltor::test {

class HostTree {
 public:
  explicit HostTree(const std::vector<std::string>& plugins, const std::string& extraApp = "") {
    root = dir.path();
    libDir = root + "/lib";
    confDir = root + "/conf";
    dataDir = root + "/data";
    runDir = root + "/run";
    dbRoot = root + "/db";
    configDB = root + "/VELTORCONFIG.SQDB";
    config = root + "/veltor.xml";
    for (const std::string* d : {&libDir, &confDir, &dataDir, &runDir, &dbRoot}) mkdir(d->c_str(), 0755);
    CommandOutput("sqlite3 '" + configDB + "' < '" VELTOR_CONFIG_SQL "'");
    for (const std::string& name : plugins) AddPlugin(name);
    WriteFile(config, "<ZYDASurgeConfig><App><ConfigDB>" + configDB + "</ConfigDB><PluginsLibDirectory>" + libDir +
                          "</PluginsLibDirectory><PluginsConfDirectory>" + confDir +
                          "</PluginsConfDirectory><PluginsDataDirectory>" + dataDir +
                          "</PluginsDataDirectory><RunStateDirectory>" + runDir + "</RunStateDirectory><DBRoot>" +
                          dbRoot + "</DBRoot><VeltorMode>standard</VeltorMode>" + extraApp +
                          "</App><Probe><Name>test probe</Name></Probe></ZYDASurgeConfig>\n");
  }

  // Copies libhostplugin_<name>.so into the plug-in directory, mode 0755.
  std::string AddPlugin(const std::string& name) {
    std::string target = libDir + "/libhostplugin_" + name + ".so";
    CommandOutput("install -m 0755 '" VELTOR_HOST_PLUGINS "/libhostplugin_" + name + ".so' '" + target + "'");
    return target;
  }

  // The rows of a query as the sqlite3 program prints them ("|" between columns).
  std::string Sql(const std::string& query) const {
    return CommandOutput("sqlite3 '" + configDB + "' \"" + query + "\"");
  }
  std::string SqlIn(const std::string& db, const std::string& query) const {
    return CommandOutput("sqlite3 '" + db + "' \"" + query + "\"");
  }
  // Every row of every table the host writes, for before-and-after comparisons.
  std::string Dump() const { return CommandOutput("sqlite3 '" + configDB + "' .dump"); }

  TempDir dir;
  std::string root, libDir, confDir, dataDir, runDir, dbRoot, configDB, config;
};

}  // namespace veltor::test
