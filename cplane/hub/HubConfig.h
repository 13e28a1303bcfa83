#pragma once
// The hub agent's process-wide start-up values: written once by the start-up before any thread runs, read
// without locks afterwards (the handlers read the first three).

#include <string>

extern std::string GFLAGS_config_file;  // the agent's control-plane configuration file
extern std::string GFLAGS_hub_id;       // this node's id
extern bool GFLAGS_backup_ha;           // started as the backup of an HA pair

struct HubOptions {
  std::string user = "veltor.veltor";
  std::string log_dir;
  std::string log_file;
  std::string log_level;
  std::string domain_root;
  std::string pid_file;
  int log_rotate_count = 3;
  std::string frontend_endpoint;
  std::string frontend_ha_endpoint;
  std::string exec_endpoint;
  std::string backend_endpoint;
  std::string backend_ha_endpoint;
  std::string request_endpoint;
  int heartbeat_secs = 10;
  int heartbeat_retries = 3;
  std::string node_cert_file;
  std::string domain_cert_file;
  std::string config_root;
};

extern HubOptions Sopt;

// Fills Sopt (pid_file excepted) from the configuration file and the domain certificate; GFLAGS_hub_id must
// be set. Throws the configuration reader's errors, std::invalid_argument "Unable to find client certificate
// file<path>" and std::runtime_error for a domain certificate that does not load or lacks an endpoint.
void ReadConfiguration(const std::string& configFile);
