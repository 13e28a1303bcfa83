#include "cplane/RemoteSettings.h"

#include <stdexcept>
#include <string_view>

namespace veltor::cplane {
namespace {

// Probe and hub context files alike; a name means the same on both.
constexpr std::string_view kPathValuedKeys[] = {
    "BinDirectory",     "PluginsLibDirectory", "PluginsDataDirectory", "PluginsConfDirectory", "PluginsDirectory",
    "DataDirectory",    "EtcDirectory",        "DBRoot",               "TrafficDBRoot",        "ConfigDB",
    "TempFolder",       "RunStateDirectory",   "PidFile",              "Logdir",               "Logfile",
    "FlusherLogfile",   "VrpLogfile",          "UnixSocket",           "Ring/BaseDir",         "ZmqConnection",
    "ExtPublisherConnection", "IntPublisherConnection", "Flusher/Connection", "SessionExportDir",
};

bool EndsWithKey(std::string_view path, std::string_view key) {
  return path.size() > key.size() && path.substr(path.size() - key.size()) == key &&
         path[path.size() - key.size() - 1] == '/';
}

}  // namespace

void RefuseRemoteKey(const std::string& elementPath, const std::string& xpath) {
  for (const std::string_view key : kPathValuedKeys)
    if (EndsWithKey(elementPath, key))
      throw std::invalid_argument("Setting " + std::string(key) + " cannot be changed by a request (" + xpath + ")");
}

}  // namespace veltor::cplane
