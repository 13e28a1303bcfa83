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

// Copies libprotodecoders, libsessionmeter and libcountgroups from the build's plug-in folder `pluginDir` into
// `root`/lib and the folder's label and template files into `root`/data, as an installed probe holds them.
inline void InstallPluginLibraries(const std::string& pluginDir, const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* sub : {"lib", "data"}) fs::create_directories(root + "/" + sub);
  for (const char* name : {"libprotodecoders.so", "libsessionmeter.so", "libcountgroups.so"}) {
    fs::copy_file(pluginDir + "/" + name, root + "/lib/" + name);
    fs::permissions(root + "/lib/" + name, fs::perms(0755));
  }
  for (const auto& entry : fs::directory_iterator(pluginDir + "/data"))
    fs::copy_file(entry.path(), root + "/data/" + entry.path().filename().string());
}

}  // namespace veltor::bench
