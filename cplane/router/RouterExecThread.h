#pragma once
// "router0", the router's own node: the domain's registry of nodes, kept in memory, and the answers to the
// agents' REGISTER, HEARTBEAT, GETNODES and GETSERVICES, to HELLO and to the HA reachability test. It is an
// ordinary client of the dispatcher's back end (a DEALER under the router id, CURVE like any agent); its
// answer to its own REGISTER is what marks "router0" as checked in there.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/VeltTime.h"
#include "idl/vrp.pb.h"

struct DomainNodeEntry {
  std::string routingId;
  std::string nodeId;
  int32_t nodeType = 0;
  CVeltTime registeredAt;
  CVeltTime lastHeartbeat;
  std::string peerAddress;
};

// Nodes whose last back-end connection closed, handed from the dispatcher's thread to the executor's: the
// registry forgets them before it serves the next message, so no list offers a node that is gone, and a
// node that registers again is listed again.
class CNodeDepartures {
 public:
  void Add(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex);
    nodes.push_back(node);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(nodes, {});
  }

 private:
  std::mutex mutex;
  std::vector<std::string> nodes;
};

class CRouterExecThread {
 public:
  // Router id, back end to connect, the router's own certificate (empty: no CURVE), the domain certificate,
  // the router's configuration file (read afresh for every GETSERVICES) and whether it runs as the primary.
  CRouterExecThread(const std::string& routerId, const std::string& backendEndpoint,
                    const std::string& clientCertFile, const std::string& serverCertFile,
                    const std::string& configFile, bool primary,
                    std::shared_ptr<CNodeDepartures> departures = nullptr);

  // The thread body; returns only when set-up fails.
  void operator()();

  // The answer to one message from the back end, or false when it needs none. Throws on a request it cannot
  // serve; the loop answers that with an ERROR_RESPONSE.
  bool Handle(const VRP::Message& msg, const std::vector<std::string>& labels, VRP::Message& answer);

 private:
  void DomainRequest(const VRP::Message& msg, const std::vector<std::string>& labels, VRP::Message& answer);
  void AddNode(VRP::DomainResponse* response, const DomainNodeEntry& entry) const;
  // Sends an answer back through the dispatcher without waiting; one not taken is logged and dropped.
  void Answer(void* socket, const VRP::Message& answer, const std::vector<std::string>& labels) const;

  std::string routerId;
  std::string backendEndpoint;
  std::string logPrefix;
  std::string clientCertFile;
  std::string serverCertFile;
  std::string configFile;
  bool primary;
  CVeltTime startTime;
  bool quit = false;
  std::shared_ptr<CNodeDepartures> departures;
  std::map<std::string, DomainNodeEntry> registry;  // by routing identity
};
