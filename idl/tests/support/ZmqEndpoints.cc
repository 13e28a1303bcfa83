#include "idl/tests/support/ZmqEndpoints.h"

#include <zmq.h>

#include <atomic>

namespace veltor::test {

const std::vector<Transport>& AllTransports() {
  static const std::vector<Transport> all = {Transport::kInproc, Transport::kIpc, Transport::kTcp};
  return all;
}

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kInproc: return "inproc";
    case Transport::kIpc: return "ipc";
    case Transport::kTcp: return "tcp";
  }
  return "?";
}

std::string BindFresh(VRP::CZmqSocket& server, Transport t, const std::string& dir, const std::string& name) {
  // A closed socket lets go of its inproc or ipc name only after a while: every bind gets a new one.
  static std::atomic<int> serial{0};
  const std::string unique = name + "-" + std::to_string(++serial);
  std::string endpoint;
  switch (t) {
    case Transport::kInproc: endpoint = "inproc://" + unique; break;
    case Transport::kIpc: endpoint = "ipc://" + dir + "/" + unique; break;
    case Transport::kTcp: endpoint = "tcp://127.0.0.1:*"; break;
  }
  server.Bind(endpoint.c_str());
  return server.LastEndpoint();
}

void Bounded(VRP::CZmqSocket& socket, int timeoutMs) {
  socket.SetOption(ZMQ_LINGER, 0);
  socket.SetOption(ZMQ_RCVTIMEO, timeoutMs);
  socket.SetOption(ZMQ_SNDTIMEO, timeoutMs);
}

}  // namespace veltor::test
