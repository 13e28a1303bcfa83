#pragma once
// The close of a PUSH socket whose hub must get everything, its last message included, for as long as the hub
// keeps taking it.
//
// ZeroMQ's linger only moves what the socket queues into the connection; the hub's receiving side still has
// to read it from the kernel. A PULL socket whose receive queue is full stops reading its connection, and
// when the peer closes the connection meanwhile it drops what the kernel still held for it (over ipc, where
// the close is a hang-up, up to a socket buffer of messages, the last ones). So the closer keeps its own
// descriptor of the connection open past ZeroMQ's close, and lets go of it only once the hub has read every
// byte. Each stage waits while the hub makes progress and gives up after `quietMs` without any; what may then
// be lost is logged at ERROR. Progress is what can be seen from this side: the bytes the connection holds
// change, the socket's queue falls below its high-water mark, the last message leaves the queue. While the
// queue refills the connection only the last two show, so a hub must take half a high-water mark of messages
// (500 by default) within the bound.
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

class CDrainedClose {
 public:
  struct Outcome {
    bool lastTaken = false;  // the frame of SendLast left the socket's queue for the connection
    bool drained = false;    // and the hub read every byte of the connection
    long bytesLeft = 0;      // bytes the connection still held when the close gave up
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

  // Closes the socket, ends `context` (the socket's, which must hold no other socket) and waits as described
  // above. Call once; the socket and the context are gone afterwards.
  Outcome Close(void* context, int quietMs);

  // Test hook: the descriptor of the connection the socket uses now, -1 when none is up.
  int ConnectionFd();

  // Reads the events the monitor holds; the PAIR end to poll for them, null when the socket has no monitor
  // (then neither the connection nor the owner's events are followed). Both go with the close.
  void ReadMonitor();
  void* monitor() const { return m_monitor; }

 private:
  struct Last;
  void Adopt(std::unique_ptr<Last> last);
  long Outq() const;
  void Hold();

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
};

}  // namespace veltor::hublink
