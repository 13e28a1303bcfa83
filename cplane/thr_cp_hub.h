#pragma once
// The domain router's dispatcher: two CURVE ROUTER sockets, the front end (agents' requesters, REQ) and the
// back end (agents' responders and the router's own executor "router0", DEALER), and the routing between
// them by label stacks. It answers DOMAIN_PING, stamps the sender's address into every DOMAIN_REQUEST and
// holds back the agents' back-end DOMAIN_REQUESTs with a retry answer until "router0" has checked in.
//
// With CURVE on, a client is admitted only when its public key is among the certificates of the client
// certificate directory, and each message is accepted only from the routing identity that equals the
// "node-id" metadata of that certificate (so no node can speak as "config0" or "router0" with another
// node's key); requests go only to back-end identities that have spoken that way.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/VeltTime.h"
#include "idl/vrp.pb.h"

class CHubDispatcherThread {
 public:
  // Router id, front end and back end to bind, the domain certificate (its "_secret" file beside it; empty:
  // no CURVE), the client certificate directory. `onReady`, when set, is called once on the thread: true
  // when both sockets are bound under the authentication policy, false when the set-up failed.
  CHubDispatcherThread(const std::string& routerId, const std::string& frontendEndpoint,
                       const std::string& backendEndpoint, const std::string& serverCertFile,
                       const std::string& clientCertDir, std::function<void(bool)> onReady = {});

  // The thread body; returns only when set-up fails or the sockets fail. The router exits then.
  void operator()();

 private:
  struct Sockets {
    void* frontend;
    void* backend;
  };
  void OnFrontend(const Sockets& s);
  void OnBackend(const Sockets& s);
  // False, logged and answered where that helps, when the sender is not who its certificate says.
  bool SenderAdmitted(void* socket, const char* side, const VRP::Message& msg, const std::vector<std::string>& labels,
                      const std::string& certNodeId);

  std::string routerId;
  std::string frontendEndpoint;
  std::string backendEndpoint;
  std::string logPrefix;
  std::string serverCertFile;
  std::string clientCertDir;
  std::function<void(bool)> onReady;
  CVeltTime startTime;
  bool quit = false;
  bool checkedIn = false;
  std::set<std::string> admittedBackend;  // back-end identities that spoke under their own certificate
};
