#pragma once
// The requester of every control-plane agent: the node's way out to the domain. Local programs send a VRP
// request to the agent's local request endpoint (a ROUTER socket that REQ callers speak to as to a REP one);
// the requester forwards it to the router's front end over a connection framed as a REQ socket's (CURVE when
// a node certificate is given), behind one routing label, the request's destination node id (envelope field
// 200), and hands the reply back unchanged. One request is out at a time, with one exception: while those out
// all ask this node itself, a request for another node goes out beside them, on a connection of its own, since
// this node's executor may be what sent it and its answer what they wait for (a start's follow-up download
// while a shell's next request waits for this node).
//
// Every request has a deadline (idl/Deadline.h): what its caller's remaining_ms allows, counted from its
// arrival, and kReplySecs at most; it goes on with what is left of it, so that the node never starts it after
// the caller stopped waiting. When the deadline comes without the reply, the requester asks router0 for a
// ping and answers the caller with an ERROR_RESPONSE that names the cause: the node did not answer while
// router0 did ("node silent: "), or router0 did not answer either ("router0 silent: "); the connection to the
// router is then replaced, so that a reply coming later reaches nobody. A request that comes while another is
// out waits behind it; one that carries a deadline of its caller's (a shell's) is answered "busy: " once it
// waited kBusyMs, one without at its deadline. SUBSYSTEM_EXIT (no reply), or the agent's stop signal
// (SetStopSignal), ends the thread, once the request out is answered (an HA switch's own answer comes back this
// way after the node stopped serving), at its deadline at the latest; after a SIGTERM at once.
//
// A request whose local caller went away (its connection closed: a shell's Ctrl-C or its own time-out, after
// which it reconnects) is given up at once, as a time-out is, or dropped while it waits: nobody would read
// its answer. The local socket's monitor tells which connection closed, each request's source descriptor
// which one it came on.
//
// Nothing waits in a send. A connection that router0 refused (a key it does not accept) carries nothing for
// good, and a send on it would wait for ever: the request out on it is answered at once when the refusal is
// told (its monitor's handshake events), one that it did not take when it is sent ("router0 did not take ...",
// with the refusal), and the next request goes out on a new connection, which router0 judges anew.
//
// Should the sockets fail (a certificate that no longer loads, a bind refused, a ZeroMQ error), the
// requester closes them and starts over after a pause, so the node never loses its way out for good.

#include <string>

#include "common/VeltTime.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

class CReqDispatcherThread {
 public:
  // Node id, local request endpoint, router front end, node certificate (empty: no CURVE), domain certificate.
  CReqDispatcherThread(const std::string& nodeId, const std::string& internalEndpoint,
                       const std::string& frontendEndpoint, const std::string& nodeCertFile,
                       const std::string& domainCertFile);
  ~CReqDispatcherThread();

  // The thread body; returns after SUBSYSTEM_EXIT.
  void operator()();

  // A descriptor (platform::CStopSignal) that the agent's main thread raises to end the thread as SUBSYSTEM_EXIT
  // does, without the local endpoint, a path that a removal of the node's files takes away; a requester that
  // pauses between two runs of its sockets ends on it too. -1 for none; the caller keeps it open for the
  // thread's life.
  void SetStopSignal(int fd) { stopFd = fd; }

  // A bound local socket, or an empty one (logged) when the bind failed.
  VRP::CZmqSocket BindInternalSocket(void* context);
  // A connected socket for the router's front end, or an empty one (logged) when the certificate or the
  // connect failed.
  VRP::CZmqSocket ConnectExternalSocket(void* context);

  // Seconds the router has to answer a forwarded request, whatever its caller waits.
  static constexpr int kReplySecs = 10;
  // How long a caller that gave its deadline waits behind another request before it is answered "busy".
  static constexpr int kBusyMs = 1000;
  // How long router0 has to answer the ping that tells a silent node from a silent router.
  static constexpr int kPingMs = 300;
  // Taken off a deadline that goes on to the router, for the way there.
  static constexpr int kHopMarginMs = 50;

 private:
  class CServe;
  friend class CServe;

  // ConnectExternalSocket in two steps, for a connection watched from before it connects: the socket with its
  // options and certificate (empty, logged, when the certificate failed), and its connect (false, logged).
  VRP::CZmqSocket MakeExternalSocket(void* context);
  bool ConnectExternal(void* socket);

  // Whether the stop signal is raised within `timeoutMs` (a pause that ends on it; 0: a look).
  bool Stopping(int timeoutMs = 0) const;
  void EndOnCommand();

  std::string nodeId;
  std::string internalEndpoint;
  std::string frontendEndpoint;
  std::string logPrefix;
  std::string nodeCertFile;
  std::string domainCertFile;
  CVeltTime startTime;
  bool exitRequested = false;
  int stopFd = -1;
};
