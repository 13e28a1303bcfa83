/*
 * Ties ZeroMQ contexts and sockets to the lifetime of C++ objects, with each failed set-up step
 * thrown under its own tag. A context has to outlive its sockets, since its destructor blocks
 * until they are closed.
 */
#include "idl/ZmqSocket.h"

#include <zmq.h>

#include "idl/ZmqError.h"

namespace VRP {

CZmqContext::CZmqContext() : m_ctx(zmq_ctx_new()) {
  // A constructor that throws runs no destructor, so zmq_ctx_term never gets this null.
  if (m_ctx == nullptr) ThrowZmqError("VRP/context/new");
}

CZmqContext::~CZmqContext() {
  // EINTR only means a signal arrived while sockets were still lingering; the term must still happen.
  while (zmq_ctx_term(m_ctx) != 0 && zmq_errno() == EINTR) {
  }
}

CZmqSocket::CZmqSocket(void* context, int type) : m_socket(zmq_socket(context, type)) {
  if (m_socket == nullptr) ThrowZmqError("VRP/socket/new");
}

CZmqSocket& CZmqSocket::operator=(CZmqSocket&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first, or it would leak; the guard above keeps a self-move
    // from closing it.
    Close();
    m_socket = std::exchange(other.m_socket, nullptr);
  }
  return *this;
}

void CZmqSocket::SetOption(int option, int value) {
  THROWERR(zmq_setsockopt(m_socket, option, &value, sizeof value), "VRP/socket/setsockopt");
}

void CZmqSocket::Bind(const char* endpoint) { THROWERR(zmq_bind(m_socket, endpoint), "VRP/socket/bind"); }

void CZmqSocket::Connect(const char* endpoint) { THROWERR(zmq_connect(m_socket, endpoint), "VRP/socket/connect"); }

std::string CZmqSocket::LastEndpoint() const {
  char buf[256];
  size_t len = sizeof buf;
  THROWERR(zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, buf, &len), "VRP/socket/lastendpoint");
  return std::string(buf, len > 0 ? len - 1 : 0);  // len counts the terminating NUL
}

void CZmqSocket::Close() {
  // Makes a second Close, or the destructor of a moved-from object, do nothing.
  if (m_socket != nullptr) {
    zmq_close(m_socket);
    m_socket = nullptr;
  }
}

}  // namespace VRP
