/*
 * Copies the XML configuration into the one process-wide Sopt, a lookup per field. The fallbacks
 * for the user and the numbers come from a default-built ServerOptions, so the header's
 * initialisers stay their single source.
 */
#include "hub/vrpd/ServerOptions.h"

#include "common/ConfigUtils.h"

std::string gConfigFile;
ServerOptions Sopt;

void LoadServerConfig(const std::string& file) {
  namespace cfg = veltor::utils::config;
  const ServerOptions defaults;
  Sopt.csUser = cfg::GetString(file, "//App/User", defaults.csUser.c_str());
  Sopt.csLogDir = cfg::GetString(file, "//Logging/Logdir", "");
  Sopt.csLogFile = Sopt.csLogDir + "/" + cfg::GetString(file, "//Logging/VrpLogfile", "");
  Sopt.csLogLevel = cfg::GetString(file, "//Logging/VrpLoglevel", "");
  Sopt.nLogRotateSize = cfg::GetInt(file, "//Logging/VrpLogRotateSize", defaults.nLogRotateSize);
  Sopt.nLogRotateCount = cfg::GetInt(file, "//Logging/VrpLogRotateCount", defaults.nLogRotateCount);
  Sopt.csTrafficDBRoot = cfg::GetString(file, "//App/TrafficDBRoot", "");
  Sopt.csZmqConnection = cfg::GetString(file, "//Server/ZmqConnection", "");
  Sopt.csPidFile = cfg::GetString(file, "//Server/PidFile", "");
  Sopt.nServers = cfg::GetInt(file, "//Server/NumServers", defaults.nServers);
  Sopt.nOperInstances = cfg::GetNumChildren(file, "//StatsEngine/Flushers/Flusher");
}
