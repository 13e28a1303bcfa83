#pragma once
// FLUSHER messages over ZeroMQ: one serialized FLUSHER::Message per frame, engine PUSH to flush daemon
// PULL. The functions take the caller's socket and keep no state; one thread owns each socket.

#include <zmq.h>

#include <cstddef>

#include "idl/flusher.pb.h"

namespace FLUSHER {

// The largest serialized envelope that a receiver takes. Flush builders split their batches so that every
// envelope, its record included, stays within it (ByteSizeLong() <= kMaxMessageBytes).
inline constexpr size_t kMaxMessageBytes = 32768;

// Serializes `msg` and sends it as one frame, blocking. Throws std::runtime_error:
//  - " ZMQ/Flusher/zmq_send - msg too big e= <size> max=32768" when the envelope is over the limit; nothing
//    is sent, since the receiver would only drop it;
//  - "<system text> : ZMQ/Flusher/zmq_send" when ZeroMQ fails.
void Send(void* socket, const Message& msg);

// Send in two steps, for a sender that hands ZeroMQ its frames in runs: MakeFrame serializes `msg` into a new
// `frame` (the caller owns it until SendFrame) and throws as Send does for a message over the limit;
// SendFrame sends it, blocking, and closes it even when ZeroMQ fails (then it throws as Send does).
void MakeFrame(const Message& msg, zmq_msg_t& frame);
// A new frame of `size` bytes for an envelope its sender serializes into it itself, refused over the
// limit as for a message.
void MakeFrame(size_t size, zmq_msg_t& frame);
void SendFrame(void* socket, zmq_msg_t& frame);

// Receives one frame, blocking, and parses it with the strict rules (every required field present, every
// enumeration value known). A refused frame is consumed, logged at ERROR, and reported by throwing
// std::runtime_error; the socket stays usable:
//  - "<system text> : ZMQ/Flusher/zmq_recv" when ZeroMQ fails;
//  - " ZMQ/Flusher/zmq_recv - msg too big e= <size> max=32768" for a frame over the limit;
//  - " ZMQ/Flusher/zmq_recv - msg has more frames" for a multipart message (all its frames are consumed);
//  - "ZMQ/Flusher/ParseFromArray - parse error in pbuf " when the frame is not a complete envelope.
void Recv(void* socket, Message& msg);

}  // namespace FLUSHER
