#include "engine/hublink/MultiHomedSocket.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/DrainedClose.h"
#include "engine/hublink/FlushBuffer.h"
#include "idl/FlusherFraming.h"

namespace config = veltor::utils::config;
using veltor::hublink::SendNonBlocking;
using veltor::hublink::SendOutcome;

namespace {

constexpr int kStartupTimeoutUsecs = 100000;
constexpr int kStartupRetries = 40;
constexpr int kFlushTimeoutUsecs = 100000;
constexpr int kFlushRetries = 30;
constexpr int kNoopAttempts = 3;
constexpr int kNoopWaitUsecs = 1000000;
constexpr int kConnectWaitMs = 1000;
constexpr int kBurst = 1000;

}  // namespace

CMultiHomedSocket::CMultiHomedSocket(std::string name, std::string pullEndpoint, std::vector<std::string> endpoints)
    : m_strName(std::move(name)),
      m_pContext(std::make_shared<VRP::CZmqContext>()),
      m_pStop(std::make_shared<veltor::hublink::CStopSignal>()),
      m_strPullEndpoint(std::move(pullEndpoint)),
      m_vecEndpoints(std::move(endpoints)),
      m_nHealthCheckSeconds(config::GetInt(g_strConfigFile, "//Domain/HealthCheckSeconds", 300)) {}

CMultiHomedSocket::CMultiHomedSocket(std::string name, std::string pullEndpoint, std::string primary,
                                     std::string backup)
    : CMultiHomedSocket(std::move(name), std::move(pullEndpoint), {std::move(primary), std::move(backup)}) {}

std::string CMultiHomedSocket::BufferFileName(int hub) const {
  return config::GetString(g_strConfigFile, "//App/RunStateDirectory") + "/zmq-flush-buffer-" + m_strName + "-" +
         std::to_string(hub) + ".dat";
}

// What one run of the thread owns: its sockets, the hubs' states and buffer writers, and the counters. Made
// by the thread body on the thread, never copied, never seen by another thread.
class CMultiHomedRun {
 public:
  explicit CMultiHomedRun(const CMultiHomedSocket& mh)
      : m_mh(mh), m_hubs(mh.m_vecEndpoints.size()), m_ctx(mh.m_pContext->get()) {}
  ~CMultiHomedRun() { CloseSockets(); }
  CMultiHomedRun(const CMultiHomedRun&) = delete;
  CMultiHomedRun& operator=(const CMultiHomedRun&) = delete;

  void Run();

 private:
  struct Hub {
    void* ctx = nullptr;  // the PUSH socket's own context, which its drained close ends
    void* push = nullptr;
    std::unique_ptr<veltor::hublink::CDrainedClose> closer;  // from the socket's making to its close
    void* monitor = nullptr;  // PAIR end of the PUSH socket's monitor (the closer's); null when there is none
    bool connected = false;
    bool dropped = false;  // a connection went down since the hub was last put in data flow or blackballed
    HUBSTATE_T state = HUB_DATAFLOW;
    std::unique_ptr<CFlushBufferWriter> writer;  // exactly while blackballed
    int64_t lostBuffer = 0;                      // messages of this flush the buffer file did not take
    int64_t lostUnsent = 0;                      // messages of this flush not sent with a retry count of 0
    int64_t taken = 0;                           // messages its socket took since its monitor was last read
  };

  void OpenSockets();
  void OpenHub(size_t i);
  void CloseSockets();
  void WaitForConnections();
  void DrainMonitors();
  void ReadMonitor(size_t i);
  void OnEvent(size_t i, uint16_t event);
  bool TakesMessages(size_t i);
  void StartupReplay();
  void Loop();
  void Drain();
  void HandleOne();
  void StartFlush();
  void HealthPass(int timeoutUsecs, int retries);
  bool Replay(size_t i, int timeoutUsecs, int retries, const char* line);
  void Forward();
  void Blackball(size_t i);
  void Buffer(size_t i, bool counted);
  void ReportLosses();
  bool TestWithNoop(size_t i);
  std::string BufferPath(size_t i) const;
  void ResetCounters();

  const CMultiHomedSocket& m_mh;
  std::vector<Hub> m_hubs;
  void* m_ctx;
  void* m_pPullSocket = nullptr;

  int64_t msgs_in = 0, msgs_ok = 0, msgs_buff = 0, bytes_in = 0, bytes_ok = 0, bytes_buff = 0;
  int64_t m_nRecvLost = 0;  // since the thread started
  int64_t m_nAtRisk = 0;    // since the thread started
  bool m_bEngineClosed = false;  // the engine's CLOSE_ENGINE came in: its flush socket sends nothing more
  bool m_bLast = false;          // the message in hand is that CLOSE_ENGINE
  int m_nTimeoutUsecs = kFlushTimeoutUsecs;
  int m_nRetries = kFlushRetries;
  CVeltTime m_lastHealthCheck;

  FLUSHER::Message m_msg;  // the message in hand, and its one serialized form for every hub and file
  std::string m_bytes;
};

void CMultiHomedSocket::operator()() {
  CMultiHomedRun run(*this);
  run.Run();
}

// ---- Sockets ----

void CMultiHomedRun::OpenSockets() {
  const std::string& name = m_mh.m_strName;
  m_pPullSocket = zmq_socket(m_ctx, ZMQ_PULL);
  if (m_pPullSocket == nullptr) {
    VELTLOG(ERROR) << "[MULTIHOME]" << name << " zmq_socket()  " << " failed err = " << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_socket  in MultiHomedSocket");
  }
  if (zmq_bind(m_pPullSocket, m_mh.m_strPullEndpoint.c_str()) != 0) {
    VELTLOG(ERROR) << "[MULTIHOME]" << name << " zmq_bind() on " << m_mh.m_strPullEndpoint << " failed err = "
                   << zmq_strerror(zmq_errno());
    throw std::domain_error("Unable to PULL  zmq_bind  in MultiHomedSocket");
  }
  for (size_t i = 0; i < m_hubs.size(); ++i) OpenHub(i);
}

void CMultiHomedRun::OpenHub(size_t i) {
  const std::string& name = m_mh.m_strName;
  const std::string& endpoint = m_mh.m_vecEndpoints[i];
  Hub& hub = m_hubs[i];
  // A context per hub, as the drained close ends the socket's context to learn that its queue went out.
  hub.ctx = zmq_ctx_new();
  hub.push = hub.ctx != nullptr ? zmq_socket(hub.ctx, ZMQ_PUSH) : nullptr;
  if (hub.push == nullptr) {
    VELTLOG(ERROR) << "[MULTIHOME]" << name << "zmq_connect to PUSH  [" << endpoint << "]" << " e="
                   << zmq_strerror(zmq_errno());
    if (hub.ctx != nullptr) zmq_ctx_term(hub.ctx);
    hub.ctx = nullptr;
    return;
  }
  // A PUSH socket takes messages only for a connection that is up, so a hub that is down makes a send
  // block (and its messages go to the buffer file) instead of filling a queue that may never be delivered.
  const int immediate = 1;
  zmq_setsockopt(hub.push, ZMQ_IMMEDIATE, &immediate, sizeof immediate);

  // The close waits until the hub has read everything, for as long as it keeps reading; its monitor, made
  // before the connect so that the first connection's events are not missed, is the hub's one monitor.
  hub.closer = std::make_unique<veltor::hublink::CDrainedClose>(
      hub.ctx, hub.push, "[MULTIHOME]" + name + " hub [" + std::to_string(i) + "] ", ZMQ_EVENT_HANDSHAKE_SUCCEEDED,
      [this, i](uint16_t event) { OnEvent(i, event); });
  hub.monitor = hub.closer->monitor();
  if (hub.monitor == nullptr) {
    // Without the monitor the NOOP alone tells whether the hub takes messages.
    hub.connected = true;
    VELTLOG(WARN) << "[MULTIHOME]" << name << " no connection monitor for hub [" << i << "] " << endpoint
                  << " err = " << zmq_strerror(zmq_errno());
  }

  if (zmq_connect(hub.push, endpoint.c_str()) != 0) {
    VELTLOG(ERROR) << "[MULTIHOME]" << name << "zmq_connect to PUSH  [" << endpoint << "]" << " e="
                   << zmq_strerror(zmq_errno());
    hub.closer.reset();
    zmq_close(hub.push);
    zmq_ctx_term(hub.ctx);
    hub.monitor = nullptr;
    hub.push = nullptr;
    hub.ctx = nullptr;
    hub.connected = false;
  }
}

void CMultiHomedRun::CloseSockets() {
  // One hub after the other: a hub not yet closed keeps its connection, and reads on meanwhile.
  for (Hub& hub : m_hubs) {
    if (hub.push != nullptr) hub.closer->Close(hub.ctx, CMultiHomedSocket::kStopLingerMs);
    hub.closer.reset();
    hub.monitor = nullptr;
    hub.push = nullptr;
    hub.ctx = nullptr;
  }
  if (m_pPullSocket != nullptr) {
    const int linger = 0;
    zmq_setsockopt(m_pPullSocket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(m_pPullSocket);
  }
  m_pPullSocket = nullptr;
}

// ---- Connection state ----

void CMultiHomedRun::ReadMonitor(size_t i) {
  Hub& hub = m_hubs[i];
  hub.closer->ReadMonitor();
  hub.taken = 0;  // what came before this read went to a connection seen up after it
}

void CMultiHomedRun::OnEvent(size_t i, uint16_t event) {
  Hub& hub = m_hubs[i];
  if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && !hub.connected) {
    hub.connected = true;
    VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " connection up to hub [" << i << "] "
                  << m_mh.m_vecEndpoints[i];
  } else if (event == ZMQ_EVENT_DISCONNECTED && hub.connected) {
    hub.connected = false;
    hub.dropped = true;
    VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " connection down to hub [" << i << "] "
                  << m_mh.m_vecEndpoints[i];
    if (hub.taken > 0) {
      // The connection may already have ended when these were handed over; a PUSH socket gets no
      // acknowledgement, so nothing tells whether the hub has them.
      m_nAtRisk += hub.taken;
      VELTLOG(WARN) << "[MULTIHOME]" << m_mh.m_strName << " hub [" << i << "] " << hub.taken
                    << " messages at risk: handed to its connection after it was last seen up"
                    << " (at risk since start: " << m_nAtRisk << ")";
    }
  }
}

// Asked before every hand-over to hub i's socket. ZMQ_IMMEDIATE alone does not keep messages from a dead
// connection: the PUSH socket learns of the connection's end only when it processes its commands, which a send
// does at most about once a millisecond, and until then it queues messages to the dead connection, which drops
// them. The monitor learns of the end first, and reading it before each hand-over closes that window.
bool CMultiHomedRun::TakesMessages(size_t i) {
  Hub& hub = m_hubs[i];
  if (hub.monitor != nullptr) ReadMonitor(i);
  return hub.connected && !hub.dropped;
}

void CMultiHomedRun::DrainMonitors() {
  for (size_t i = 0; i < m_hubs.size(); ++i)
    if (m_hubs[i].monitor != nullptr) ReadMonitor(i);
}

// Gives the hubs up to a second to connect, as much as the start-up replay needs, and no longer than that.
void CMultiHomedRun::WaitForConnections() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  for (;;) {
    DrainMonitors();
    std::vector<zmq_pollitem_t> items = {{nullptr, m_mh.m_pStop->fd(), ZMQ_POLLIN, 0}};
    bool waiting = false;
    for (const Hub& hub : m_hubs) {
      if (hub.push != nullptr && !hub.connected) waiting = true;
      if (hub.monitor != nullptr) items.push_back({hub.monitor, 0, ZMQ_POLLIN, 0});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!waiting || left <= 0) return;
    if (zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(left)) < 0 && zmq_errno() != EINTR)
      return;
    if (items[0].revents != 0) return;
  }
}

// ---- Thread body ----

void CMultiHomedRun::Run() {
  try {
    OpenSockets();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " thread ends, no flush reaches a hub: " << e.what();
    return;
  }
  WaitForConnections();
  m_lastHealthCheck.SetNow();
  StartupReplay();
  m_nTimeoutUsecs = kFlushTimeoutUsecs;
  m_nRetries = kFlushRetries;
  Loop();

  ReportLosses();
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    const Hub& hub = m_hubs[i];
    if (hub.state == HUB_BLACKBALLED)
      VELTLOG(WARN) << "[MULTIHOME]" << m_mh.m_strName << " stopping with hub [" << i << "] blackballed: "
                    << (hub.writer ? hub.writer->Records() : 0) << " messages left unsent in "
                    << (hub.writer ? hub.writer->path() : std::string("no buffer file"));
  }
  CloseSockets();
  VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " stopped";
}

void CMultiHomedRun::StartupReplay() {
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    const std::string path = BufferPath(i);
    if (path.empty() || !MiscUtils::ValidFile(path)) continue;
    const int timeout = config::GetInt(g_strConfigFile, "//Domain/FlushTimeoutUsecs", kStartupTimeoutUsecs);
    const int retries = config::GetInt(g_strConfigFile, "//Domain/FlushRetries", kStartupRetries);
    if (!m_hubs[i].connected) {
      // Nothing could take the records now; newer messages queue behind them until the hub is back.
      VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " hub [" << i << "] not connected, keeping "
                    << path << " for the next health check";
      Blackball(i);
      continue;
    }
    Replay(i, timeout, retries, "///// On startup : Will pump the buffer file ");
  }
}

void CMultiHomedRun::Loop() {
  std::vector<zmq_pollitem_t> items = {{nullptr, m_mh.m_pStop->fd(), ZMQ_POLLIN, 0},
                                       {m_pPullSocket, 0, ZMQ_POLLIN, 0}};
  std::vector<size_t> monitored;
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    if (m_hubs[i].monitor == nullptr) continue;
    items.push_back({m_hubs[i].monitor, 0, ZMQ_POLLIN, 0});
    monitored.push_back(i);
  }
  for (;;) {
    if (zmq_poll(items.data(), static_cast<int>(items.size()), -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " zmq_poll failed err = " << zmq_strerror(zmq_errno());
      return;
    }
    for (size_t k = 0; k < monitored.size(); ++k)
      if (items[2 + k].revents != 0) ReadMonitor(monitored[k]);
    if (items[0].revents != 0) {
      Drain();
      return;
    }
    if ((items[1].revents & ZMQ_POLLIN) != 0) {
      // A burst is taken without a poll per message; the bound keeps a stop request and the connection
      // events from waiting behind a long one.
      int events = ZMQ_POLLIN;
      size_t len = sizeof events;
      for (int n = 0; n < kBurst && (events & ZMQ_POLLIN) != 0; ++n) {
        HandleOne();
        if (zmq_getsockopt(m_pPullSocket, ZMQ_EVENTS, &events, &len) != 0) break;
      }
      // Connections seen up after the burst ended after its hand-overs, if they end: what their queues still
      // hold then is beyond the socket's knowing, so it is not counted as at risk.
      DrainMonitors();
    }
  }
}

void CMultiHomedRun::Drain() {
  zmq_pollitem_t item = {m_pPullSocket, 0, ZMQ_POLLIN, 0};
  int64_t drained = 0;
  // CLOSE_ENGINE is the last message of the engine's one flush socket: nothing can follow it. The quiet
  // time only bounds the wait for an engine that never sends it.
  while (!m_bEngineClosed && zmq_poll(&item, 1, CMultiHomedSocket::kDrainQuietMs) > 0 &&
         (item.revents & ZMQ_POLLIN) != 0) {
    DrainMonitors();
    HandleOne();
    ++drained;
  }
  if (drained > 0)
    VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " forwarded " << drained << " messages that came in after stop";
  if (m_bEngineClosed)
    VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " stopping after the engine's CLOSE_ENGINE";
  else
    VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " stopping without the engine's CLOSE_ENGINE, after "
                  << CMultiHomedSocket::kDrainQuietMs << " ms without a message";
}

// ---- One message ----

void CMultiHomedRun::HandleOne() {
  try {
    FLUSHER::Recv(m_pPullSocket, m_msg);
  } catch (const std::exception& e) {
    ++m_nRecvLost;
    VELTLOG(ERROR) << "MULTIHOME" << m_mh.m_strName << "Lost message due to Recv() exception  : ignoring. Err= "
                   << e.what() << " (lost since start: " << m_nRecvLost << ")";
    return;
  }
  try {
    m_msg.SerializePartialToString(&m_bytes);
    ++msgs_in;
    bytes_in += static_cast<int64_t>(m_bytes.size());

    const FLUSHER::Message::Command command = m_msg.command();
    m_bLast = command == FLUSHER::Message::CLOSE_ENGINE;
    if (command == FLUSHER::Message::BEGIN_ENGINE_FLUSH) StartFlush();
    if (command == FLUSHER::Message::END_ENGINE_FLUSH)
      VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " msgs_in=" << msgs_in << ",bytes_in=" << bytes_in
                    << ",msgs_ok=" << msgs_ok << ",bytes_ok=" << bytes_ok << ",msgs_buff=" << msgs_buff
                    << ",bytes_buff=" << bytes_buff;
    Forward();
    if (command == FLUSHER::Message::END_ENGINE_FLUSH) ReportLosses();
    if (command == FLUSHER::Message::CLOSE_ENGINE) m_bEngineClosed = true;
  } catch (const std::exception& e) {
    // Nothing above throws but for want of memory; the thread must outlive even that.
    ++m_nRecvLost;
    VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " message lost for the hubs it had not reached: "
                   << e.what() << " (lost since start: " << m_nRecvLost << ")";
  }
}

void CMultiHomedRun::ResetCounters() { msgs_in = msgs_ok = msgs_buff = bytes_in = bytes_ok = bytes_buff = 0; }

void CMultiHomedRun::StartFlush() {
  const int timeout = config::GetInt(g_strConfigFile, "//Domain/FlushTimeoutUsecs", kFlushTimeoutUsecs);
  const int retries = config::GetInt(g_strConfigFile, "//Domain/FlushRetries", kFlushRetries);
  ReportLosses();  // what went missing between two flushes
  ResetCounters();
  const CVeltTime now = CVeltTime::Now();
  if (static_cast<int64_t>(now.tv_sec) - m_lastHealthCheck.tv_sec >= m_mh.m_nHealthCheckSeconds) {
    HealthPass(timeout, retries);
    m_lastHealthCheck.SetNow();
  }
  m_nTimeoutUsecs = timeout;
  m_nRetries = retries;
}

void CMultiHomedRun::Forward() {
  const std::string& name = m_mh.m_strName;
  const int64_t size = static_cast<int64_t>(m_bytes.size());
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    Hub& hub = m_hubs[i];
    if (hub.state == HUB_BLACKBALLED) {
      Buffer(i, true);
      continue;
    }
    if (m_nRetries <= 0) {
      ++hub.lostUnsent;
      continue;
    }
    if (hub.push != nullptr && !TakesMessages(i)) {
      VELTLOG(ERROR) << "[MULTIHOME]" << name << " hub [" << i << "] connection "
                     << (hub.connected ? "went down and came back" : "down") << " will BLACKBALL ";
      Blackball(i);
      Buffer(i, false);
      continue;
    }
    int err = 0;
    // The closer follows the engine's last message out of the socket's queue, so that the close waits for
    // it and everything before it to reach the hub.
    const SendOutcome outcome = m_bLast && hub.closer
                                    ? hub.closer->SendLast(m_bytes, m_nRetries, m_nTimeoutUsecs, err)
                                    : SendNonBlocking(hub.push, m_bytes, m_nRetries, m_nTimeoutUsecs, err);
    switch (outcome) {
      case SendOutcome::kSent:
        ++hub.taken;
        ++msgs_ok;
        bytes_ok += size;
        break;
      case SendOutcome::kBlocked:
        VELTLOG(ERROR) << "[MULTIHOME]" << name << " zmq_send() BLOCKING [" << i << "]  for retry= " << m_nRetries
                       << "intervals of timeout=" << m_nTimeoutUsecs << "secs will BLACKBALL ";
        Blackball(i);
        Buffer(i, false);
        break;
      case SendOutcome::kFailed:
        // A hub that refuses a message is treated like one that does not take it: the message must still
        // reach the other hubs and this hub's buffer file.
        VELTLOG(ERROR) << "[MULTIHOME]" << name << " zmq_send() to hub [" << i << "] failed err = " << zmq_strerror(err)
                       << " will BLACKBALL ";
        Blackball(i);
        Buffer(i, false);
        break;
    }
  }
}

// ---- Blackballing and buffer files ----

std::string CMultiHomedRun::BufferPath(size_t i) const {
  try {
    return m_mh.BufferFileName(static_cast<int>(i));
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " no buffer file for hub [" << i << "]: " << e.what();
    return {};
  }
}

void CMultiHomedRun::Blackball(size_t i) {
  Hub& hub = m_hubs[i];
  hub.state = HUB_BLACKBALLED;
  hub.dropped = false;  // from here on only a drop during the replay that ends this matters
  hub.writer = std::make_unique<CFlushBufferWriter>();
  const std::string path = BufferPath(i);
  if (path.empty()) return;  // every message for the hub is now counted as lost
  if (!hub.writer->Open(path))
    VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " cannot open buffer file " << path
                   << " err = " << strerror(errno);
  VELTLOG(INFO) << "[MULTIHOME]" << m_mh.m_strName << " Redirecting to buffer " << path;
}

void CMultiHomedRun::Buffer(size_t i, bool counted) {
  Hub& hub = m_hubs[i];
  if (!hub.writer || !hub.writer->Append(m_bytes)) {
    ++hub.lostBuffer;
    return;
  }
  if (counted) {
    ++msgs_buff;
    bytes_buff += static_cast<int64_t>(m_bytes.size());
  }
}

void CMultiHomedRun::ReportLosses() {
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    Hub& hub = m_hubs[i];
    if (hub.lostBuffer > 0)
      VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " hub [" << i << "] lost " << hub.lostBuffer
                     << " messages: buffer file "
                     << (hub.writer && !hub.writer->path().empty() ? hub.writer->path() : std::string("(none)"))
                     << " cannot be written";
    if (hub.lostUnsent > 0)
      VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " hub [" << i << "] lost " << hub.lostUnsent
                     << " messages: //Domain/FlushRetries is " << m_nRetries << ", nothing is sent to it";
    hub.lostBuffer = 0;
    hub.lostUnsent = 0;
  }
}

// ---- Health checks and replays ----

bool CMultiHomedRun::TestWithNoop(size_t i) {
  FLUSHER::Message noop;
  noop.set_command(FLUSHER::Message::NOOP);
  noop.set_probe_id(g_strProbeID);
  noop.mutable_noop()->set_text("testing blocked from " + m_mh.m_strName);
  std::string bytes;
  noop.SerializePartialToString(&bytes);
  int err = 0;
  const SendOutcome sent = SendNonBlocking(m_hubs[i].push, bytes, kNoopAttempts, kNoopWaitUsecs, err);
  if (sent == SendOutcome::kFailed)
    VELTLOG(ERROR) << "[MULTIHOME]" << m_mh.m_strName << " Testing zmq_send   " << " failed err = " << zmq_strerror(err);
  return sent == SendOutcome::kSent;
}

void CMultiHomedRun::HealthPass(int timeoutUsecs, int retries) {
  const std::string& name = m_mh.m_strName;
  DrainMonitors();
  for (size_t i = 0; i < m_hubs.size(); ++i) {
    if (m_hubs[i].state != HUB_BLACKBALLED) continue;
    VELTLOG(INFO) << "[MULTIHOME]" << name << " Testing with NOOP if the backend is online : id=" << i;
    // A NOOP taken proves a live connection only because the socket takes nothing without one; the monitor
    // spares the NOOP's wait when the connection is known to be down. Connections that went down before
    // this one came up cost nothing more: the hub's messages since then are all in its buffer file.
    if (m_hubs[i].connected) m_hubs[i].dropped = false;
    if (!m_hubs[i].connected || !TestWithNoop(i)) {
      VELTLOG(INFO) << "[MULTIHOME]" << name << " Testing with NOOP if the backend is online : id=" << i
                    << " STILLDOWN";
      continue;
    }
    VELTLOG(INFO) << "[MULTIHOME]" << name << " ++++ Socket is now open, switching state to data flow id=" << i;
    Replay(i, timeoutUsecs, retries, " ---- Will pump the buffer file ");
  }
}

// Replays hub i's buffer file, if any, and puts the hub in data flow when every record went out. A replay
// that stops keeps the hub blackballed, with the file holding what is left: new messages then queue behind
// the old ones, so the hub still gets everything in order.
bool CMultiHomedRun::Replay(size_t i, int timeoutUsecs, int retries, const char* line) {
  const std::string& name = m_mh.m_strName;
  Hub& hub = m_hubs[i];
  hub.writer.reset();  // every record is in the file already; the replay may rewrite it
  const std::string path = BufferPath(i);
  bool done = true;
  if (!path.empty() && MiscUtils::ValidFile(path)) {
    VELTLOG(INFO) << "[MULTIHOME]" << name << line << path;
    CFlushBufferPump pump;
    pump.SetParameters(timeoutUsecs, retries);
    // A connection that goes down during the replay stops it at the next record, which stays in the file.
    int32_t counted = 0;
    done = pump.Pump(path, hub.push, [&] {
      hub.taken += pump.Sent() - counted;
      counted = pump.Sent();
      return TakesMessages(i);
    });
    hub.taken += pump.Sent() - counted;
    if (!done) VELTLOG(ERROR) << "[MULTIHOME]" << name << " ---- Error pumping " << strerror(errno);
  }
  if (done) {
    hub.state = HUB_DATAFLOW;
  } else {
    Blackball(i);
  }
  return done;
}
