#include "idl/ReqClient.h"

#include <zmq.h>

#include <exception>

namespace VRP {

CReqClient::CReqClient(void* context, std::string endpoint, int lingerMs)
    : m_context(context), m_endpoint(std::move(endpoint)), m_lingerMs(lingerMs), m_socket(Connect()) {}

CZmqSocket CReqClient::Connect() const {
  CZmqSocket socket(m_context, ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, m_lingerMs);
  socket.Connect(m_endpoint.c_str());
  return socket;
}

void CReqClient::Exchange(const Message& request, Message& reply, int32_t timeoutSecs) {
  if (m_socket.get() == nullptr) m_socket = Connect();  // an earlier reconnect failed
  try {
    Send(m_socket.get(), request);
    RecvWithTimeout(m_socket.get(), reply, timeoutSecs);
  } catch (const std::exception&) {
    // The old socket may still expect a reply; only a new one is sure to be in step with its peer.
    m_socket.Close();
    m_socket = Connect();
    throw;
  }
}

}  // namespace VRP
