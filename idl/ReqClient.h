#pragma once
// A REQ connection that survives a reply that never came. A REQ socket whose exchange timed out keeps the
// late reply queued and refuses a new request until it is read, so after any failed exchange the socket is
// closed and a fresh one connected: the next exchange starts clean and can never read a stale reply.

#include <cstdint>
#include <string>

#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace VRP {

class CReqClient {
 public:
  // Connects a REQ socket of `context` (owned by the caller, outliving this object) to `endpoint`, with
  // ZMQ_LINGER `lingerMs` so that closing never waits longer for a request nobody took. Throws the ZeroMQ
  // error form ("VRP/socket/new", "VRP/socket/connect").
  CReqClient(void* context, std::string endpoint, int lingerMs);

  // Sends `request` and waits at most `timeoutSecs` for the reply. Throws what VRP::Send and
  // VRP::RecvWithTimeout throw ("Timeout" among them), after replacing the socket. Owning thread only.
  void Exchange(const Message& request, Message& reply, int32_t timeoutSecs);

 private:
  CZmqSocket Connect() const;

  void* m_context;
  std::string m_endpoint;
  int m_lingerMs;
  CZmqSocket m_socket;
};

}  // namespace VRP
