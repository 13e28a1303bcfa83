/*
 * Registers the node with router0 over a DEALER socket, then takes the requests routed to it one
 * at a time, hands each to the local executor over a REQ socket and returns the answer under the
 * labels the request came with. operator() is the loop: an interval without traffic leads to a
 * heartbeat, and a connection that takes nothing is replaced by a newly registered one. Requests
 * that come during another wait are kept in backlog with their arrival time and are served before
 * the socket is read again. Waits end by exceptions whose texts (timeout, stop, malformed) choose
 * the branch, and missedHeartbeats is shared by heartbeats and registrations.
 */
#include "cplane/RespDispatcherThread.h"

#include <poll.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "idl/Deadline.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

// Short, so that closing a connection whose messages cannot leave does not hold up the thread.
// Where a last answer has to go out, the socket's linger is raised to kExitLingerMs before it
// closes.
constexpr int kDealerLingerMs = 5;
constexpr int kExitLingerMs = 2000;
constexpr int kInternalLingerMs = 100;
constexpr const char* kRouterId = "router0";

using VRP::kStopped;

// The text of the exception is the whole contract: the throws in AwaitAnswer, ReceiveRouted and
// Execute have to spell it exactly so, or the request loop takes an ordinary quiet interval for a
// fatal error and returns.
bool IsTimeout(const std::exception& e) { return std::strcmp(e.what(), "Timeout") == 0; }
bool IsStopped(const std::exception& e) { return std::strcmp(e.what(), kStopped) == 0; }
// The 20 characters compared are the whole prefix, so whatever detail the framing appends after it
// still matches.
bool IsMalformed(const std::exception& e) { return std::strncmp(e.what(), "VRP/recvlabels/parse", 20) == 0; }

VRP::Message MkDomainRequest(VRP::DomainOperation operation, const char* text) {
  VRP::Message msg;
  msg.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  msg.mutable_domain_request()->set_operation(operation);
  msg.mutable_domain_request()->set_message(text);
  return msg;
}

// The operation is compared as well as the command, so that a late heartbeat answer is not taken
// for the answer to a registration, or the other way round.
bool IsDomainResponse(const VRP::Message& msg, VRP::DomainOperation operation) {
  return msg.command() == VRP::Message_Command_DOMAIN_RESPONSE && msg.domain_response().operation() == operation;
}

}  // namespace

// The two periods are raised to 1 second at least, since with 0 each wait would time out before it
// looked at a socket. hbRetries is taken as given: the limit is passed when the count exceeds it,
// so 3 allows three misses and the fourth declares the router down, and 0 declares it at the
// first.
CRespDispatcherThread::CRespDispatcherThread(const std::string& nodeIdIn, VRP::DomainNodeType type,
                                             const std::string& internal, const std::string& backend,
                                             int hbSecs, int hbRetries, const std::string& nodeCert,
                                             const std::string& domainCert, bool ha, int execSecs)
    : nodeId(nodeIdIn),
      nodeType(type),
      internalEndpoint(internal),
      backendEndpoint(backend),
      logPrefix("[CTLREP][" + nodeIdIn + "] "),
      heartbeatSecs(std::max(hbSecs, 1)),
      heartbeatRetries(hbRetries),
      nodeCertFile(nodeCert),
      domainCertFile(domainCert),
      haConfigured(ha),
      executorTimeoutSecs(std::max(execSecs, 1)) {}

CRespDispatcherThread::~CRespDispatcherThread() = default;

// True once the stop descriptor is ready within timeoutMs; without a descriptor it is a plain
// sleep that returns false. The descriptor is polled and not read, so the signal stays raised for
// later looks in the other waits.
bool CRespDispatcherThread::StopSignalled(int timeoutMs) const {
  if (stopFd < 0) {
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  pollfd p{stopFd, POLLIN, 0};
  while (true) {
    const int rc = poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;  // a signal; SIGTERM has made the descriptor readable by now
    return rc > 0;
  }
}

// Reads the socket until isAnswer accepts a message, and throws "Timeout" when the seconds are
// over; a stop passes through from ReceiveRouted. Other messages are appended to backlog together
// with their labels and arrival, so they keep their order and their deadlines go on counting from
// when they came.
template <typename Pred>
VRP::Message CRespDispatcherThread::AwaitAnswer(void* socket, int seconds, Pred isAnswer) {
  using Clock = std::chrono::steady_clock;
  // Fixed once for the whole wait, so that a stream of routed requests cannot put off the timeout.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (true) {
    const long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (leftMs <= 0) throw std::runtime_error("Timeout");
    Labelled received;
    try {
      ReceiveRouted(socket, received, leftMs);
    } catch (const std::exception& e) {
      // The top of the loop decides whether the time is really over; a poll that ended a little
      // early just waits for the rest.
      if (IsTimeout(e)) continue;
      if (!IsMalformed(e)) throw;
      continue;  // logged by the framing; nothing to answer
    }
    if (isAnswer(received.msg)) return std::move(received.msg);
    // A request routed here while we wait for the router is served by the request loop afterwards.
    backlog.push_back(std::move(received));
  }
}

// Makes a connection that is not registered yet, or returns an empty socket when the certificate
// or the connect failed. Identity, limit and certificate are set before zmq_connect, because
// ZeroMQ applies such options to connections made after they are set.
VRP::CZmqSocket CRespDispatcherThread::NewDealer(void* context) {
  VRP::CZmqSocket socket(context, ZMQ_DEALER);
  // An identity of this connection's own: the router routes to the node by its certificate, so a connection
  // of another key under the node's name, or the node's previous connection not yet seen gone, never keeps
  // this one out.
  const std::string identity = veltor::cplane::ConnectionIdentity(nodeId);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
  socket.SetOption(ZMQ_LINGER, kDealerLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  if (!nodeCertFile.empty() &&
      !veltor::cplane::SecureClientSocket(socket.get(), nodeCertFile, domainCertFile, logPrefix, logPrefix, backendEndpoint))
    return VRP::CZmqSocket();
  // Success means only that the endpoint was accepted: ZeroMQ connects in the background, so a
  // router that is down shows up later, as an unanswered registration.
  if (zmq_connect(socket.get(), backendEndpoint.c_str()) != 0) {
    VELTLOG(ERROR) << logPrefix << "EXTERNAL  failed zmq_connect at " << backendEndpoint
                   << " e=" << zmq_strerror(errno);
    return VRP::CZmqSocket();
  }
  VELTLOG(INFO) << logPrefix << "EXTERNAL DEALER  socket connected at " << backendEndpoint;
  return socket;
}

// Returns a registered socket, or an empty one after a failed socket setup, a stop, an error other
// than a timeout, or, with a backup pair, too many unanswered tries. Without a backup pair,
// unanswered tries go on without end. operator() ends the thread on an empty socket.
VRP::CZmqSocket CRespDispatcherThread::ConnectAndRegisterExternal(void* context) {
  VRP::Message registration = MkDomainRequest(VRP::REGISTER, "Responder checking in.. ");
  registration.mutable_domain_request()->set_node_id(nodeId);
  registration.mutable_domain_request()->set_node_type(nodeType);
  // An ERROR_RESPONSE is accepted too, so that a refusal is logged and retried after 2 seconds
  // instead of being waited out and counted as a miss.
  const auto isAnswer = [](const VRP::Message& msg) {
    return IsDomainResponse(msg, VRP::REGISTER) || msg.command() == VRP::Message_Command_ERROR_RESPONSE;
  };
  while (true) {
    VRP::CZmqSocket socket = NewDealer(context);
    if (socket.get() == nullptr) return socket;
    try {
      // A refused registration is repeated here on the same connection, since the router did
      // answer on it. Leaving by a timeout makes the outer loop open a new one.
      while (true) {
        // Not taken, it is not answered either: the wait runs out and a new connection tries.
        if (!VRP::SendWithLabelNow(socket.get(), registration, {kRouterId}))
          VELTLOG(WARN) << logPrefix << "Registration not sent: the connection to " << backendEndpoint
                        << " takes nothing";
        const VRP::Message reply = AwaitAnswer(socket.get(), heartbeatSecs, isAnswer);
        if (reply.command() != VRP::Message_Command_ERROR_RESPONSE) break;
        VELTLOG(WARN) << logPrefix << "REGISTRATION FAILED : " << reply.error_response().error_message()
                      << " will retry in 2secs ";
        // The pause ends early on the stop signal. The throw leads to the handler below, which
        // also serves a stop that came during AwaitAnswer.
        if (StopSignalled(2000)) throw std::runtime_error(kStopped);
      }
    } catch (const std::exception& e) {
      if (IsStopped(e)) {
        VELTLOG(WARN) << logPrefix << "SIGTERM while registering at " << backendEndpoint << " : the agent ends";
        if (stopRequested) stopRequested->store(true);
        return VRP::CZmqSocket();
      }
      if (!IsTimeout(e)) {
        VELTLOG(ERROR) << logPrefix << "failed PRIME at " << e.what() << " at " << backendEndpoint;
        return VRP::CZmqSocket();
      }
      // An unanswered registration counts as a missed heartbeat, so a router that died mid-reconnect
      // leads to the same declaration (and, with a backup pair, the same switch) as a silent one.
      ++missedHeartbeats;
      VELTLOG(WARN) << logPrefix << "Registration not answered within " << heartbeatSecs << " seconds ("
                    << missedHeartbeats << "  of " << heartbeatRetries << ")";
      // The count goes on from what the request loop counted: with heartbeatRetries 3 and one
      // heartbeat missed before, the third unanswered registration makes it 4 and passes the
      // limit.
      if (missedHeartbeats > heartbeatRetries) {
        VELTLOG(ERROR) << logPrefix << "xxx Missed heartbeat number " << missedHeartbeats << "/"
                       << heartbeatRetries << "  declaring router network down ";
        // Starting from 0 again gives a node without a backup pair a full new round of tries,
        // instead of a declaration at each further miss.
        missedHeartbeats = 0;
        if (haConfigured) return VRP::CZmqSocket();
      }
      continue;  // a fresh DEALER; the old one drops its queued registration on close
    }
    VELTLOG(INFO) << logPrefix << "REGISTRATION SUCCESS : " << VRP::CommandName(registration.command());
    VELTLOG(INFO) << logPrefix << "Primed External ROUTER with ID [" << nodeId << "] at " << backendEndpoint;
    return socket;
  }
}

// Makes the connection to the executor, at the start and again whenever Execute gives one up. A
// REQ socket takes one request and then wants its reply, so one whose reply did not come cannot
// carry the next request and is replaced.
VRP::CZmqSocket CRespDispatcherThread::ConnectInternal(void* context) {
  VRP::CZmqSocket socket(context, ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, kInternalLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  if (zmq_connect(socket.get(), internalEndpoint.c_str()) != 0) {
    // Kept at once, because the logging that follows may change errno before both of its texts are
    // made.
    const int err = errno;
    VELTLOG(ERROR) << logPrefix << "INTERNAL REQ failed zmq_connect at " << internalEndpoint
                   << " e=" << CPrintErrno(err).text() << " ze=" << zmq_strerror(err);
    return VRP::CZmqSocket();
  }
  VELTLOG(INFO) << logPrefix << "INTERNAL  REQ socket connected at " << internalEndpoint;
  return socket;
}

// Returns whether the router answered within a second; needReconnect is a separate result. Not
// sent gives false with needReconnect set, silence gives false without it, and an answer gives
// true, with needReconnect set when the router asks for a new registration. Errors other than the
// timeout, the stop among them, go on to the caller.
bool CRespDispatcherThread::ExchangeHeartbeat(void* socket, bool& needReconnect) {
  needReconnect = false;
  const VRP::Message heartbeat = MkDomainRequest(VRP::HEARTBEAT, "backend testing liveness via heartbeat");
  // A connection that takes nothing (router0 refused it when it came back) never will: a new one registers.
  if (!VRP::SendWithLabelNow(socket, heartbeat, {kRouterId})) {
    VELTLOG(WARN) << logPrefix << "Heartbeat not sent: the connection to " << backendEndpoint
                  << " takes nothing, registering anew";
    needReconnect = true;
    return false;
  }
  VRP::Message answer;
  try {
    // An ERROR_RESPONSE also ends the wait and counts as a sign of life: the loop then clears the
    // missed count.
    answer = AwaitAnswer(socket, 1, [](const VRP::Message& msg) {
      return IsDomainResponse(msg, VRP::HEARTBEAT) || msg.command() == VRP::Message_Command_ERROR_RESPONSE;
    });
  } catch (const std::exception& e) {
    if (!IsTimeout(e)) throw;
    // The loop raises missedHeartbeats only after this returns false, so the log adds the 1
    // itself.
    VELTLOG(WARN) << logPrefix << "Heartbeat timed out " << (missedHeartbeats + 1) << "  of " << heartbeatRetries
                  << " every " << heartbeatSecs << " seconds";
    return false;
  }
  if (answer.domain_response().need_reconnect()) {
    VELTLOG(WARN) << logPrefix << "Heartbeat OK DOMAIN RESPONSE NEED_RECONNECT msg=" << answer.domain_response().status();
    needReconnect = true;
  } else {
    VELTLOG(DEBUG) << logPrefix << "Heartbeat OK p=" << answer.domain_response().status();
  }
  return true;
}

// Waits for one message from the router and fills in its labels and arrival. It throws "Timeout"
// when the time is over, kStopped when only the stop signal is there, and passes on the framing's
// errors. An interrupted poll is repeated with the time that is left, not with the full timeout.
void CRespDispatcherThread::ReceiveRouted(void* socket, Labelled& item, long timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const long leftMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (leftMs <= 0) throw std::runtime_error("Timeout");
    // An entry with a null socket makes ZeroMQ poll the plain descriptor. It stands last, so that
    // a count of 1 leaves it out when no stop signal was set.
    zmq_pollitem_t items[2] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
    const int rc = arrivals.Wait(items, stopFd >= 0 ? 2 : 1, leftMs);
    if (VRP::RetryInterrupted(rc, "[CTLREP] poll")) continue;
    VRP::THROWERR(rc, "CTLREP/recv/poll");
    if (rc == 0) throw std::runtime_error("Timeout");
    // The poll returned something and it is not a message, so it is the stop. When both are ready
    // the message is read first, and a request carried on to Execute meets the stop there.
    if ((items[0].revents & ZMQ_POLLIN) == 0) throw std::runtime_error(kStopped);
    // Deadlines are counted from this moment, and not from when the request gets its turn out of
    // backlog.
    item.arrival = arrivals.Earliest();
    VRP::RecvWithLabel(socket, item.msg, item.labels);
    return;
  }
}

// Hands one request to the executor and returns the message to send to its caller: the executor's
// reply, or an error when the request is past its deadline, was not taken, was not answered in
// time, or was cut off by the stop. Only unexpected socket errors are thrown. `internal` may be
// replaced here and can come back empty, on which the loop of operator() ends.
VRP::Message CRespDispatcherThread::Execute(void* context, VRP::CZmqSocket& internal, void* external,
                                            const Labelled& item) {
  const VRP::Message& request = item.msg;
  // Its caller has stopped waiting (it waited here behind others, or the agent stood still): what the caller
  // reported as not done stays not done.
  if (const auto late = VRP::MsPastDeadline(request, item.arrival)) {
    VELTLOG(WARN) << logPrefix << "Not carried out: " << VRP::CommandName(request.command()) << " from "
                  << VRP::LabelStack(item.labels) << " came " << *late << " ms after its caller's deadline";
    return VRP::MkPastDeadlineReply(request, nodeId, *late);
  }
  // Labelled with the moment it is handed over, before the time left is counted, so that the executor counts
  // from no later than that.
  const std::vector<std::string> handedAt = {veltor::cplane::HandOverLabel(std::chrono::steady_clock::now())};
  // A copy is sent, because the remaining time is rewritten in it while error replies are still
  // built from the request as it came. A request without a deadline goes on as it is.
  VRP::Message handed = request;
  if (const auto deadline = VRP::DeadlineOf(request, item.arrival)) VRP::PassOnDeadline(handed, *deadline);
  if (!VRP::SendWithLabelNow(internal.get(), handed, handedAt)) {
    VELTLOG(ERROR) << logPrefix << "The executor's connection took nothing: " << VRP::CommandName(request.command())
                   << " not handed over, reconnecting";
    internal = ConnectInternal(context);
    return CPBufUtils::MkErrorResponse(request, nodeId + "'s executor could not be given " +
                                                    VRP::CommandName(request.command()));
  }
  VRP::Message reply;
  // Counted over the whole wait: messages that the router sends meanwhile wake the poll but do not
  // extend the executor's time. With executorTimeoutSecs 30, a message read after 12 seconds
  // leaves a wait of 18.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(executorTimeoutSecs);
  try {
    while (true) {
      const long leftMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (leftMs <= 0) throw std::runtime_error("Timeout");
      // The positions are used below: 0 the executor, 1 the router, 2 the stop. The stop is last
      // so that leaving it out keeps the other two in place. The router's socket is watched as
      // well, so that a request behind this one gets its arrival noted now and not after the
      // executor is done.
      zmq_pollitem_t items[3] = {
          {internal.get(), 0, ZMQ_POLLIN, 0}, {external, 0, ZMQ_POLLIN, 0}, {nullptr, stopFd, ZMQ_POLLIN, 0}};
      const int rc = arrivals.Wait(items, stopFd >= 0 ? 3 : 2, leftMs);
      if (VRP::RetryInterrupted(rc, "[CTLREP] execute poll")) continue;
      VRP::THROWERR(rc, "CTLREP/execute/poll");
      // What the router routes here meanwhile waits its turn, counted from when it came.
      if ((items[1].revents & ZMQ_POLLIN) != 0) {
        Labelled queued;
        queued.arrival = arrivals.Earliest();
        try {
          VRP::RecvWithLabel(external, queued.msg, queued.labels);
          VELTLOG(DEBUG) << logPrefix << "Cplane got " << VRP::CommandName(queued.msg.command())
                         << " l=" << VRP::LabelStack(queued.labels) << " while the executor works: served in turn";
          backlog.push_back(std::move(queued));
        } catch (const std::exception& e) {
          // A malformed message is dropped without ending the wait; the request with the executor
          // is not affected by it.
          if (!IsMalformed(e)) throw;
        }
      }
      // Looked at before the stop, so that a reply that is there when the signal comes still
      // reaches the caller.
      if ((items[0].revents & ZMQ_POLLIN) != 0) {
        VRP::Recv(internal.get(), reply);
        return reply;
      }
      // The stop does not wait for an answer that may never come (a request the executor never got, its
      // endpoint gone before the connection was made): the caller is told, and the agent ends.
      if (stopFd >= 0 && (items[2].revents & ZMQ_POLLIN) != 0) {
        VELTLOG(WARN) << logPrefix << "SIGTERM while the executor had " << VRP::CommandName(request.command())
                      << " from " << VRP::LabelStack(item.labels) << " : given up";
        // Tells operator() to end once this error has been sent, and makes GiveUpBacklog give the
        // socket the long linger even when nothing else waits.
        stopping = true;
        return CPBufUtils::MkErrorResponse(request, std::string(VRP::kGivenUpReply) + nodeId +
                                                        " is ending (SIGTERM) and did not answer " +
                                                        VRP::CommandName(request.command()) +
                                                        "; whether it was carried out is not known");
      }
    }
  } catch (const std::exception& e) {
    // Only these two become an answer to the caller; anything else goes up to operator(), which
    // logs it as fatal and returns.
    if (!IsTimeout(e) && !IsMalformed(e)) throw;
    VELTLOG(ERROR) << logPrefix << "Executor did not answer " << VRP::CommandName(request.command()) << " within "
                   << executorTimeoutSecs << " seconds: " << e.what();
  }
  // The executor may still answer the old request; a new connection never sees that late reply.
  internal = ConnectInternal(context);
  return CPBufUtils::MkErrorResponse(request, "node did not answer the request within " +
                                                  std::to_string(executorTimeoutSecs) + " seconds");
}

// False means that the connection took nothing. The answer is then dropped, not kept for the next
// connection, and the caller decides whether to reconnect.
bool CRespDispatcherThread::Reply(void* external, const VRP::Message& reply, const std::vector<std::string>& labels) {
  if (VRP::SendWithLabelNow(external, reply, labels)) return true;
  VELTLOG(WARN) << logPrefix << "Answer " << VRP::CommandName(reply.command()) << " for "
                << VRP::LabelStack(labels) << " not sent: the connection to " << backendEndpoint
                << " takes nothing";
  return false;
}

// Answers every request that still waits with an error when the agent ends on the stop signal, so
// that callers do not sit out their deadlines. It reads what has already come, raises the linger
// while the socket is still open, then answers in order of arrival. The first answer that cannot
// be sent ends the round, as the others would go over the same connection.
void CRespDispatcherThread::GiveUpBacklog(void* external) {
  // What has come and not been read yet is answered too.
  zmq_pollitem_t item = {external, 0, ZMQ_POLLIN, 0};
  // A timeout of 0 takes what is there and does not wait for more.
  while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) {
    Labelled queued;
    try {
      VRP::RecvWithLabel(external, queued.msg, queued.labels);
    } catch (const std::exception& e) {
      if (IsMalformed(e)) continue;
      break;
    }
    backlog.push_back(std::move(queued));
  }
  // The answers leave before the socket closes, however busy the machine.
  if (!backlog.empty() || stopping) zmq_setsockopt(external, ZMQ_LINGER, &kExitLingerMs, sizeof kExitLingerMs);
  for (const Labelled& queued : backlog) {
    const VRP::Message_Command command = queued.msg.command();
    if (command == VRP::Message_Command_DOMAIN_RESPONSE || queued.labels.empty()) continue;  // nobody to answer
    VELTLOG(WARN) << logPrefix << "SIGTERM : " << VRP::CommandName(command) << " from "
                  << VRP::LabelStack(queued.labels) << " not carried out";
    try {
      if (!Reply(external, CPBufUtils::MkErrorResponse(queued.msg, std::string(VRP::kGivenUpReply) + nodeId +
                                                                      " is ending (SIGTERM): " +
                                                                      VRP::CommandName(command) +
                                                                      " was not carried out"),
                 queued.labels))
        break;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << logPrefix << "S/R dispatch error = " << e.what();
      break;
    }
  }
  backlog.clear();
}

// The thread body. Each pass takes one message, from backlog or from the router, serves it by its
// command, sends a heartbeat instead when the interval was quiet, and at the end replaces the
// connection if anything in the pass asked for it. It returns when a connection cannot be made, on
// an exit or switch command, on the stop signal, on a fatal socket error, or when the router is
// declared down and there is a backup pair.
void CRespDispatcherThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << logPrefix << "Thread entering loop at time " << startTime.to_s();
  // Declared before both sockets, so that they are destroyed first on each return: ending a ZeroMQ
  // context waits for its sockets to be closed.
  VRP::CZmqContext context;
  missedHeartbeats = 0;
  // Connected to the executor before the node is registered, so that the connection is made by the time the
  // first request comes: a request sent on a connection still being made is lost if the endpoint goes meanwhile.
  VRP::CZmqSocket internal = ConnectInternal(context.get());
  if (internal.get() == nullptr) return;
  VRP::CZmqSocket external = ConnectAndRegisterExternal(context.get());
  if (external.get() == nullptr) return;

  bool needReconnect = false;
  exitRequested = false;
  missedHeartbeats = 0;
  // Execute leaves `internal` empty when it could not connect to the executor again; the loop ends
  // then, as no request could be carried out.
  while (!exitRequested && internal.get() != nullptr) {
    Labelled item;
    // The heartbeat is exchanged after the try block and not in the handler, where what it throws
    // would escape the handlers of this loop.
    bool timedOut = false;
    try {
      // Requests taken in behind others are not begun once the agent is to end.
      if (!backlog.empty() && StopSignalled(0)) throw std::runtime_error(kStopped);
      // Oldest first, and before the socket is read, so that requests set aside during a
      // heartbeat, a registration or an execution are served before newer ones.
      if (!backlog.empty()) {
        item = std::move(backlog.front());
        backlog.pop_front();
      } else {
        // The heartbeat interval is also the longest wait for a message, so a heartbeat goes out
        // only after a quiet interval; with heartbeatSecs 5 that is 5000 ms. Serving a request
        // does not clear missedHeartbeats.
        ReceiveRouted(external.get(), item, heartbeatSecs * 1000L);
      }
      const VRP::Message& msg = item.msg;
      VELTLOG(DEBUG) << logPrefix << "Cplane got " << VRP::CommandName(msg.command())
                     << " l=" << VRP::LabelStack(item.labels);
      if (msg.command() == VRP::Message_Command_DOMAIN_RESPONSE ||
          (msg.command() == VRP::Message_Command_ERROR_RESPONSE && item.labels.empty())) {
        // A heartbeat or registration answer (or a retry answer, which comes without labels) that came after
        // its wait was over: nothing to serve, and nobody to answer.
        VELTLOG(DEBUG) << logPrefix << "late router answer dropped";
      } else if (msg.command() == VRP::Message_Command_HA_CONTROL_REQUEST) {
        VELTLOG(INFO) << logPrefix << "HA CONTROL COMMAND : handling in responder  "
                      << VRP::CommandName(msg.command()) << " l=" << VRP::LabelStack(item.labels);
        // A switch is not made here: exitRequested ends the thread after the answer was sent.
        // stopRequested is left alone, unlike for SUBSYSTEM_EXIT, so the thread ends without
        // asking the agent to end.
        const VRP::Message reply = DispatchHAControl(msg.ha_control_request(), exitRequested);
        if (!Reply(external.get(), reply, item.labels)) needReconnect = true;
        // A switch's answer leaves before the socket closes, however busy the machine.
        if (exitRequested) external.SetOption(ZMQ_LINGER, kExitLingerMs);
      } else if (msg.command() == VRP::Message_Command_SUBSYSTEM_EXIT) {
        // Only the node itself or the router may stop it; anyone else would leave an agent without an
        // executor that still looks registered.
        const std::string origin =
            item.labels.empty() ? std::string() : std::string(veltor::cplane::NodeOfIdentity(item.labels.front()));
        // The first label can be a connection's identity as ConnectionIdentity makes it, not the
        // bare node id, which is why `origin` went through NodeOfIdentity before this comparison.
        if (origin != nodeId && origin != kRouterId) {
          VELTLOG(ERROR) << logPrefix << "Refused SUBSYSTEM_EXIT from " << VRP::LabelStackHex(item.labels);
          if (!Reply(external.get(),
                     CPBufUtils::MkErrorResponse(msg, "SUBSYSTEM_EXIT refused: only the node itself or the "
                                                      "router may stop it"),
                     item.labels))
            needReconnect = true;
        } else {
          VELTLOG(WARN) << logPrefix << "SUBSYSTEM_EXIT from " << origin << " : the agent ends";
          Reply(external.get(), CPBufUtils::MkOKResponse(msg, "exiting " + nodeId), item.labels);
          external.SetOption(ZMQ_LINGER, kExitLingerMs);  // the answer leaves before the socket closes
          if (stopRequested) stopRequested->store(true);
          exitRequested = true;
          break;
        }
      } else {
        const VRP::Message reply = Execute(context.get(), internal, external.get(), item);
        if (!Reply(external.get(), reply, item.labels)) needReconnect = true;
        // Thrown only after the caller got its answer, so that a stop during an execution ends
        // like one during a wait, with GiveUpBacklog.
        if (stopping) throw std::runtime_error(kStopped);
      }
    } catch (const std::exception& e) {
      if (IsTimeout(e)) {
        timedOut = true;
      } else if (IsMalformed(e)) {
        continue;  // consumed and logged by the framing; the loop serves on
      } else if (IsStopped(e)) {
        // Has to come before the return, while the connection is still open.
        GiveUpBacklog(external.get());
        VELTLOG(WARN) << logPrefix << "SIGTERM : the agent ends";
        if (stopRequested) stopRequested->store(true);
        return;
      } else {
        VELTLOG(FATAL) << logPrefix << "S/R dispatch error = " << e.what() << " ze= " << zmq_strerror(zmq_errno());
        return;
      }
    }
    if (timedOut) {
      bool answered = false;
      try {
        answered = ExchangeHeartbeat(external.get(), needReconnect);
      } catch (const std::exception& e) {
        if (IsStopped(e)) {
          GiveUpBacklog(external.get());
          VELTLOG(WARN) << logPrefix << "SIGTERM : the agent ends";
          if (stopRequested) stopRequested->store(true);
          return;
        }
        VELTLOG(FATAL) << logPrefix << "S/R dispatch error = " << e.what() << " ze= " << zmq_strerror(zmq_errno());
        return;
      }
      // The count is of misses in a row. With heartbeatSecs 5 and heartbeatRetries 3, a router
      // that falls silent is declared down at the fourth miss, each a quiet interval of 5 seconds
      // and a wait of 1, so after about 24 seconds.
      if (answered) {
        missedHeartbeats = 0;
      } else if (++missedHeartbeats > heartbeatRetries) {
        VELTLOG(ERROR) << logPrefix << "xxx Missed heartbeat number " << missedHeartbeats << "/" << heartbeatRetries
                       << "  declaring router network down ";
        // Without a backup pair the count starts over and the node keeps trying; ZeroMQ itself
        // restores a broken connection, and a new one is made only when needReconnect is set.
        missedHeartbeats = 0;
        if (haConfigured) {
          VELTLOG(WARN) << logPrefix
                        << "xxx Primary domain declared to be down, switching into HA mode trying domain. Exiting thread ";
          exitRequested = true;
          break;
        }
      }
    }
    if (exitRequested) break;
    if (needReconnect) {
      // Only the connection is replaced: requests in backlog stay, with their labels, and are
      // answered over the new one.
      external.Close();
      VELTLOG(INFO) << logPrefix << "Waiting forrouter network at external socket " << backendEndpoint;
      external = ConnectAndRegisterExternal(context.get());
      if (external.get() == nullptr) {
        exitRequested = true;
        break;
      }
      VELTLOG(INFO) << logPrefix << "Detected external router network UP. reconnect success at " << backendEndpoint;
      needReconnect = false;
      missedHeartbeats = 0;
    }
  }
  VELTLOG(WARN) << logPrefix << "xxx Exiting cp_responder thread due to DOMAIN DECLARE DOWN STATE ";
}

// Builds the answer to an HA control request. The endpoints are read from the domain certificate
// at each request, and comparing backendEndpoint with them tells which side this node is on. A
// switch only sets exitFlag; sending the answer before the thread ends is left to the caller.
VRP::Message CRespDispatcherThread::DispatchHAControl(const VRP::HAControlRequest& request, bool& exitFlag) {
  using Req = VRP::HAControlRequest;
  const int operation = request.operation();
  switch (operation) {
    case Req::HA_SWITCH_BACKUP: VELTLOG(WARN) << logPrefix << "HA_SWITCH_BACKUP  cert=" << domainCertFile; break;
    case Req::HA_SWITCH_PRIMARY: VELTLOG(INFO) << logPrefix << "HA_SWITCH_PRIMARY  cert=" << domainCertFile; break;
    case Req::HA_TEST_REACHABILITY:
      VELTLOG(INFO) << logPrefix << "HA_TEST_REACHABILITY cert=" << domainCertFile;
      break;
    default: break;
  }
  VRP::Message reply;
  // Writes into the shared `reply` and returns a copy of it, for answers that leave without the
  // MkOKResponse at the end.
  const auto only141 = [&reply](const char* text) {
    reply.set_command(VRP::Message_Command_HA_CONTROL_RESPONSE);
    reply.mutable_ha_control_response()->set_message(text);
    return reply;
  };
  veltor::cplane::DomainEndpoints endpoints;
  if (operation == Req::HA_SWITCH_BACKUP || operation == Req::HA_SWITCH_PRIMARY ||
      operation == Req::HA_TEST_REACHABILITY) {
    if (!veltor::cplane::ReadDomainEndpoints(domainCertFile, endpoints)) return only141("Error loading certificate");
    const bool ha = endpoints.HaConfigured();
    const bool onPrimary = backendEndpoint == endpoints.backend;
    const bool onBackup = backendEndpoint == endpoints.backendBackup;
    VRP::HAControlResponse* response = reply.mutable_ha_control_response();
    if (operation == Req::HA_SWITCH_BACKUP) {
      if (!ha) return only141("HA not configured");
      if (onBackup) return only141("already connected to BACKUP domain");
      response->set_message("exiting and reconnecting to BACKUP domain");
      exitFlag = true;
    } else if (operation == Req::HA_SWITCH_PRIMARY) {
      if (!ha) return only141("HA not configured");
      if (onPrimary) return only141("already connected to PRIMARY domain");
      response->set_message("exiting and reconnecting to PRIMARY domain");
      exitFlag = true;
    } else if (!ha) {
      // Called for what it writes into `reply`; its result is not used, because the two flags are
      // still to be added through `response`.
      only141("HA not configured");
      response->set_primary_reachable(true);
      response->set_backup_reachable(false);
      return reply;
    } else if (onPrimary || onBackup) {
      std::string error;
      // Only the other side is tested, as the node's own side delivered this very request. On the
      // primary with a backup that does not answer, the reply says primary true, backup false, and
      // carries the error text. The test goes to the front end, where requests are sent, and not
      // to the back end that nodes register at.
      const bool reachable = TestExternalEndpoint(onPrimary ? endpoints.frontendBackup : endpoints.frontend, error);
      response->set_primary_reachable(onPrimary ? true : reachable);
      response->set_backup_reachable(onPrimary ? reachable : true);
      if (!reachable) response->set_message(error);
    } else {
      // Fetching the mutable pointer above already created the response part. A node on neither
      // endpoint has nothing to report, so the part is taken out again.
      reply.clear_ha_control_response();
    }
  }
  CPBufUtils::MkOKResponse(reply, 1, "ha control");
  return reply;
}

// Sends a DOMAIN_PING to router0 at the endpoint and returns whether a reply came; what the reply
// says is not looked at. It uses a context and a socket of its own, so the registered connection
// is not touched, but it runs in the request loop, which serves nothing until the test is over.
bool CRespDispatcherThread::TestExternalEndpoint(const std::string& endpoint, std::string& error) {
  VELTLOG(INFO) << logPrefix << "HA_TEST_REACHABILITY TEST ENDPT=" << endpoint;
  VRP::CZmqContext context;
  VRP::CZmqSocket socket(context.get(), ZMQ_REQ);
  const std::string identity = veltor::cplane::ConnectionIdentity(nodeId);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
  // ZeroMQ keeps a context from ending while unsent messages linger, so without a short limit a
  // ping to an unreachable router could hold this method on its way out.
  socket.SetOption(ZMQ_LINGER, 5);
  veltor::cplane::ApplyMessageLimit(socket.get());
  if (!nodeCertFile.empty() && !veltor::cplane::SecureClientSocket(socket.get(), nodeCertFile, domainCertFile,
                                                                   logPrefix + "TESTENDPT:  ", logPrefix + "TESTENDPT:  ",
                                                                   endpoint))
    return false;
  if (zmq_connect(socket.get(), endpoint.c_str()) != 0) {
    error = zmq_strerror(errno);
    VELTLOG(ERROR) << logPrefix << "TESTENDPT:  EXTERNAL  failed zmq_connect at " << endpoint << " e=" << error;
    return false;
  }
  VELTLOG(INFO) << logPrefix << "TESTENDPT:  EXTERNAL DEALER  socket connected at " << endpoint;
  try {
    VRP::Message ping;
    ping.set_command(VRP::Message_Command_DOMAIN_PING);
    ping.set_destination_node(kRouterId);
    VRP::Send(socket.get(), ping);
    VRP::Message answer;
    VRP::RecvWithTimeout(socket.get(), answer, 1);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    VELTLOG(ERROR) << logPrefix << "TESTENDPT: domain ping  " << error;
    return false;
  }
}
