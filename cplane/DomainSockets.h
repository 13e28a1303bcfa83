#pragma once
// What every control-plane socket shares: the bound on one incoming message, and the routing identities of
// the connections a node opens to the router's front end.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/FileUtils.h"

namespace veltor::cplane {

// Above the largest legitimate message, a context's configuration sent in bulk.
inline constexpr int kDefaultMaxMessageMiB = 256;

// Reads "//Node/MaxMessageMiB" (default kDefaultMaxMessageMiB) of a configuration file into the
// process-wide bound. Called at start-up, before the sockets are made.
void ReadMessageLimit(const std::string& configFile);
// Sets ZMQ_MAXMSGSIZE on a raw libzmq socket to the process-wide bound: a larger message closes the
// connection that sent it, unread.
void ApplyMessageLimit(void* socket);

// The bounds on unpacking a received archive: "//Node/ArchiveMaxMiB" (default 512) of uncompressed data and
// "//Node/ArchiveMaxMembers" (default 10000), read afresh from the configuration file.
MiscUtils::UntarLimits ReadArchiveLimits(const std::string& configFile);

// One event of a socket monitor, which comes in two frames: the event (a 16-bit number, a 32-bit value: the
// descriptor for connection events) and the endpoint. `flags` go to each receive (ZMQ_DONTWAIT or 0); when
// nothing could be read the event is 0.
struct MonitorEvent {
  uint16_t event = 0;
  uint32_t value = 0;
};
MonitorEvent ReadMonitorEvent(void* monitor, int flags);

// A fresh identity for one connection of the node to either socket of the router: "<node id>#<random hex>".
// Each connection has its own, so a new connection of a node never needs to take over the identity of one
// still open, nor of one that another key holds.
std::string ConnectionIdentity(const std::string& nodeId);
// The node id an identity names: the part before "#" (all of an identity without one).
std::string_view NodeOfIdentity(std::string_view identity);

}  // namespace veltor::cplane
