#pragma once
// The one way the hub link hands a frame to a hub's PUSH socket without ever waiting inside ZeroMQ: a
// non-blocking send, tried a given number of times with a sleep after every attempt that would block. The
// forwarding of flushes, the replay of buffer files, the NOOP health check and the terminate-flush all use it,
// so the time spent on a hub that does not take a message is always attempts x wait.

#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Platform.h"

namespace veltor::hublink {

enum class SendOutcome {
  kSent,     // the socket took the frame
  kBlocked,  // every attempt would have blocked (or `attempts` was below 1)
  kFailed,   // ZeroMQ refused the frame with another error; see `err`
};

// Sends `size` bytes as one frame with ZMQ_DONTWAIT, at most `attempts` times, sleeping `waitUsecs`
// microseconds after each attempt that would block. A null socket fails at once with ENOTSOCK. `err` is the
// ZeroMQ error number of a kFailed outcome. Owner thread of the socket only.
SendOutcome SendNonBlocking(void* socket, const void* data, size_t size, int attempts, int waitUsecs, int& err);

inline SendOutcome SendNonBlocking(void* socket, const std::string& bytes, int attempts, int waitUsecs, int& err) {
  return SendNonBlocking(socket, bytes.data(), bytes.size(), attempts, waitUsecs, err);
}
// The same for a message, which ZeroMQ owns once it is sent; on any other outcome the caller still owns it.
SendOutcome SendNonBlocking(void* socket, zmq_msg_t& frame, int attempts, int waitUsecs, int& err);

// Sends an engine's flush `frame` on its flush socket as FLUSHER::SendFrame does: blocking, the frame closed
// either way, a failure thrown. Every message of a back end's flushes goes through here. A send time-out
// (ZMQ_SNDTIMEO, which the engine sets for its stop only, CDrainedClose::BoundSends) that runs out with the
// socket's queue full means the hub took nothing for that long: the hub is given up, the time-out becomes 0, so
// that the stop's later sends fail at once instead of each waiting again. Owner thread of the socket only.
void SendFlushFrame(void* socket, zmq_msg_t& frame);
// Whether a send on `socket` gave its hub up so.
bool HubGivenUp(void* socket);
// The flush stream of a socket: the bytes its connection carries for the frames SendFlushFrame hands to it (each
// frame's own with its ZMTP head), counted from CountFlushStream on, so that the difference of two readings is
// what went out in between, whichever thread sent it. Up to kCountedStreams sockets at once (a closer each);
// CountFlushStream is false when none is left, and FlushStreamBytes is 0 for a socket not counted. Counting takes
// no lock and allocates nothing. Any thread.
constexpr size_t kCountedStreams = 64;
bool CountFlushStream(void* socket);
void StopCountingFlushStream(void* socket);
uint64_t FlushStreamBytes(void* socket);

// The stop request of the hub link's threads (common's, shared with the control plane).
using CStopSignal = veltor::platform::CStopSignal;

}  // namespace veltor::hublink
