#pragma once
// The requester of every control-plane agent: the node's way out to the domain. Local programs send a VRP
// request to the agent's local request endpoint (a REP socket); the requester forwards it to the router's
// front end over a connection framed as a REQ socket's (CURVE when a node certificate is given), behind one
// routing label, the request's destination node id (envelope field 200), and hands the reply back unchanged.
// A reply that does not come within 10 seconds is answered with an ERROR_RESPONSE and the connection is
// replaced; should it come later, it is dropped, since it names another node than the one asked now or
// arrives while no request is out. One request at a time. SUBSYSTEM_EXIT (no reply) ends the thread.
//
// A request whose local caller went away while it was out (its connection closed: a shell's Ctrl-C or its own
// time-out, after which it reconnects) is given up at once, as a time-out is: the connection to the router is
// replaced, so the answer that comes later reaches nobody, and the next caller is served without waiting for
// it. The local socket's monitor tells which connection closed, the request's source descriptor which one it
// came on.
//
// Should the sockets fail (a certificate that no longer loads, a bind refused, a ZeroMQ error), the
// requester closes them and starts over after a pause, so the node never loses its way out for good.

#include <atomic>
#include <memory>
#include <string>

#include "common/VeltTime.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

namespace veltor::cplane {
class CCallerConnections;
}

class CReqDispatcherThread {
 public:
  // Node id, local request endpoint, router front end, node certificate (empty: no CURVE), domain certificate.
  CReqDispatcherThread(const std::string& nodeId, const std::string& internalEndpoint,
                       const std::string& frontendEndpoint, const std::string& nodeCertFile,
                       const std::string& domainCertFile);
  ~CReqDispatcherThread();

  // The thread body; returns after SUBSYSTEM_EXIT.
  void operator()();

  // A flag the stopping thread sets before it sends SUBSYSTEM_EXIT, so that a requester pausing between two
  // runs of its sockets, which cannot receive that message, ends too.
  void SetStopFlag(std::shared_ptr<std::atomic<bool>> flag) { stopFlag = std::move(flag); }

  // A bound REP socket, or an empty one (logged) when the bind failed.
  VRP::CZmqSocket BindInternalSocket(void* context);
  // A connected socket for the router's front end, or an empty one (logged) when the certificate or the
  // connect failed.
  VRP::CZmqSocket ConnectExternalSocket(void* context);

  // Seconds the router has to answer a forwarded request.
  static constexpr int kReplySecs = 10;

 private:
  // One run of the sockets; returns on SUBSYSTEM_EXIT or when the sockets failed.
  void Serve(void* context);
  // Sends the request to the router and waits for its reply, passing over late replies to earlier ones.
  // Throws "Timeout" after kReplySecs, "Given up" once the caller's connection `callerFd` closed, and the
  // framing's errors.
  void Forward(void* external, const VRP::Message& request, VRP::Message& reply,
               veltor::cplane::CCallerConnections& callers, int callerFd);
  bool Stopping() const;

  std::string nodeId;
  std::string internalEndpoint;
  std::string frontendEndpoint;
  std::string logPrefix;
  std::string nodeCertFile;
  std::string domainCertFile;
  CVeltTime startTime;
  bool exitRequested = false;
  std::shared_ptr<std::atomic<bool>> stopFlag;
};
