#pragma once
// Whether the domain router behind a front end answers: one DOMAIN_PING to "router0" over a REQ socket of
// its own (CURVE like the requester's when a node certificate is given), waiting at most 10 seconds, or until
// the agent's stop (SIGTERM, veltor::utils::proc::StopSignalFd). Agents run it at start-up when the domain has
// a backup router pair, before any framework thread exists.

#include <string>

// Node id, front-end endpoint, domain certificate, node certificate (empty: no CURVE). 1 when the router
// answered (whatever the answer), 0 otherwise (a stop included).
int PingDomainRouter(const std::string& nodeId, const std::string& endpoint, const std::string& domainCertFile,
                     const std::string& nodeCertFile);
