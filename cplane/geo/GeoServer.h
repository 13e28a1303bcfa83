#pragma once
// The geo lookup server's side of the agent: the server's configuration file veltorGeoConfig.xml under
// "//Node/ConfigRoot", which the agent owns (the endpoint it writes at start-up, the queries and settings
// of its handlers), and the server's one start at the agent's start-up.

#include <atomic>
#include <mutex>
#include <string>

#include "cplane/TaskContext.h"

namespace veltor::domain::geo {

// Every write of the geo server's configuration file holds it, so that two saves never interleave.
std::mutex& GeoConfigWriteLock();

// "//Node/ConfigRoot" + "/veltorGeoConfig.xml"; the file need not exist.
std::string GetGeoServerConfigPath(const task_context_t& context);
// The same path; throws std::runtime_error "Geoserver configuration file not found " + path when it is not
// a regular file.
std::string GetValidGeoConfig(const task_context_t& context);

// "" for an empty key; "geoserver_query" is "//GeoServer/ZmqConnection"; a key holding "*" gives every
// selected value joined with ","; any other key the first selected value ("" when none).
std::string QueryGeoConfig(const std::string& configPath, const std::string& key, const task_context_t& context);

// Asks router0 for the domain's services through `requestEndpoint` (the agent's own requester) until it
// answers, every 2 seconds, and writes the geo server's endpoint into "//GeoServer/ZmqConnection": tcp on
// the "veltor-geo/geoserver" port at the node's address as the router saw it, or the node's ipc socket
// under "//Node/DomainRun" when the service is listed with the port "ipc" or not at all. Returns the
// endpoint; returns "" without writing when `stop` is set, or SIGTERM comes (veltor::utils::proc::StopRequested),
// while it waits.
std::string DiscoverGeoServerEndpoint(const task_context_t& context, const std::string& requestEndpoint,
                                      const std::atomic<bool>& stop);

// Starts "//Node/BinDir"/veltor_geoserver -demon <server configuration> unless the server's PID file
// names a live process running it. Returns what was done; throws std::runtime_error when the start fails.
std::string EnsureGeoServerRunning(const task_context_t& context);

}  // namespace veltor::domain::geo
