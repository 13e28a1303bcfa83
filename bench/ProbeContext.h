#pragma once
// A probe context's files in a benchmark's scratch directory: the lib, conf, data, run and db folders, the
// configuration database made by the sqlite3 program, and the configuration file naming them.
// Needs VELTOR_SOURCE_DIR.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace veltor::bench {

// Returns the configuration file's path.
inline std::string WriteProbeContext(const std::string& root) {
  for (const char* sub : {"lib", "conf", "data", "run", "db"}) std::filesystem::create_directories(root + "/" + sub);
  const std::string db = root + "/VELTORCONFIG.SQDB";
  const std::string create =
      "sqlite3 '" + db + "' < '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'";
  if (std::system(create.c_str()) != 0) throw std::runtime_error("cannot create the configuration database");
  const std::string config = root + "/veltor.xml";
  std::ofstream(config) << "<ZYDASurgeConfig><App><ConfigDB>" << db << "</ConfigDB><PluginsLibDirectory>" << root
                        << "/lib</PluginsLibDirectory><PluginsConfDirectory>" << root
                        << "/conf</PluginsConfDirectory><PluginsDataDirectory>" << root
                        << "/data</PluginsDataDirectory><RunStateDirectory>" << root
                        << "/run</RunStateDirectory><DBRoot>" << root
                        << "/db</DBRoot><VeltorMode>standard</VeltorMode></App></ZYDASurgeConfig>\n";
  return config;
}

}  // namespace veltor::bench
