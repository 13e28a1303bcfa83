#pragma once
// Owners of a ZeroMQ context and socket, so that every path out of a scope closes what it opened. They only
// create and close; binding, connecting and the traffic stay with the raw handle (get()), which is what the
// framing functions take.

#include <string>
#include <utility>

namespace VRP {

class CZmqContext {
 public:
  // Throws the ZeroMQ error form with tag "VRP/context/new" when no context can be made.
  CZmqContext();
  // zmq_ctx_term: waits for every socket of the context to be closed and for their lingering messages.
  ~CZmqContext();
  CZmqContext(const CZmqContext&) = delete;
  CZmqContext& operator=(const CZmqContext&) = delete;
  void* get() const { return m_ctx; }

 private:
  void* m_ctx;
};

class CZmqSocket {
 public:
  // Holds no socket (get() is null), as a failed set-up returns.
  CZmqSocket() : m_socket(nullptr) {}
  // Throws the ZeroMQ error form with tag "VRP/socket/new".
  CZmqSocket(void* context, int type);
  ~CZmqSocket() { Close(); }
  CZmqSocket(CZmqSocket&& other) noexcept : m_socket(std::exchange(other.m_socket, nullptr)) {}
  CZmqSocket& operator=(CZmqSocket&& other) noexcept;
  CZmqSocket(const CZmqSocket&) = delete;
  CZmqSocket& operator=(const CZmqSocket&) = delete;

  void* get() const { return m_socket; }
  // zmq_setsockopt of an int option; throws with tag "VRP/socket/setsockopt".
  void SetOption(int option, int value);
  // Throw with tags "VRP/socket/bind" and "VRP/socket/connect".
  void Bind(const char* endpoint);
  void Connect(const char* endpoint);
  // The endpoint actually bound (ZMQ_LAST_ENDPOINT), for "tcp://127.0.0.1:*" binds.
  std::string LastEndpoint() const;
  void Close();

 private:
  void* m_socket;
};

}  // namespace VRP
