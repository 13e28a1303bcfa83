#pragma once
// The domain router's dispatcher: two CURVE ROUTER sockets, the front end (agents' requesters, REQ) and the
// back end (agents' responders and the router's own executor "router0", DEALER), and the routing between
// them by label stacks. It answers DOMAIN_PING, stamps the sender's address into every DOMAIN_REQUEST and
// holds back the agents' back-end DOMAIN_REQUESTs with a retry answer until "router0" has checked in. A request
// whose deadline (idl/Deadline.h) has passed when the router gets to it is answered "past deadline: " and not
// routed; one that goes on carries what is left of it.
//
// With CURVE on, a client is admitted only when its public key is among the certificates of the client
// certificate directory, and each message is accepted only from a connection whose routing identity names
// the "node-id" metadata of that certificate (so no node can speak as "config0" or "router0" with another
// node's key). Routing goes by connection, not by name alone: a node is routed to, and a reply handed back,
// only over the connection that last spoke under the node's own certificate, and a connection that closes
// takes its node out of the routing at once (so a request to it is answered "not connected"). A second
// connection under an identity that a live one holds is ignored by the socket, and its messages refused.
//
// A back-end identity names its node before any "#" (agents open each connection under an identity of its
// own, ConnectionIdentity): a node is routed to over the connection that last spoke under its certificate,
// whatever that connection's suffix, so a connection of another key that holds the node's bare name (or any
// name) keeps nothing from the node itself.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "idl/vrp.pb.h"

// The level of the router's lines about a message: a node's heartbeat, and the answer that does not ask it to
// register again, come every few seconds from every node and are logged below INFO; a registration, an answer
// that sends a node to register again, and every other message stay at INFO.
VeltLogger::PRIORITY_T RouterLineLevel(const VRP::Message& msg);

class CHubDispatcherThread {
 public:
  // Router id, front end and back end to bind, the domain certificate (its "_secret" file beside it; empty:
  // no CURVE), the client certificate directory. `onReady`, when set, is called once on the thread: true
  // when both sockets are bound under the authentication policy, false when the set-up failed.
  // `onNodeGone`, when set, is called on the thread with the node whose last back-end connection closed (before
  // any later message is routed), so that the registry forgets it.
  CHubDispatcherThread(const std::string& routerId, const std::string& frontendEndpoint,
                       const std::string& backendEndpoint, const std::string& serverCertFile,
                       const std::string& clientCertDir, std::function<void(bool)> onReady = {},
                       std::function<void(const std::string&)> onNodeGone = {});

  // The thread body; returns only when set-up fails or the sockets fail. The router exits then.
  void operator()();

 private:
  struct Sockets {
    void* frontend;
    void* backend;
    void* frontendMonitor;
    void* backendMonitor;
  };
  using Clock = std::chrono::steady_clock;
  // `arrival`: the earliest moment the message read now may have come (CArrivalClock), for its deadline.
  void OnFrontend(const Sockets& s, Clock::time_point arrival);
  void OnBackend(const Sockets& s);
  // Connection events of both sockets, taken before any message so that a closed connection is never
  // routed to after its close was reported.
  void DrainMonitors(const Sockets& s);
  void OnMonitorEvent(void* monitor, bool backendSide);
  // Closes back-end connections that have not spoken under their node's certificate in time.
  void CloseUnauthenticated();
  // False, logged and answered where that helps, when the sender is not who its certificate says; true
  // records the connection, unless it has closed, as the one its identity routes to.
  bool SenderAdmitted(void* socket, const char* side, const VRP::Message& msg, const std::vector<std::string>& labels,
                      const std::string& certNodeId, int sourceFd);

  std::string routerId;
  std::string frontendEndpoint;
  std::string backendEndpoint;
  std::string logPrefix;
  std::string serverCertFile;
  std::string clientCertDir;
  std::function<void(bool)> onReady;
  std::function<void(const std::string&)> onNodeGone;
  CVeltTime startTime;
  bool quit = false;
  bool checkedIn = false;
  // The connection that spoke under the matching certificate: front end by identity, back end by node.
  struct Route {
    std::string identity;
    int fd = -1;
  };
  std::map<std::string, int> frontendRoutes;
  std::map<std::string, Route> backendRoutes;
  // Descriptors whose connection closed and has not been reused by a new one. A closed connection's last
  // messages can still be read after its close was reported; they are served, but bind no identity to it.
  std::set<int> frontendClosed;
  std::set<int> backendClosed;
  // Back-end connections (by descriptor) that have not yet spoken under their certificate: closed at the
  // deadline, so that no connection can hold a node's identity without being that node.
  std::map<int, Clock::time_point> backendPending;
};
