#pragma once
// The responder of every control-plane agent: the node's way in from the domain. A DEALER socket at the
// router's back end registers the node under its id; requests the router routes here go to the command
// executor over an internal REQ socket and the executor's reply goes back behind the request's labels.
// After heartbeatSecs without a request it exchanges a heartbeat with "router0"; it registers again when
// the router asks, answers HA_CONTROL_REQUEST itself, and ends when the domain is to be switched or the
// router network is declared down with a backup pair configured, or when the node itself (through its own
// requester) or the router sends SUBSYSTEM_EXIT, which then ends the agent; the same command from any other
// node is refused; or when the stop descriptor says the agent ends (SIGTERM). The agent's main thread then stops
// the other framework threads (NodeFramework.h).
//
// Nothing waits in a send: a connection that takes nothing (router0 refused it when it came back, with a key it
// no longer accepts) is replaced by a new registration. Every wait is bounded: a registration attempt waits
// one heartbeat period, and the executor has executorTimeoutSecs to answer a request, after which the caller
// gets an error reply and the internal connection is replaced; the stop ends that wait too, the request
// answered as given up (kGivenUpReply), as are those taken in behind it. Routed requests that come while the
// executor works are taken in meanwhile and served in turn, each counted from its arrival (CArrivalClock) for
// its deadline: the executor gets what is left of it and does not start a request that has nothing left
// (CmdExecThread.h).

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/VeltTime.h"
#include "cplane/ArrivalClock.h"
#include "idl/ZmqSocket.h"
#include "idl/vrp.pb.h"

class CRespDispatcherThread {
 public:
  // Node id, node type, executor endpoint, router back end, heartbeat seconds and retries, node certificate
  // (empty: no CURVE), domain certificate, whether the domain has a backup router pair, and the seconds the
  // executor has to answer one request.
  CRespDispatcherThread(const std::string& nodeId, VRP::DomainNodeType nodeType,
                        const std::string& internalEndpoint, const std::string& backendEndpoint,
                        int heartbeatSecs, int heartbeatRetries, const std::string& nodeCertFile,
                        const std::string& domainCertFile, bool haConfigured, int executorTimeoutSecs = 60);
  ~CRespDispatcherThread();

  // The thread body; returns when the loop ends (see above) or the set-up failed.
  void operator()();

  // Set when the loop ended on an accepted SUBSYSTEM_EXIT: the agent is to end, not to switch domains.
  void SetStopRequestFlag(std::shared_ptr<std::atomic<bool>> flag) { stopRequested = std::move(flag); }
  // A descriptor that becomes readable when the agent is to end (veltor::utils::proc::StopSignalFd; -1 for
  // none): every wait for the router ends on it, and so do the wait for the executor's answer and the loop.
  // The caller keeps it open for the thread's life.
  void SetStopSignal(int fd) { stopFd = fd; }

  // A connected DEALER whose registration the router answered, or an empty socket when the certificate or
  // the connect failed, or when, with a backup pair configured, the router stayed silent for more than
  // heartbeatRetries attempts.
  VRP::CZmqSocket ConnectAndRegisterExternal(void* context);
  // A REQ socket connected to the executor, or an empty one.
  VRP::CZmqSocket ConnectInternal(void* context);
  // True when the router answered within a second; needReconnect tells that it asked to register again.
  bool ExchangeHeartbeat(void* socket, bool& needReconnect);

  // The answer to HA_CONTROL_REQUEST; a switch sets exitRequested. Never fails.
  VRP::Message DispatchHAControl(const VRP::HAControlRequest& request, bool& exitRequested);
  // True when a router answers a ping at the front end `endpoint` within a second; otherwise `error` says why.
  bool TestExternalEndpoint(const std::string& endpoint, std::string& error);

 private:
  struct Labelled {
    VRP::Message msg;
    std::vector<std::string> labels;
    std::chrono::steady_clock::time_point arrival;
  };

  // Receives on the DEALER for at most `seconds` until `isAnswer` holds for a message; routed requests
  // that arrive meanwhile are kept for the request loop. Throws "Timeout" when none came.
  template <typename Pred>
  VRP::Message AwaitAnswer(void* socket, int seconds, Pred isAnswer);
  // Receives one message from the DEALER into `item` within `timeoutMs`, with its arrival; throws "Timeout"
  // when none came.
  void ReceiveRouted(void* socket, Labelled& item, long timeoutMs);
  // Passes one request, with what is left of its deadline, to the executor and returns its reply, or the error
  // reply when it overran; requests routed here meanwhile go to the backlog.
  VRP::Message Execute(void* context, VRP::CZmqSocket& internal, void* external, const Labelled& request);
  VRP::CZmqSocket NewDealer(void* context);
  // Sends an answer back through the router without waiting; false (logged) when the connection takes
  // nothing, which it never will again: the caller registers on a new one.
  bool Reply(void* external, const VRP::Message& reply, const std::vector<std::string>& labels);
  // Answers every request taken in and not served, as given up: the agent ends.
  void GiveUpBacklog(void* external);
  // Whether the stop descriptor is readable within `timeoutMs` (a pause that ends on it; 0: a look).
  bool StopSignalled(int timeoutMs) const;

  std::string nodeId;
  VRP::DomainNodeType nodeType;
  std::string internalEndpoint;
  std::string backendEndpoint;
  std::string logPrefix;
  int heartbeatSecs;
  int heartbeatRetries;
  std::string nodeCertFile;
  std::string domainCertFile;
  bool haConfigured;
  int executorTimeoutSecs;
  CVeltTime startTime;
  bool exitRequested = false;
  int missedHeartbeats = 0;
  bool stopping = false;  // the stop came while the executor had a request: the loop ends after its answer
  std::deque<Labelled> backlog;
  veltor::cplane::CArrivalClock arrivals;
  std::shared_ptr<std::atomic<bool>> stopRequested;
  int stopFd = -1;
};
