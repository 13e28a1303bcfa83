/*
 * Moves FLUSHER messages over ZeroMQ, one per frame, with the same size limit checked on both
 * sides. Sending goes through MakeFrame and SendFrame, between which the caller owns the frame.
 * Recv consumes a refused message completely before it throws, so the next call starts at a new
 * message.
 */
#include "idl/FlusherFraming.h"

#include <zmq.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "idl/ZmqError.h"

namespace FLUSHER {

namespace {

std::string TooBig(const char* step, size_t size) {
  return std::string(" ZMQ/Flusher/") + step + " - msg too big e= " + std::to_string(size) +
         " max=" + std::to_string(kMaxMessageBytes);
}

// Reads and drops the remaining frames of a multipart message, so the next receive starts at a boundary.
void DrainMore(void* socket) {
  // The zero-length receive discards a frame's content. After an interruption the loop asks again;
  // another error ends it.
  int more = 1;
  size_t len = sizeof more;
  while (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more != 0) {
    if (zmq_recv(socket, nullptr, 0, 0) < 0 && zmq_errno() != EINTR) return;
  }
}

}  // namespace

void MakeFrame(const Message& msg, zmq_msg_t& frame) {
  const size_t size = msg.ByteSizeLong();
  if (size > kMaxMessageBytes) throw std::runtime_error(TooBig("zmq_send", size));
  // Serialized straight into the frame's buffer: no string in between.
  if (zmq_msg_init_size(&frame, size) != 0) CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/Flusher/zmq_send");
  // Relies on the sizes that ByteSizeLong cached above, so the message must not change in between.
  msg.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(zmq_msg_data(&frame)));
}

void MakeFrame(size_t size, zmq_msg_t& frame) {
  if (size > kMaxMessageBytes) throw std::runtime_error(TooBig("zmq_send", size));
  if (zmq_msg_init_size(&frame, size) != 0) CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/Flusher/zmq_send");
}

void SendFrame(void* socket, zmq_msg_t& frame) {
  // On success ZeroMQ takes over the frame's content. On failure it stays here and is closed,
  // after the error number is saved, since closing could overwrite it.
  if (zmq_msg_send(&frame, socket, 0) < 0) {
    const int err = zmq_errno();
    zmq_msg_close(&frame);
    CPrintErrno(err).throw_runtime_exception("ZMQ/Flusher/zmq_send");
  }
}

void Send(void* socket, const Message& msg) {
  zmq_msg_t frame;
  MakeFrame(msg, frame);
  SendFrame(socket, frame);
}

void Recv(void* socket, Message& msg) {
  char buf[kMaxMessageBytes];
  int rc;
  while (VRP::RetryInterrupted(rc = zmq_recv(socket, buf, sizeof buf, 0), "[FLUSHER] ZMQ/Flusher/zmq_recv")) {
  }
  if (rc < 0) CPrintErrno(zmq_errno()).throw_runtime_exception("ZMQ/Flusher/zmq_recv");
  const size_t size = static_cast<size_t>(rc);  // the frame's full length, even when ZeroMQ had to cut it

  // Checked before the size, so that the further frames are drained even when the first one is too
  // long.
  int more = 0;
  size_t len = sizeof more;
  if (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more != 0) {
    DrainMore(socket);
    VELTLOG(ERROR) << "[FLUSHER] refused a multipart message of " << size << " bytes and more frames";
    throw std::runtime_error(" ZMQ/Flusher/zmq_recv - msg has more frames");
  }
  if (size > kMaxMessageBytes) {
    VELTLOG(ERROR) << "[FLUSHER] refused a frame of " << size << " bytes, over the limit of " << kMaxMessageBytes;
    throw std::runtime_error(TooBig("zmq_recv", size));
  }
  // Parsing without the required-field check keeps two cases apart in the log: bytes that can't be
  // parsed, and a message that parses but is incomplete. Callers get the same exception text for
  // both.
  if (!msg.ParsePartialFromArray(buf, rc)) {
    VELTLOG(ERROR) << "[FLUSHER] refused a frame of " << size << " bytes that is not a FLUSHER.Message";
    throw std::runtime_error("ZMQ/Flusher/ParseFromArray - parse error in pbuf ");
  }
  if (!msg.IsInitialized()) {
    VELTLOG(ERROR) << "[FLUSHER] refused a FLUSHER.Message of " << size
                   << " bytes with a required field missing or holding an unknown value";
    throw std::runtime_error("ZMQ/Flusher/ParseFromArray - parse error in pbuf ");
  }
}

}  // namespace FLUSHER
