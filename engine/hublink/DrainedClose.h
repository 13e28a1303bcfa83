#pragma once
// The close of a PUSH socket whose hub must get everything, its last message included, for as long as the hub
// keeps taking it.
//
// ZeroMQ's linger only moves what the socket queues into the connection; the hub's receiving side still has
// to read it from the kernel. A PULL socket whose receive queue is full stops reading its connection, and
// when the peer closes the connection meanwhile it drops what the kernel still held for it (over ipc, where
// the close is a hang-up, up to a socket buffer of messages, the last ones). So the closer keeps its own
// descriptor of the connection open past ZeroMQ's close, and lets go of it only once the hub has read every
// byte and, told the input ended, closed its side: a hub's socket may still hold the last messages it read,
// waiting for room in its queue, and drops the one it holds when it sees a hang-up first. Nor does the close
// begin before the connection has room for ZeroMQ's last write, which holds the last message: a unix socket
// that was full has room again only once the hub has read it down to a quarter of its buffer, seconds for a
// slow hub, and the socket's linger would drop that write meanwhile. Each stage waits while the hub makes
// progress and gives up after `quietMs` without any (`absentMs` while no connection is up: such a hub cannot
// take anything until it is back); what may then be lost is logged at ERROR. Progress is what can be seen
// from this side: the bytes the connection holds change, the socket's queue falls below its high-water mark,
// the last message leaves the queue. While the queue refills the connection only the last two show, so a hub
// must take half a high-water mark of messages (500 by default) within the bound.
//
// Frames sent with SendMarked are followed out of the queue too, so that a close that gives up names what
// they stand for (an engine flush) among what the hub never got, instead of a bound of what may be lost. Those
// the queue handed to the connection and the hub never read are named as well where that can be told: over a
// unix socket the hub's receive queue holds the unread tail of the stream, and each marked frame knows where
// it ends in it (the socket's flush stream, HubSend.h). Every line of a close that gave up begins with
// kNotHandedOver.
//
// Built right after the socket and before its connect (the monitor must see the connection come up); used by
// the socket's owner thread only. A socket has one monitor, so an owner that follows the connection itself
// asks for its events here and reads them through ReadMonitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/hublink/HubSend.h"

namespace veltor::hublink {

// Begins what the ERROR line of a close that lost marked frames says after the closer's name; the probe agent
// finds the line by it in an engine's log to answer a stop with it.
inline constexpr char kNotHandedOver[] = "not handed to the hub, lost: ";

class CDrainedClose {
 public:
  struct Outcome {
    bool lastTaken = false;  // the frame of SendLast left the socket's queue for the connection
    bool drained = false;    // and the hub read every byte of the connection
    long bytesLeft = 0;      // bytes the connection still held when the close gave up
    bool connected = false;  // a connection was up when the close ended its wait for the queue
    // What each marked frame ZeroMQ never took stands for (SendMarked's `what`), then each that failed to be
    // sent, in the order sent; "the last message" among them when the last frame was lost too; and the
    // messages of them all.
    std::vector<std::string> notHandedOver;
    int64_t messagesNotHandedOver = 0;
  };

  using EventSink = std::function<void(uint16_t event)>;

  // `context` owns `socket`; `name` starts the close's log lines ("[TSE:0]"). The monitor also takes the
  // events of `ownerEvents`, and `sink` gets each event it reads, the closer's own among them.
  CDrainedClose(void* context, void* socket, std::string name, int ownerEvents = 0, EventSink sink = {});
  ~CDrainedClose();
  CDrainedClose(const CDrainedClose&) = delete;
  CDrainedClose& operator=(const CDrainedClose&) = delete;

  // Sends `bytes` as one frame, blocking, as the socket's last message; the closer learns when ZeroMQ has
  // taken it (and so every message before it) from the queue. Throws as FLUSHER::Send does.
  void SendLast(const std::string& bytes);
  // The same without waiting inside ZeroMQ, tried as SendNonBlocking does; only a kSent frame is the last one.
  SendOutcome SendLast(const std::string& bytes, int attempts, int waitUsecs, int& err);

  // Sends `bytes` as one frame, blocking as SendLast does, and follows it out of the socket's queue: a close
  // that gives up before ZeroMQ took it counts it, as `what` of `messages` messages, among what was not handed
  // over, and so does a send that fails (it then throws as FLUSHER::Send does).
  void SendMarked(std::string bytes, std::string what, int64_t messages);

  // From now on (the socket's last messages) a blocking send into a full queue waits at most `quietMs` when a
  // connection is up now, `absentMs` when none is; one that runs out gives the hub up (SendFlushFrame), and
  // the close then waits no more. A second call changes nothing.
  void BoundSends(int quietMs, int absentMs);

  // Closes the socket, ends `context` (the socket's, which must hold no other socket) and waits as described
  // above. Call once; the socket and the context are gone afterwards.
  Outcome Close(void* context, int quietMs, int absentMs);
  Outcome Close(void* context, int quietMs) { return Close(context, quietMs, quietMs); }

  // Test hook: the descriptor of the connection the socket uses now, -1 when none is up.
  int ConnectionFd();
  // Whether a connection is up now; also true when the socket has no monitor, since then nothing tells.
  bool ConnectionUp();

  // Reads the events the monitor holds; the PAIR end to poll for them, null when the socket has no monitor
  // (then neither the connection nor the owner's events are followed). Both go with the close.
  void ReadMonitor();
  void* monitor() const { return m_monitor; }

 private:
  struct Last;
  struct Mark;
  void Adopt(std::unique_ptr<Last> last);
  void NotHandedOver(const std::string& what, int64_t messages);
  long Outq() const;
  // The connection m_held has no room for a write now (a unix socket: until its peer has read it down to a
  // quarter of its buffer).
  bool ConnectionFull() const;
  void Hold();
  // Once the hub has read every byte: ends the connection's output and waits, `boundMs` at most, for the hub
  // to close its side, which it does only once it has read the end, after every message it holds.
  void AwaitHubEnd(int boundMs);

  void* m_socket;
  void* m_monitor = nullptr;
  std::string m_name;
  EventSink m_sink;
  int m_fd = -1;  // the socket's live connection, from the monitor's events
  int m_held = -1;  // the closer's own descriptor of that connection, from the close on
  unsigned m_connection = 0;  // counts the changes of m_fd
  unsigned m_heldConnection = 0;  // the value it had when m_held was made
  std::unique_ptr<Last> m_last;
  std::vector<std::unique_ptr<Last>> m_retired;  // earlier last frames, whose bytes ZeroMQ may still hold
  std::vector<std::unique_ptr<Mark>> m_marks;    // marked frames ZeroMQ may still hold, in the order sent
  std::vector<std::string> m_notHandedOver;      // frames whose send failed; at the close those not taken too
  int64_t m_messagesNotHandedOver = 0;
  int m_sendBoundMs = 0;  // the time-out BoundSends gave the sends, 0 before
  bool m_counted = false;  // the socket's flush stream is counted (HubSend.h), so marks know where they end
};

}  // namespace veltor::hublink
