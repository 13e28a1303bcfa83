#include "engine/hublink/DrainedClose.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "engine/hublink/HubSend.h"
#include "idl/FlusherFraming.h"

namespace veltor::hublink {

namespace {

constexpr int kSampleMs = 5;  // how often the bytes a connection holds are read while nothing else wakes us
const char* const kLastMessage = "the last message";
// How long a hub that read everything has to close its side once told the input ended (AwaitHubEnd): it takes
// at most a read of its socket (8 KB of messages) beyond its queue by then.
constexpr int kHubEndMs = 5000;

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Marked frames ZeroMQ has handed to the connection are kept while the hub may still not have read them: a
// connection holds at most a socket buffer (a few hundred KB), so one this far back in the stream has been read.
constexpr uint64_t kKeptStreamBytes = 64u << 20;
constexpr size_t kKeptMarks = 256;

// One sock_diag question about the unix socket of inode `inode` (`show`): the payload of the answer's attribute
// `attribute` into `out`. False when the kernel gives none.
bool AskUnixDiag(uint32_t inode, uint32_t show, uint16_t attribute, void* out, size_t size) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = inode;
  ask.request.udiag_show = show;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;  // no cookie
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  alignas(nlmsghdr) char answer[8192];
  pollfd p = {nl, POLLIN, 0};
  if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask &&
      poll(&p, 1, 1000) > 0) {
    ssize_t left = recv(nl, answer, sizeof answer, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); !found && left > 0 && NLMSG_OK(h, static_cast<size_t>(left));
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) break;
      const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (diag->udiag_ino != inode) continue;
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(diag) + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != attribute || RTA_PAYLOAD(a) < size) continue;
        memcpy(out, RTA_DATA(a), size);
        found = true;
        break;
      }
    }
  }
  close(nl);
  return found;
}

// The bytes the other end of the unix stream connection `fd` has still to read, its receive queue, which holds
// what this end wrote and the hub did not read; -1 when that cannot be told (a TCP connection, whose peer's
// reading does not show on this side).
long PeerUnreadBytes(int fd) {
  struct stat st {};
  int domain = 0;
  socklen_t length = sizeof domain;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
      domain != AF_UNIX)
    return -1;
  uint32_t peer = 0;
  unix_diag_rqlen queues{};
  if (!AskUnixDiag(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof peer) ||
      peer == 0 || !AskUnixDiag(peer, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queues, sizeof queues))
    return -1;
  return static_cast<long>(queues.udiag_rqueue);
}

}  // namespace

// The last frame's bytes live here until ZeroMQ releases them, which it does once its connection's engine
// has encoded them: the queue in front of the connection is empty from then on.
struct CDrainedClose::Last {
  std::string bytes;
  CStopSignal released;
  static void Free(void*, void* hint) { static_cast<Last*>(hint)->released.Raise(); }
};

// A marked frame's bytes, released by ZeroMQ's I/O thread as the last frame's are.
struct CDrainedClose::Mark {
  std::string bytes;
  std::string what;
  int64_t messages = 0;
  uint64_t streamEnd = 0;  // FlushStreamBytes once it was sent: where it ends in the stream
  bool counted = false;    // among what the close says the hub never got
  std::atomic<bool> released{false};
  static void Free(void*, void* hint) { static_cast<Mark*>(hint)->released.store(true, std::memory_order_release); }
};

CDrainedClose::CDrainedClose(void* context, void* socket, std::string name, int ownerEvents, EventSink sink)
    : m_socket(socket), m_name(std::move(name)), m_sink(std::move(sink)), m_counted(CountFlushStream(socket)) {
  const std::string endpoint = "inproc://drained-close-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  if (zmq_socket_monitor(socket, endpoint.c_str(),
                         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED | ownerEvents) != 0)
    return;
  m_monitor = zmq_socket(context, ZMQ_PAIR);
  if (m_monitor != nullptr && zmq_connect(m_monitor, endpoint.c_str()) != 0) {
    zmq_close(m_monitor);
    m_monitor = nullptr;
  }
  if (m_monitor == nullptr) zmq_socket_monitor(socket, nullptr, 0);
}

CDrainedClose::~CDrainedClose() {
  if (m_counted && m_socket != nullptr) StopCountingFlushStream(m_socket);
  if (m_monitor != nullptr) zmq_close(m_monitor);
  if (m_held >= 0) close(m_held);
}

void CDrainedClose::ReadMonitor() {
  if (m_monitor == nullptr) return;
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  while (zmq_msg_recv(&frame, m_monitor, ZMQ_DONTWAIT) >= 0) {
    uint16_t event = 0;
    uint32_t value = 0;
    if (zmq_msg_size(&frame) >= sizeof event + sizeof value) {
      memcpy(&event, zmq_msg_data(&frame), sizeof event);
      memcpy(&value, static_cast<const char*>(zmq_msg_data(&frame)) + sizeof event, sizeof value);
    }
    while (zmq_msg_more(&frame) && zmq_msg_recv(&frame, m_monitor, 0) >= 0) {
    }  // the endpoint frame
    const int fd = static_cast<int>(value);
    if (event == ZMQ_EVENT_CONNECTED) {
      m_fd = fd;
      ++m_connection;
    } else if ((event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CLOSED) && fd == m_fd) {
      m_fd = -1;
      ++m_connection;
    }
    if (m_sink) m_sink(event);
  }
  zmq_msg_close(&frame);
}

int CDrainedClose::ConnectionFd() {
  ReadMonitor();
  return m_fd;
}

bool CDrainedClose::ConnectionUp() { return m_monitor == nullptr || ConnectionFd() >= 0; }

// Keeps m_held a copy of the live connection's descriptor, or of none.
void CDrainedClose::Hold() {
  if (m_held >= 0 && m_connection != m_heldConnection) {
    close(m_held);
    m_held = -1;
  }
  if (m_held < 0 && m_fd >= 0) {
    m_held = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    m_heldConnection = m_connection;
  }
}

bool CDrainedClose::ConnectionFull() const {
  pollfd p = {m_held, POLLOUT, 0};
  return m_held >= 0 && poll(&p, 1, 0) == 0;
}

long CDrainedClose::Outq() const {
  int outq = 0;
  if (m_held < 0 || ioctl(m_held, SIOCOUTQ, &outq) != 0) return -1;
  return outq;
}

namespace {

void InitFrame(zmq_msg_t& frame, std::string& bytes, zmq_free_fn* free, void* hint) {
  if (zmq_msg_init_data(&frame, bytes.data(), bytes.size(), free, hint) != 0)
    CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/Flusher/zmq_send");
}

}  // namespace

void CDrainedClose::SendLast(const std::string& bytes) {
  auto last = std::make_unique<Last>();
  last->bytes = bytes;
  zmq_msg_t frame;
  InitFrame(frame, last->bytes, &Last::Free, last.get());
  // ZeroMQ owns the bytes until it calls Free, at the latest when the context ends in Close.
  Adopt(std::move(last));
  try {
    SendFlushFrame(m_socket, frame);
  } catch (...) {
    m_last.reset();  // the failed send has closed the frame, and released the bytes with it
    NotHandedOver(kLastMessage, 1);
    throw;
  }
}

void CDrainedClose::SendMarked(std::string bytes, std::string what, int64_t messages) {
  // Those ZeroMQ handed to the connection long enough ago are read (or went with an earlier connection).
  const uint64_t now = FlushStreamBytes(m_socket);
  while (!m_marks.empty() && m_marks.front()->released.load(std::memory_order_acquire) &&
         (now - m_marks.front()->streamEnd > kKeptStreamBytes || m_marks.size() >= kKeptMarks))
    m_marks.erase(m_marks.begin());
  auto mark = std::make_unique<Mark>();
  mark->bytes = std::move(bytes);
  mark->what = std::move(what);
  mark->messages = messages;
  zmq_msg_t frame;
  InitFrame(frame, mark->bytes, &Mark::Free, mark.get());
  try {
    SendFlushFrame(m_socket, frame);
  } catch (...) {
    NotHandedOver(mark->what, mark->messages);  // the failed send has closed the frame: ZeroMQ holds nothing of it
    throw;
  }
  mark->streamEnd = FlushStreamBytes(m_socket);
  m_marks.push_back(std::move(mark));
}

void CDrainedClose::BoundSends(int quietMs, int absentMs) {
  if (m_sendBoundMs > 0) return;
  m_sendBoundMs = std::max(1, ConnectionUp() ? quietMs : absentMs);
  zmq_setsockopt(m_socket, ZMQ_SNDTIMEO, &m_sendBoundMs, sizeof m_sendBoundMs);
}

void CDrainedClose::NotHandedOver(const std::string& what, int64_t messages) {
  m_notHandedOver.push_back(what);
  m_messagesNotHandedOver += messages;
}

SendOutcome CDrainedClose::SendLast(const std::string& bytes, int attempts, int waitUsecs, int& err) {
  auto last = std::make_unique<Last>();
  last->bytes = bytes;
  zmq_msg_t frame;
  InitFrame(frame, last->bytes, &Last::Free, last.get());
  const SendOutcome outcome = SendNonBlocking(m_socket, frame, attempts, waitUsecs, err);
  if (outcome != SendOutcome::kSent) {
    zmq_msg_close(&frame);  // releases the bytes now: nothing of them is queued
    return outcome;
  }
  Adopt(std::move(last));
  return outcome;
}

// A frame that went out after an earlier last one leaves that one's release telling nothing of it.
void CDrainedClose::Adopt(std::unique_ptr<Last> last) {
  if (m_last) m_retired.push_back(std::move(m_last));
  m_last = std::move(last);
}

CDrainedClose::Outcome CDrainedClose::Close(void* context, int quietMs, int absentMs) {
  Outcome outcome;
  // A hub that took nothing for a whole send time-out gets no second wait.
  const bool givenUp = m_sendBoundMs > 0 && HubGivenUp(m_socket);
  if (givenUp) quietMs = absentMs = 0;
  bool waitedOut = givenUp;  // the close, or a send before it, gave up waiting for the hub
  // Stage 1: the socket's queue into the connection, while the hub takes from it.
  long seen = -2;
  auto quietSince = Clock::now();
  ReadMonitor();
  // Without a monitor nothing tells that a connection is down.
  const auto up = [&] { return m_monitor == nullptr || m_fd >= 0; };
  int bound = up() ? quietMs : absentMs;  // the one the close went by
  if (m_last) {
    bool writable = true;
    for (;;) {
      ReadMonitor();
      Hold();
      // The last frame left the queue into ZeroMQ's last batch, which it writes only once the connection has
      // room: a unix socket that was full says so only when its peer has read it down to a quarter of its
      // buffer, seconds for a hub that reads slowly but steadily. The linger of the socket's close runs out
      // meanwhile and drops that batch, the last messages, while the connection drains and looks read.
      if (m_last->released.Raised()) {
        outcome.lastTaken = true;
        if (!ConnectionFull()) break;
      }
      // While the queue refills the connection, the bytes it holds stay the same however fast the hub reads;
      // the socket sees the queue fall below its high-water mark, half of it after the high-water mark.
      int events = 0;
      size_t size = sizeof events;
      zmq_getsockopt(m_socket, ZMQ_EVENTS, &events, &size);
      const bool nowWritable = (events & ZMQ_POLLOUT) != 0;
      const long outq = Outq();
      bound = up() ? quietMs : absentMs;
      if (outq != seen || (nowWritable && !writable)) {
        seen = outq;
        quietSince = Clock::now();
      } else if (ElapsedMs(quietSince) >= bound) {
        waitedOut = true;
        break;
      }
      writable = nowWritable;
      zmq_pollitem_t items[2] = {{m_monitor, 0, ZMQ_POLLIN, 0},
                                 outcome.lastTaken ? zmq_pollitem_t{nullptr, m_held, ZMQ_POLLOUT, 0}
                                                   : zmq_pollitem_t{nullptr, m_last->released.fd(), ZMQ_POLLIN, 0}};
      zmq_poll(m_monitor ? items : items + 1, m_monitor ? 2 : 1, kSampleMs);
    }
  }
  // Stage 2: a descriptor of the connection of our own, so that ZeroMQ's close of its own does not end it.
  ReadMonitor();
  Hold();
  // The monitor's last events were read after the copy was made: a connection that ended before (its
  // descriptor number maybe taken by another file since) was seen ending, and Hold dropped it.
  ReadMonitor();
  Hold();
  int type = 0;
  socklen_t len = sizeof type;
  if (m_held >= 0 && (getsockopt(m_held, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)) {
    close(m_held);
    m_held = -1;
  }
  outcome.connected = up();
  if (m_monitor != nullptr) {
    zmq_socket_monitor(m_socket, nullptr, 0);
    zmq_close(m_monitor);
    m_monitor = nullptr;
  }
  // What is left in the socket's queue after the last frame was taken is at most a batch ZeroMQ still writes,
  // into a connection with room for it by now; a queue the hub stopped taking from, or a batch it left no room
  // for through a whole bound, is dropped at once. Without a last frame the linger waits as stage 1
  // would have.
  if (!m_last) bound = outcome.connected ? quietMs : absentMs;
  const int linger = (m_last && (!outcome.lastTaken || waitedOut)) || bound == 0 ? 0 : bound;
  // A queue dropped keeps every marked frame ZeroMQ had not taken; the close releases them all. They were
  // sent before any send that failed.
  std::vector<std::string> failed;
  failed.swap(m_notHandedOver);
  if (linger == 0)
    for (const auto& mark : m_marks)
      if (!mark->released.load(std::memory_order_acquire)) {
        NotHandedOver(mark->what, mark->messages);
        mark->counted = true;
      }
  m_notHandedOver.insert(m_notHandedOver.end(), failed.begin(), failed.end());
  int hwm = 0;
  size_t hwmSize = sizeof hwm;
  zmq_getsockopt(m_socket, ZMQ_SNDHWM, &hwm, &hwmSize);
  zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
  // Where the stream ends: nothing more goes out on the socket.
  const uint64_t streamEnd = FlushStreamBytes(m_socket);
  if (m_counted) StopCountingFlushStream(m_socket);
  zmq_close(m_socket);
  m_socket = nullptr;
  zmq_ctx_term(context);
  // Stage 3: the hub reads what the connection still holds. Its quiet goes on from stage 1's while the bytes the
  // connection holds stay as they were, and a stage 1 that waited out ends the close: a hub held still gets one
  // bound in all, not one a stage, whose sum ran a stopped engine's close past the 30 s its agent gives it.
  long outq = Outq();
  while (outq > 0 && !waitedOut) {
    if (outq != seen) {
      seen = outq;
      quietSince = Clock::now();
    } else if (ElapsedMs(quietSince) >= quietMs) {
      bound = quietMs;
      waitedOut = true;
      break;
    }
    poll(nullptr, 0, kSampleMs);
    outq = Outq();
  }
  outcome.drained = (!m_last || outcome.lastTaken) && outq <= 0;
  outcome.bytesLeft = outq > 0 ? outq : 0;
  // Named only beside marked frames: otherwise the line of the last frame below says more of what is lost.
  const bool lastLost = m_last && !outcome.lastTaken;
  if (lastLost && !m_notHandedOver.empty()) NotHandedOver(kLastMessage, 1);
  // The connection still holds bytes the hub never read: over a unix socket the hub's receive queue tells how
  // many, and so which of the frames handed to the connection they are, counted back from the stream's end.
  if (!lastLost && outq > 0 && m_held >= 0 && m_counted) {
    const long unread = PeerUnreadBytes(m_held);
    if (unread > 0) {
      // Frames the close dropped from the queue come after those the connection holds, so a frame this names
      // lies among the bytes the hub did not read; one among the bytes dropped may go unnamed.
      for (const auto& mark : m_marks)
        if (!mark->counted && static_cast<uint64_t>(unread) > streamEnd - mark->streamEnd)
          NotHandedOver(mark->what, mark->messages);
      if (m_last) NotHandedOver(kLastMessage, 1);
    }
  }
  outcome.notHandedOver = m_notHandedOver;
  outcome.messagesNotHandedOver = m_messagesNotHandedOver;
  if (m_held >= 0 && outcome.drained) AwaitHubEnd(std::min(quietMs, kHubEndMs));
  if (m_held >= 0) close(m_held);
  m_held = -1;
  if (givenUp) bound = m_sendBoundMs;
  const std::string cause = !waitedOut ? std::string("its send failed")
                            : "the hub took nothing for " + std::to_string(bound) + " ms" +
                                  (outcome.connected ? "" : " with no connection up");
  if (!outcome.notHandedOver.empty()) {
    std::string what;
    for (const std::string& w : outcome.notHandedOver) what += (what.empty() ? "" : ", ") + w;
    VELTLOG(ERROR) << m_name << kNotHandedOver << what << ", " << outcome.messagesNotHandedOver
                   << " messages in all; " << cause
                   << (outcome.bytesLeft > 0 ? ", " + std::to_string(outcome.bytesLeft) + " bytes its connection held"
                                             : std::string());
  } else if (lastLost)
    VELTLOG(ERROR) << m_name << kNotHandedOver << "the last message and up to " << hwm
                   << " queued before it, with " << outcome.bytesLeft << " bytes its connection held; " << cause;
  else if (outcome.bytesLeft > 0)
    VELTLOG(ERROR) << m_name << kNotHandedOver << "the last messages, the last one among them, " << outcome.bytesLeft
                   << " bytes its connection held; the hub took nothing for " << quietMs << " ms";
  return outcome;
}

void CDrainedClose::AwaitHubEnd(int boundMs) {
  // A hub that read every byte may still hold the last messages in its socket, waiting for room in its
  // queue; a hang-up seen meanwhile makes ZeroMQ drop the one it is holding. Only the end of input is said
  // (its own read of it comes after what it holds), and the connection ends once the hub has closed its side.
  if (shutdown(m_held, SHUT_WR) != 0) return;
  pollfd p = {m_held, POLLRDHUP, 0};
  const auto since = Clock::now();
  for (long left = boundMs; left > 0; left = boundMs - ElapsedMs(since)) {
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return;
  }
}

}  // namespace veltor::hublink
