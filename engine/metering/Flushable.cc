#include "engine/metering/Flushable.h"

#include <zmq.h>

#include <cerrno>

#include "common/VeltLogger.h"

namespace {

constexpr const char* kEnginePubEndpoint = "inproc://enginepub";
// Publications queued when the thread's socket closes get this long to reach the manager.
constexpr int kPublishLingerMs = 1000;

// The calling thread's PUSH socket to the manager, made on first use in the context asked for.
class ThreadPublisher {
 public:
  ~ThreadPublisher() { Close(); }

  // The socket for `context`, connected; null with errno set when none can be made.
  void* For(void* context) {
    if (m_socket != nullptr && m_context == context) return m_socket;
    Close();
    if (context == nullptr) {
      errno = EFAULT;
      return nullptr;
    }
    void* socket = zmq_socket(context, ZMQ_PUSH);
    if (socket == nullptr) return nullptr;
    const int linger = kPublishLingerMs;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_connect(socket, kEnginePubEndpoint) != 0) {
      const int err = zmq_errno();
      zmq_close(socket);
      errno = err;
      return nullptr;
    }
    m_socket = socket;
    m_context = context;
    return socket;
  }

  void Close() {
    if (m_socket != nullptr) zmq_close(m_socket);
    m_socket = nullptr;
    m_context = nullptr;
  }

 private:
  void* m_context = nullptr;
  void* m_socket = nullptr;
};

thread_local ThreadPublisher t_publisher;

}  // namespace

int IFlushable::PublishStabber(const std::string& text) {
  void* socket = t_publisher.For(PubContext);
  if (socket == nullptr) {
    NotePublishLost(" zmq_connect() on inproc://enginepub failed err = ", errno);
    return 0;
  }
  if (zmq_send(socket, text.data(), text.size(), ZMQ_DONTWAIT) < 0) {
    const int err = zmq_errno();
    // A terminating context wants every socket closed; any other failure gets a fresh socket next time.
    if (err != EAGAIN) t_publisher.Close();
    NotePublishLost(" zmq_send() for stabber  inproc://enginepub failed err = ", err);
    return 0;
  }
  return 1;
}

void IFlushable::ReleasePublisher() { t_publisher.Close(); }

void IFlushable::NotePublishLost(const char* what, int err) {
  ++m_publishLost;
  if (m_publishLost == 1 || m_publishLost % 1000 == 0)
    VELTLOG(ERROR) << "[STABBER] " << Name << what << zmq_strerror(err) << "; " << m_publishLost
                   << " publications lost";
}
