#pragma once
// "router0", the router's own node: the domain's registry of nodes, kept in memory, and the answers to the
// agents' REGISTER, HEARTBEAT, GETNODES and GETSERVICES, to HELLO and to the HA reachability test. It is an
// ordinary client of the dispatcher's back end (a DEALER under the router id, CURVE like any agent); its
// answer to its own REGISTER is what marks "router0" as checked in there.

#include <map>
#include <string>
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

class CRouterExecThread {
 public:
  // Router id, back end to connect, the router's own certificate (empty: no CURVE), the domain certificate,
  // the router's configuration file (read afresh for every GETSERVICES) and whether it runs as the primary.
  CRouterExecThread(const std::string& routerId, const std::string& backendEndpoint,
                    const std::string& clientCertFile, const std::string& serverCertFile,
                    const std::string& configFile, bool primary);

  // The thread body; returns only when set-up fails.
  void operator()();

  // The answer to one message from the back end, or false when it needs none. Throws on a request it cannot
  // serve; the loop answers that with an ERROR_RESPONSE.
  bool Handle(const VRP::Message& msg, const std::vector<std::string>& labels, VRP::Message& answer);

 private:
  void DomainRequest(const VRP::Message& msg, const std::vector<std::string>& labels, VRP::Message& answer);
  void AddNode(VRP::DomainResponse* response, const DomainNodeEntry& entry) const;

  std::string routerId;
  std::string backendEndpoint;
  std::string logPrefix;
  std::string clientCertFile;
  std::string serverCertFile;
  std::string configFile;
  bool primary;
  CVeltTime startTime;
  bool quit = false;
  std::map<std::string, DomainNodeEntry> registry;  // by routing identity
};
