#include "engine/hublink/HubSend.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "idl/FlusherFraming.h"

namespace veltor::hublink {

namespace {

// `sendOnce` is one ZMQ_DONTWAIT send, true when the socket took the frame.
template <class SendOnce>
SendOutcome Attempts(void* socket, int attempts, int waitUsecs, int& err, SendOnce&& sendOnce) {
  err = 0;
  if (socket == nullptr) {
    err = ENOTSOCK;
    return SendOutcome::kFailed;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (sendOnce()) return SendOutcome::kSent;
    const int e = zmq_errno();
    if (e == EINTR) {  // a signal is no verdict on the hub: try again without counting it
      --attempt;
      continue;
    }
    if (e != EAGAIN) {
      err = e;
      return SendOutcome::kFailed;
    }
    if (waitUsecs > 0) std::this_thread::sleep_for(std::chrono::microseconds(waitUsecs));
  }
  return SendOutcome::kBlocked;
}

}  // namespace

SendOutcome SendNonBlocking(void* socket, const void* data, size_t size, int attempts, int waitUsecs, int& err) {
  return Attempts(socket, attempts, waitUsecs, err, [&] { return zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0; });
}

SendOutcome SendNonBlocking(void* socket, zmq_msg_t& frame, int attempts, int waitUsecs, int& err) {
  return Attempts(socket, attempts, waitUsecs, err, [&] { return zmq_msg_send(&frame, socket, ZMQ_DONTWAIT) >= 0; });
}

namespace {

int SendTimeout(void* socket) {
  int ms = -1;
  size_t len = sizeof ms;
  return zmq_getsockopt(socket, ZMQ_SNDTIMEO, &ms, &len) == 0 ? ms : -1;
}

}  // namespace

namespace {

struct CountedStream {
  std::atomic<void*> socket{nullptr};
  std::atomic<uint64_t> bytes{0};
};
CountedStream g_streams[kCountedStreams];
// One past the highest slot ever taken: a send looks at no more slots than back ends have been counted.
std::atomic<size_t> g_slotsUsed{0};

CountedStream* StreamOf(void* socket) {
  if (socket == nullptr) return nullptr;
  const size_t used = g_slotsUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i)
    if (g_streams[i].socket.load(std::memory_order_acquire) == socket) return &g_streams[i];
  return nullptr;
}

// A ZMTP 3 frame: a flags byte, then its size in one byte (up to 255) or eight.
uint64_t WireBytes(size_t size) { return size + (size > 255 ? 9 : 2); }

}  // namespace

bool CountFlushStream(void* socket) {
  if (socket == nullptr || StreamOf(socket) != nullptr) return socket != nullptr;
  // Called before the socket's first frame: a slot taken is emptied before anything counts into it.
  for (size_t i = 0; i < kCountedStreams; ++i) {
    void* none = nullptr;
    if (!g_streams[i].socket.compare_exchange_strong(none, socket, std::memory_order_acq_rel)) continue;
    g_streams[i].bytes.store(0, std::memory_order_release);
    for (size_t used = g_slotsUsed.load(std::memory_order_acquire);
         used < i + 1 && !g_slotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel);) {
    }
    return true;
  }
  return false;
}

void StopCountingFlushStream(void* socket) {
  if (CountedStream* s = StreamOf(socket)) s->socket.store(nullptr, std::memory_order_release);
}

uint64_t FlushStreamBytes(void* socket) {
  const CountedStream* s = StreamOf(socket);
  return s ? s->bytes.load(std::memory_order_acquire) : 0;
}

void SendFlushFrame(void* socket, zmq_msg_t& frame) {
  const size_t size = zmq_msg_size(&frame);
  try {
    FLUSHER::SendFrame(socket, frame);
    if (CountedStream* s = StreamOf(socket)) s->bytes.fetch_add(WireBytes(size), std::memory_order_acq_rel);
  } catch (...) {
    // Without a time-out a send fails only by an error of ZeroMQ's, never for a hub that takes nothing.
    int events = 0;
    size_t len = sizeof events;
    if (SendTimeout(socket) > 0 && zmq_getsockopt(socket, ZMQ_EVENTS, &events, &len) == 0 &&
        (events & ZMQ_POLLOUT) == 0) {
      const int none = 0;
      zmq_setsockopt(socket, ZMQ_SNDTIMEO, &none, sizeof none);
    }
    throw;
  }
}

bool HubGivenUp(void* socket) { return SendTimeout(socket) == 0; }

}  // namespace veltor::hublink
