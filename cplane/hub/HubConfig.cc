#include "cplane/hub/HubConfig.h"

#include <czmq.h>
#include <re2/re2.h>

#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

std::string GFLAGS_config_file;
std::string GFLAGS_hub_id;
bool GFLAGS_backup_ha = false;
HubOptions Sopt;

void ReadConfiguration(const std::string& configFile) {
  namespace config = veltor::utils::config;
  namespace proc = veltor::utils::proc;
  HubOptions& o = Sopt;
  o.user = config::GetString(configFile, "/ZYDASurgeConfig/Node/User", "veltor.veltor");
  o.heartbeat_secs = config::GetInt(configFile, "/ZYDASurgeConfig/Node/HeartbeatSecs");
  o.heartbeat_retries = config::GetInt(configFile, "/ZYDASurgeConfig/Node/HeartbeatRetries");
  o.log_dir = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logdir");
  o.log_file = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logfile");
  o.log_level = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Loglevel");
  o.log_rotate_count = config::GetInt(configFile, "/ZYDASurgeConfig/Logging/LogRotateCount", 3);
  o.domain_root = config::GetString(configFile, "/ZYDASurgeConfig/Node/DomainRoot");
  o.exec_endpoint = config::GetString(configFile, "/ZYDASurgeConfig/Domain/LocalRep") + "." + GFLAGS_hub_id;
  o.request_endpoint = config::GetString(configFile, "/ZYDASurgeConfig/Domain/LocalReq") + "." + GFLAGS_hub_id;
  o.config_root = config::GetString(configFile, "/ZYDASurgeConfig/Node/ConfigRoot");
  std::string domainName;
  RE2::PartialMatch(o.config_root, "/(\\w+)$", &domainName);
  o.domain_cert_file = proc::MkPath({o.config_root, domainName + ".cert"});
  // Only the public file: the agent needs the endpoints, never the domain's secret key.
  zconfig_t* cert = MiscUtils::ValidFile(o.domain_cert_file) ? zconfig_load(o.domain_cert_file.c_str()) : nullptr;
  if (cert == nullptr) throw std::runtime_error("cannot load domain certificate " + o.domain_cert_file);
  const auto meta = [cert](const char* key) { return std::string(zconfig_get(cert, key, "")); };
  o.frontend_endpoint = meta("metadata/domain-frontend");
  o.backend_endpoint = meta("metadata/domain-backend");
  o.frontend_ha_endpoint = meta("metadata/domain-frontend-backup-ha");
  o.backend_ha_endpoint = meta("metadata/domain-backend-backup-ha");
  zconfig_destroy(&cert);
  if (o.frontend_endpoint.empty() || o.backend_endpoint.empty())
    throw std::runtime_error("domain certificate " + o.domain_cert_file + " names no router endpoints");
  o.node_cert_file = proc::MkPath({o.config_root, GFLAGS_hub_id + ".cert"});
  if (!MiscUtils::ValidFile(o.node_cert_file))
    throw std::invalid_argument("Unable to find client certificate file" + o.node_cert_file);
}
