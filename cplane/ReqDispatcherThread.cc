#include "cplane/ReqDispatcherThread.h"

#include <poll.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "cplane/ArrivalClock.h"
#include "cplane/CurveCerts.h"
#include "cplane/DomainSockets.h"
#include "idl/Deadline.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace {

constexpr int kExternalLingerMs = 2;
constexpr int kInternalLingerMs = 100;
constexpr int kMaxRestartPauseSecs = 30;
constexpr const char* kRouterId = "router0";

using Clock = std::chrono::steady_clock;

long long MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool IsMalformed(const std::exception& e) { return std::strncmp(e.what(), "VRP/recvlabels/parse", 20) == 0; }

}  // namespace

namespace veltor::cplane {

// The events of one socket, read on a PAIR socket of the thread that owns it. Stopped before the watched socket
// closes (the owner keeps it open until then): an event of a connection still open at its close that the
// monitor cannot take any more is never freed by ZeroMQ.
class CSocketMonitor {
 public:
  CSocketMonitor(void* context, void* socket, const char* what, int events) {
    // Named by a count of the process's own: a closed socket's address, and the name of its monitor, may be
    // taken again before ZeroMQ has let that name go.
    static std::atomic<uint64_t> made{0};
    const std::string endpoint = "inproc://ctlreq-" + std::string(what) + "-" + std::to_string(++made);
    if (zmq_socket_monitor(socket, endpoint.c_str(), events) != 0) return;
    watched = socket;
    VRP::CZmqSocket pair(context, ZMQ_PAIR);
    pair.SetOption(ZMQ_LINGER, 0);
    if (zmq_connect(pair.get(), endpoint.c_str()) == 0) monitor = std::move(pair);
  }
  ~CSocketMonitor() {
    if (watched != nullptr) zmq_socket_monitor(watched, nullptr, 0);
  }
  CSocketMonitor(const CSocketMonitor&) = delete;
  CSocketMonitor& operator=(const CSocketMonitor&) = delete;

  // Null when the monitor could not be set up.
  void* Pair() const { return monitor.get(); }

  // Gives `take` every event queued, in order.
  template <typename Take>
  void Drain(Take take) {
    if (monitor.get() == nullptr) return;
    zmq_pollitem_t item = {monitor.get(), 0, ZMQ_POLLIN, 0};
    while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0)
      take(ReadMonitorEvent(monitor.get(), ZMQ_DONTWAIT));
  }

 private:
  void* watched = nullptr;
  VRP::CZmqSocket monitor;
};

// The local callers' connections as the local socket's monitor reports them, read in the order they came. A
// descriptor can be closed and taken again by a new connection, so each connection on it has a generation of
// its own: a request belongs to the generation that held its descriptor when it was read, and its caller is
// gone once that generation closed. A connection's accept is reported before any of its messages can be read,
// so taking in the events queued before each read gives the right generation.
class CCallerConnections {
 public:
  CCallerConnections(void* context, void* local)
      : m_monitor(context, local, "callers", ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) {}

  // Null when the monitor could not be set up: requests are then never given up.
  void* Monitor() const { return m_monitor.Pair(); }

  // Takes in every event queued.
  void Drain() {
    m_monitor.Drain([this](const MonitorEvent& e) {
      const int fd = static_cast<int>(e.value);
      if (e.event == ZMQ_EVENT_ACCEPTED) ++generation[fd];
      if (e.event == ZMQ_EVENT_DISCONNECTED) closedGeneration[fd] = generation[fd];
    });
  }

  // The generation of the connection that holds `fd` now.
  uint64_t Generation(int fd) const {
    const auto it = generation.find(fd);
    return it == generation.end() ? 0 : it->second;
  }

  bool Closed(int fd, uint64_t gen) const {
    if (fd < 0) return false;
    const auto it = closedGeneration.find(fd);
    return it != closedGeneration.end() && it->second >= gen;
  }

 private:
  CSocketMonitor m_monitor;
  std::map<int, uint64_t> generation;
  std::map<int, uint64_t> closedGeneration;
};

// The handshakes of one connection to router0's front end, as its monitor reports them. One that router0
// refused (a key it does not accept, a handshake that broke its protocol) leaves the connection nothing to
// send on for good: ZeroMQ does not try that connection again, and it drops what was queued on it.
class CHandshakes {
 public:
  // Set up on the socket before it connects, so that its first handshake is seen.
  CHandshakes(void* context, void* socket, const std::string& nodeId)
      : m_monitor(context, socket, "handshakes",
                  ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH),
        m_nodeId(nodeId) {}

  // Null when the monitor could not be set up: a refusal is then learnt only from a send that finds nothing
  // to send on.
  void* Monitor() const { return m_monitor.Pair(); }

  // Takes in every event queued; true when a refusal was among them.
  bool Drain() {
    bool refused = false;
    m_monitor.Drain([&](const MonitorEvent& e) {
      if (e.event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) m_succeeded = true;
      if (e.event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        m_refusal = "router0 does not accept " + m_nodeId + "'s key (handshake refused, status " +
                    std::to_string(e.value) + ")";
        refused = true;
      }
      if (e.event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", e.value);
        m_refusal = std::string("the handshake with router0 failed (ZeroMQ protocol error ") + code + ")";
        refused = true;
      }
    });
    return refused;
  }

  // Whether a handshake succeeded on the connection, so that what was sent on it may have reached router0.
  bool Succeeded() const { return m_succeeded; }
  // Why router0 refused the connection; empty while it did not.
  const std::string& Refusal() const { return m_refusal; }

 private:
  CSocketMonitor m_monitor;
  std::string m_nodeId;
  bool m_succeeded = false;
  std::string m_refusal;
};

}  // namespace veltor::cplane

// One run of the sockets: the local callers' requests, those out to the router and those waiting behind them.
// A request goes out on a connection to the router's front end of its own (a lane) and waits for its answer
// there. One is out at a time, but for one case: while each request out asks this node itself, whose executor
// may be what sends the next one (a handler's or a start's follow-up download through its own node's
// requester), a request for another node goes out beside them: waiting, it would hold up the answers it is
// waiting for, each until its deadline.
class CReqDispatcherThread::CServe {
 public:
  CServe(CReqDispatcherThread& owner, void* context) : m_owner(owner), m_context(context), m_log(owner.logPrefix) {}

  // Returns on SUBSYSTEM_EXIT or when the sockets failed.
  void Run();

 private:
  struct Caller {
    std::vector<std::string> labels;
    int fd = -1;
    uint64_t generation = 0;
  };
  struct Request {
    VRP::Message message;
    Caller caller;
    Clock::time_point arrival;
    Clock::time_point deadline;
    bool callerDeadline = false;  // the caller gave its own
  };
  struct Out {
    Request request;
    bool pinged = false;
    Clock::time_point pingUntil;
  };
  struct Lane {
    VRP::CZmqSocket socket;  // its own connection: a late answer on it, once replaced, reaches nobody
    std::unique_ptr<veltor::cplane::CHandshakes> handshakes;  // stopped before its socket closes
    std::optional<Out> out;
    // Why the connection carries nothing any more (router0 refused it, or a send found nothing to send on);
    // empty while it may. Such a connection is replaced before a request goes out on it.
    std::string refused;
  };
  // The lane of the requests in turn and the one beside it.
  static constexpr size_t kLanes = 2;

  // Each false when the sockets failed.
  bool ReadLocal();
  bool ReadExternal(Lane& lane);
  bool HandleTimers(Clock::time_point now);
  bool HandleOutTimer(Lane& lane, Clock::time_point now);
  bool StartNext();
  bool Answer(const Caller& caller, const VRP::Message& reply);
  // Answers the lane's request out and ends it; after a time-out or a caller gone, with a new connection.
  bool Finish(Lane& lane, const VRP::Message& reply, bool replaceConnection);
  bool ReplaceConnection(Lane& lane);
  // A new connection for the lane, watched from before it connects; false when it could not be made.
  bool Connect(Lane& lane);
  // Takes in the lane's handshake events: a refusal ends the request out on it, answered at once.
  bool ReadHandshakes(Lane& lane);
  // Marks the lane as carrying nothing after a send it did not take, and returns why.
  const std::string& TookNothing(Lane& lane);
  bool DropGoneCallers();
  long NextTimerMs(Clock::time_point now) const;
  // The lane `r` goes out on now (made when it is the one beside), or null while it waits; `failed` when a new
  // connection could not be made.
  Lane* LaneFor(const Request& r, bool& failed);
  // The request out that `r` waits behind: the one for its node, else the first; null when none is out.
  const Out* Blocking(const Request& r) const;
  bool AnyOut() const {
    return std::any_of(m_lanes.begin(), m_lanes.end(), [](const Lane& lane) { return lane.out.has_value(); });
  }
  const std::string& Destination(const VRP::Message& request) const {
    return request.destination_node().empty() ? m_owner.nodeId : request.destination_node();
  }
  bool CallerGone(const Caller& caller) const { return m_callers && m_callers->Closed(caller.fd, caller.generation); }
  // Told to end while a request is out (an HA switch's own, sent through this node): its answer, or the
  // time-out's at its deadline, is passed on first. A SIGTERM ends at once.
  bool Finishing() const { return AnyOut() && !veltor::utils::proc::StopRequested(); }
  Clock::time_point BusyAt(const Request& r) const {
    return r.callerDeadline ? std::min(r.deadline, r.arrival + std::chrono::milliseconds(kBusyMs)) : r.deadline;
  }

  CReqDispatcherThread& m_owner;
  void* m_context;
  const std::string& m_log;
  std::vector<Lane> m_lanes;
  VRP::CZmqSocket m_internal;
  std::unique_ptr<veltor::cplane::CCallerConnections> m_callers;
  veltor::cplane::CArrivalClock m_clock;
  std::deque<Request> m_waiting;
};

void CReqDispatcherThread::CServe::Run() {
  m_lanes.reserve(kLanes);
  m_lanes.emplace_back();
  if (!Connect(m_lanes[0])) return;
  m_internal = m_owner.BindInternalSocket(m_context);
  if (m_internal.get() == nullptr) return;
  m_callers = std::make_unique<veltor::cplane::CCallerConnections>(m_context, m_internal.get());
  if (m_callers->Monitor() == nullptr)
    VELTLOG(WARN) << m_log << "No monitor of the local callers' connections: a request given up by its caller "
                  << "keeps the next one waiting for its answer";
  while (!m_owner.exitRequested || Finishing()) {
    zmq_pollitem_t items[3 + 2 * kLanes];
    int count = 0;
    items[count++] = {m_internal.get(), 0, ZMQ_POLLIN, 0};
    const int lanesAt = count;
    const size_t lanes = m_lanes.size();
    for (const Lane& lane : m_lanes) items[count++] = {lane.socket.get(), 0, ZMQ_POLLIN, 0};
    int handshakesAt[kLanes];
    for (size_t i = 0; i < lanes; ++i) {
      void* monitor = m_lanes[i].handshakes ? m_lanes[i].handshakes->Monitor() : nullptr;
      handshakesAt[i] = monitor != nullptr ? count++ : -1;
      if (monitor != nullptr) items[handshakesAt[i]] = {monitor, 0, ZMQ_POLLIN, 0};
    }
    const int monitorAt = m_callers->Monitor() != nullptr ? count++ : -1;
    if (monitorAt >= 0) items[monitorAt] = {m_callers->Monitor(), 0, ZMQ_POLLIN, 0};
    // Once told to end, the signal (which stays raised) is no longer what the wait is for.
    const int stopAt = m_owner.stopFd >= 0 && !m_owner.exitRequested ? count++ : -1;
    if (stopAt >= 0) items[stopAt] = {nullptr, m_owner.stopFd, ZMQ_POLLIN, 0};
    const int rc = m_clock.Wait(items, count, NextTimerMs(Clock::now()));
    if (VRP::RetryInterrupted(rc, "[CTLREQ] poll")) continue;
    if (rc < 0) {
      VELTLOG(ERROR) << m_log << "S/R dispatch error = poll failed ze=" << zmq_strerror(zmq_errno());
      return;
    }
    try {
      if (stopAt >= 0 && (items[stopAt].revents & ZMQ_POLLIN) != 0) m_owner.EndOnCommand();
      if (monitorAt >= 0 && (items[monitorAt].revents & ZMQ_POLLIN) != 0 && !DropGoneCallers()) return;
      if ((items[0].revents & ZMQ_POLLIN) != 0 && !ReadLocal()) return;
      if (m_owner.exitRequested && !Finishing()) return;
      for (size_t i = 0; i < lanes; ++i)
        if ((items[lanesAt + i].revents & ZMQ_POLLIN) != 0 && !ReadExternal(m_lanes[i])) return;
      // After the answers that came: one that came before the refusal is passed on as it is.
      for (size_t i = 0; i < lanes; ++i)
        if (handshakesAt[i] >= 0 && (items[handshakesAt[i]].revents & ZMQ_POLLIN) != 0 && !ReadHandshakes(m_lanes[i]))
          return;
      if (!HandleTimers(Clock::now())) return;
      if (!m_owner.exitRequested && !StartNext()) return;
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << m_log << "S/R dispatch error = " << e.what();
      return;
    }
  }
}

long CReqDispatcherThread::CServe::NextTimerMs(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const Lane& lane : m_lanes)
    if (lane.out) consider(lane.out->pinged ? lane.out->pingUntil : lane.out->request.deadline);
  for (const Request& r : m_waiting) consider(BusyAt(r));
  if (!next) return -1;
  return static_cast<long>(std::max<long long>(MsBetween(now, *next) + 1, 0));
}

bool CReqDispatcherThread::CServe::Answer(const Caller& caller, const VRP::Message& reply) {
  try {
    // To a caller gone, the ROUTER socket drops it.
    VRP::SendWithLabel(m_internal.get(), reply, caller.labels);
    return true;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << m_log << "S/R dispatch error = " << e.what();
    return false;
  }
}

bool CReqDispatcherThread::CServe::DropGoneCallers() {
  m_callers->Drain();
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (!CallerGone(it->caller)) {
      ++it;
      continue;
    }
    VELTLOG(INFO) << m_log << "Request " << VRP::CommandName(it->message.command()) << " for "
                  << Destination(it->message) << " given up by its caller (connection closed) before it was sent";
    it = m_waiting.erase(it);
  }
  for (Lane& lane : m_lanes) {
    if (!lane.out || !CallerGone(lane.out->request.caller)) continue;
    VELTLOG(INFO) << m_log << "Request " << VRP::CommandName(lane.out->request.message.command()) << " for "
                  << lane.out->request.message.destination_node()
                  << " given up by its caller (connection closed): not waiting for its answer, reconnecting";
    lane.out.reset();
    if (!ReplaceConnection(lane)) return false;
  }
  return true;
}

bool CReqDispatcherThread::CServe::ReadLocal() {
  // Every request now queued is taken in at once, each counted from the same arrival.
  zmq_pollitem_t item = {m_internal.get(), 0, ZMQ_POLLIN, 0};
  const Clock::time_point arrival = m_clock.Earliest();
  while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) {
    m_callers->Drain();
    Request r;
    r.arrival = arrival;
    std::string peer, unused;
    try {
      VRP::RecvWithLabelPeerAndProperty(m_internal.get(), r.message, r.caller.labels, peer, nullptr, unused,
                                        r.caller.fd);
    } catch (const std::exception& e) {
      if (!IsMalformed(e)) throw;
      // The local caller is answered, so that it is not left waiting.
      if (!Answer(r.caller, CPBufUtils::MkErrorResponse(r.message, "malformed request"))) return false;
      continue;
    }
    r.caller.generation = m_callers->Generation(r.caller.fd);
    if (r.message.command() == VRP::Message_Command_SUBSYSTEM_EXIT) {
      m_owner.EndOnCommand();
      return true;
    }
    const auto most = arrival + std::chrono::seconds(kReplySecs);
    const std::optional<Clock::time_point> asked = VRP::DeadlineOf(r.message, arrival);
    r.callerDeadline = asked.has_value();
    r.deadline = asked ? std::min(*asked, most) : most;
    m_waiting.push_back(std::move(r));
  }
  return true;
}

CReqDispatcherThread::CServe::Lane* CReqDispatcherThread::CServe::LaneFor(const Request& r, bool& failed) {
  failed = false;
  const std::string& node = Destination(r.message);
  for (const Lane& lane : m_lanes) {
    if (!lane.out) continue;
    const std::string& asked = Destination(lane.out->request.message);
    if (asked == node || asked != m_owner.nodeId) return nullptr;
  }
  for (Lane& lane : m_lanes)
    if (!lane.out) return &lane;
  if (m_lanes.size() >= kLanes) return nullptr;
  Lane beside;
  if (!Connect(beside)) {
    failed = true;
    return nullptr;
  }
  m_lanes.push_back(std::move(beside));
  return &m_lanes.back();
}

const CReqDispatcherThread::CServe::Out* CReqDispatcherThread::CServe::Blocking(const Request& r) const {
  const Out* first = nullptr;
  for (const Lane& lane : m_lanes) {
    if (!lane.out) continue;
    if (Destination(lane.out->request.message) == Destination(r.message)) return &*lane.out;
    if (first == nullptr) first = &*lane.out;
  }
  return first;
}

bool CReqDispatcherThread::CServe::StartNext() {
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    m_callers->Drain();
    // A caller gone before its request was sent (Ctrl-C at once) has it not sent at all.
    if (CallerGone(it->caller)) {
      VELTLOG(INFO) << m_log << "Request " << VRP::CommandName(it->message.command()) << " for "
                    << Destination(it->message) << " given up by its caller (connection closed) before it was sent";
      it = m_waiting.erase(it);
      continue;
    }
    const bool beside = AnyOut();
    bool failed = false;
    Lane* lane = LaneFor(*it, failed);
    if (failed) return false;
    if (lane == nullptr) {
      ++it;
      continue;
    }
    Request r = std::move(*it);
    it = m_waiting.erase(it);
    const Clock::time_point now = Clock::now();
    if (now >= r.deadline) {
      VELTLOG(WARN) << m_log << "Not sent: " << VRP::CommandName(r.message.command()) << " for "
                    << Destination(r.message) << " came to be sent " << MsBetween(r.deadline, now)
                    << " ms after its caller's deadline";
      if (!Answer(r.caller, VRP::MkPastDeadlineReply(r.message, "this node's agent", MsBetween(r.deadline, now))))
        return false;
      continue;
    }
    // A connection router0 refused carries nothing: the request goes on a new one, which router0 judges anew
    // (its client keys may have changed since).
    if (!lane->refused.empty() && !ReplaceConnection(*lane)) return false;
    VRP::Message forwarded = r.message;
    VRP::PassOnDeadline(forwarded, r.deadline, kHopMarginMs);
    if (!VRP::SendWithLabelNow(lane->socket.get(), forwarded, {r.message.destination_node()}, true)) {
      const std::string& why = TookNothing(*lane);
      VELTLOG(WARN) << m_log << "Not sent: " << VRP::CommandName(r.message.command()) << " for "
                    << Destination(r.message) << ": " << why;
      if (!Answer(r.caller, CPBufUtils::MkErrorResponse(r.message, std::string("router0 did not take ") +
                                                                       VRP::CommandName(r.message.command()) + " for " +
                                                                       Destination(r.message) + ": " + why)))
        return false;
      continue;
    }
    if (beside)
      VELTLOG(DEBUG) << m_log << "Sent " << VRP::CommandName(r.message.command()) << " for " << Destination(r.message)
                     << " beside what waits for " << m_owner.nodeId << "'s own answer, which may wait for it";
    lane->out = Out{std::move(r), false, {}};
  }
  return true;
}

bool CReqDispatcherThread::CServe::ReadExternal(Lane& lane) {
  zmq_pollitem_t item = {lane.socket.get(), 0, ZMQ_POLLIN, 0};
  while (zmq_poll(&item, 1, 0) > 0 && (item.revents & ZMQ_POLLIN) != 0) {
    std::vector<std::string> labels;
    VRP::Message reply;
    try {
      VRP::RecvWithLabel(lane.socket.get(), reply, labels);
    } catch (const std::exception& e) {
      if (!IsMalformed(e)) throw;
      continue;
    }
    const std::string from = labels.empty() ? "" : labels.back();
    // After a ping, router0's answer to it may still come: on a new connection it cannot pass for a reply.
    if (lane.out && from == Destination(lane.out->request.message)) return Finish(lane, reply, lane.out->pinged);
    // router0's answer to the ping: the node is the one that is silent.
    if (lane.out && lane.out->pinged && from == kRouterId && reply.command() == VRP::Message_Command_OK_RESPONSE &&
        reply.ok_response().original_command() == VRP::Message_Command_DOMAIN_PING) {
      const Request& r = lane.out->request;
      const std::string node = Destination(r.message);
      const std::string within = VRP::SecondsText(MsBetween(r.arrival, r.deadline));
      VELTLOG(WARN) << m_log << "Timeout waiting for response from domain : closing socket and reconnecting ("
                    << node << " did not answer " << VRP::CommandName(r.message.command()) << " within " << within
                    << ", router0 did)";
      return Finish(lane,
                    CPBufUtils::MkErrorResponse(r.message, std::string(VRP::kNodeSilentReply) + node +
                                                               " did not answer within " + within + " (router0 did)"),
                    true);
    }
    VELTLOG(WARN) << m_log << "Dropped a late reply from " << VRP::LabelStack(labels)
                  << (lane.out ? " while waiting for " + Destination(lane.out->request.message) : std::string());
  }
  return true;
}

bool CReqDispatcherThread::CServe::HandleTimers(Clock::time_point now) {
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (now < BusyAt(*it)) {
      ++it;
      continue;
    }
    const Out* blocking = Blocking(*it);
    const std::string busyWith =
        blocking ? VRP::CommandName(blocking->request.message.command()) : std::string("another request");
    const std::string node = blocking ? Destination(blocking->request.message) : m_owner.nodeId;
    const std::string since = blocking ? VRP::SecondsText(MsBetween(blocking->request.arrival, now) / 100 * 100) : "";
    VELTLOG(INFO) << m_log << "Busy: " << VRP::CommandName(it->message.command()) << " for " << Destination(it->message)
                  << " not sent, waiting for " << node << "'s answer to " << busyWith << " (" << since << ")";
    if (!Answer(it->caller, CPBufUtils::MkErrorResponse(
                                it->message, std::string(VRP::kBusyReply) + "waiting for " + node + "'s answer to " +
                                                 busyWith + " (" + since + " so far): " +
                                                 VRP::CommandName(it->message.command()) + " for " +
                                                 Destination(it->message) + " not sent")))
      return false;
    it = m_waiting.erase(it);
  }
  for (Lane& lane : m_lanes)
    if (lane.out && !HandleOutTimer(lane, now)) return false;
  return true;
}

bool CReqDispatcherThread::CServe::HandleOutTimer(Lane& lane, Clock::time_point now) {
  Out& out = *lane.out;
  const Request& r = out.request;
  const std::string node = Destination(r.message);
  const std::string within = VRP::SecondsText(MsBetween(r.arrival, r.deadline));
  if (!out.pinged) {
    if (now < r.deadline) return true;
    if (node != kRouterId) {
      // A ping tells whether router0 is there: the node, or router0 and so the whole way, is silent.
      VRP::Message ping;
      ping.set_command(VRP::Message_Command_DOMAIN_PING);
      ping.set_destination_node(kRouterId);
      if (!VRP::SendWithLabelNow(lane.socket.get(), ping, {kRouterId}, true)) {
        const std::string why = TookNothing(lane);
        VELTLOG(WARN) << m_log << "Timeout waiting for response from domain : closing socket and reconnecting ("
                      << node << " did not answer " << VRP::CommandName(r.message.command()) << " within " << within
                      << ", and router0 could not be asked: " << why << ")";
        return Finish(lane,
                      CPBufUtils::MkErrorResponse(r.message, std::string(VRP::kRouterSilentReply) + node +
                                                                 " did not answer within " + within +
                                                                 ", and router0 could not be asked: " + why),
                      true);
      }
      out.pinged = true;
      out.pingUntil = now + std::chrono::milliseconds(kPingMs);
      return true;
    }
  } else if (now < out.pingUntil) {
    return true;
  }
  VELTLOG(WARN) << m_log << "Timeout waiting for response from domain : closing socket and reconnecting (no answer to "
                << VRP::CommandName(r.message.command()) << " for " << node << " within " << within
                << ", nor from router0)";
  const std::string text = node == kRouterId ? "router0 did not answer within " + within
                                             : node + " did not answer within " + within + ", nor router0";
  return Finish(lane, CPBufUtils::MkErrorResponse(r.message, std::string(VRP::kRouterSilentReply) + text), true);
}

bool CReqDispatcherThread::CServe::Finish(Lane& lane, const VRP::Message& reply, bool replaceConnection) {
  const Caller caller = lane.out->request.caller;
  lane.out.reset();
  if (!Answer(caller, reply)) return false;
  return !replaceConnection || ReplaceConnection(lane);
}

bool CReqDispatcherThread::CServe::ReplaceConnection(Lane& lane) {
  // A fresh connection (with the certificates read again): what the old one gets later reaches nobody.
  lane.handshakes.reset();
  lane.socket.Close();
  return Connect(lane);
}

bool CReqDispatcherThread::CServe::Connect(Lane& lane) {
  lane.refused.clear();
  lane.handshakes.reset();
  lane.socket = m_owner.MakeExternalSocket(m_context);
  if (lane.socket.get() == nullptr) return false;
  lane.handshakes = std::make_unique<veltor::cplane::CHandshakes>(m_context, lane.socket.get(), m_owner.nodeId);
  if (m_owner.ConnectExternal(lane.socket.get())) return true;
  lane.handshakes.reset();
  lane.socket.Close();
  return false;
}

bool CReqDispatcherThread::CServe::ReadHandshakes(Lane& lane) {
  if (!lane.handshakes || !lane.handshakes->Drain()) return true;
  lane.refused = lane.handshakes->Refusal();
  VELTLOG(WARN) << m_log << "router0 refused this node's connection: " << lane.refused;
  if (!lane.out) return true;
  const Request& r = lane.out->request;
  const std::string asked = VRP::CommandName(r.message.command()) + std::string(" for ") + Destination(r.message);
  VELTLOG(WARN) << m_log << "Gave up " << asked << ": its connection was refused";
  // Sent on a connection that never got through, it reached nobody; on one that had, it may have.
  const std::string text =
      lane.handshakes->Succeeded()
          ? std::string(VRP::kRouterSilentReply) + "router0 refused this node's connection while " + asked +
                " was out (" + lane.refused + "): whether it reached " + Destination(r.message) + " is not known"
          : "router0 did not take " + asked + ": " + lane.refused;
  return Finish(lane, CPBufUtils::MkErrorResponse(r.message, text), false);
}

const std::string& CReqDispatcherThread::CServe::TookNothing(Lane& lane) {
  if (lane.handshakes) lane.handshakes->Drain();
  lane.refused = lane.handshakes && !lane.handshakes->Refusal().empty()
                     ? lane.handshakes->Refusal()
                     : "this node's connection to router0 takes nothing (refused, or closed for a fault)";
  return lane.refused;
}

CReqDispatcherThread::CReqDispatcherThread(const std::string& nodeIdIn, const std::string& internal,
                                           const std::string& frontend, const std::string& nodeCert,
                                           const std::string& domainCert)
    : nodeId(nodeIdIn),
      internalEndpoint(internal),
      frontendEndpoint(frontend),
      logPrefix("[CTLREQ][" + nodeIdIn + "] "),
      nodeCertFile(nodeCert),
      domainCertFile(domainCert) {}

CReqDispatcherThread::~CReqDispatcherThread() = default;

bool CReqDispatcherThread::Stopping(int timeoutMs) const {
  if (stopFd < 0) return false;
  pollfd p = {stopFd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & POLLIN) != 0;
}

void CReqDispatcherThread::EndOnCommand() {
  VELTLOG(INFO) << logPrefix << "Rcv " << VRP::CommandName(VRP::Message_Command_SUBSYSTEM_EXIT);
  VELTLOG(INFO) << logPrefix << "Exiting subsystem thread due to command ";
  exitRequested = true;
}

void CReqDispatcherThread::operator()() {
  startTime.SetNow();
  VELTLOG(INFO) << logPrefix << "Thread entering loop at time " << startTime.to_s();
  exitRequested = false;
  int pauseSecs = 1;
  while (true) {
    {
      VRP::CZmqContext context;
      CServe(*this, context.get()).Run();
    }
    if (exitRequested || Stopping()) break;
    VELTLOG(ERROR) << logPrefix << "Requester sockets closed after a failure, restarting in " << pauseSecs
                   << " s";
    if (Stopping(pauseSecs * 1000)) break;
    pauseSecs = std::min(pauseSecs * 2, kMaxRestartPauseSecs);
  }
  VELTLOG(INFO) << logPrefix << "Thread exiting on user request";
}

VRP::CZmqSocket CReqDispatcherThread::ConnectExternalSocket(void* context) {
  VRP::CZmqSocket socket = MakeExternalSocket(context);
  if (socket.get() == nullptr || !ConnectExternal(socket.get())) return VRP::CZmqSocket();
  return socket;
}

VRP::CZmqSocket CReqDispatcherThread::MakeExternalSocket(void* context) {
  // A DEALER that frames like a REQ socket (an empty delimiter first), so that the router sees the same
  // frames, but that can tell whose reply arrives. Each connection has an identity of its own, so the one
  // that replaces a connection given up never waits for the router to see the old one go.
  VRP::CZmqSocket socket(context, ZMQ_DEALER);
  socket.SetOption(ZMQ_LINGER, kExternalLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  const std::string identity = veltor::cplane::ConnectionIdentity(nodeId);
  zmq_setsockopt(socket.get(), ZMQ_IDENTITY, identity.data(), identity.size());
  if (!nodeCertFile.empty() &&
      !veltor::cplane::SecureClientSocket(socket.get(), nodeCertFile, domainCertFile, logPrefix, logPrefix, frontendEndpoint))
    return VRP::CZmqSocket();
  return socket;
}

bool CReqDispatcherThread::ConnectExternal(void* socket) {
  if (zmq_connect(socket, frontendEndpoint.c_str()) != 0) {
    const int err = errno;
    VELTLOG(ERROR) << logPrefix << "EXTERNAL REQ failed zmq_connect at " << frontendEndpoint
                   << " e=" << CPrintErrno(err).text() << " ze=" << zmq_strerror(err);
    return false;
  }
  VELTLOG(INFO) << logPrefix << "EXTERNAL REQ  socket connected at " << frontendEndpoint;
  return true;
}

VRP::CZmqSocket CReqDispatcherThread::BindInternalSocket(void* context) {
  // A ROUTER, so that a caller that comes while another request is out can be answered (busy) meanwhile; the
  // callers' REQ sockets see it as the REP socket it once was.
  VRP::CZmqSocket socket(context, ZMQ_ROUTER);
  socket.SetOption(ZMQ_LINGER, kInternalLingerMs);
  veltor::cplane::ApplyMessageLimit(socket.get());
  if (zmq_bind(socket.get(), internalEndpoint.c_str()) != 0) {
    const int err = errno;
    const std::string text = CPrintErrno(err).text();
    VELTLOG(ERROR) << logPrefix << "INTERNAL REP zmq_bind fail e=" << text << " sock= " << internalEndpoint
                   << " e=" << text << " ze=" << zmq_strerror(err);
    return VRP::CZmqSocket();
  }
  VELTLOG(INFO) << logPrefix << "INTERNAL REP bind success  at " << internalEndpoint;
  return socket;
}

