#pragma once
// The query daemon's request path on one ZeroMQ context: the front-end and back-end ROUTER sockets, the
// request workers and the load balancer between them. The daemon runs it; tests and benchmarks run the same
// path in their own process.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/vrpd/QueryTable.h"
#include "idl/ZmqSocket.h"

class CRequestPath {
 public:
  // `context` outlives the path and is shut down by Stop.
  explicit CRequestPath(void* context);
  ~CRequestPath() { Stop(); }
  CRequestPath(const CRequestPath&) = delete;
  CRequestPath& operator=(const CRequestPath&) = delete;

  // Binds the front end (an ipc socket is made mode 0660; a tcp endpoint beyond loopback is logged as a
  // warning) and the back end. False, with an ERROR line, when a bind fails.
  bool Bind(const std::string& frontend);
  // Builds and starts `count` workers on the configuration; throws what a worker's constructor throws.
  void StartWorkers(int32_t count, const std::string& configFile, int32_t nOperInstances, const CQueryTable& table);
  // The load balancer on the calling thread, until polling fails or `stopFd` becomes readable.
  void Run(int stopFd);
  // Shuts the context down (every blocked receive ends), joins the workers and closes both sockets.
  void Stop();

 private:
  void* m_context;
  std::optional<VRP::CZmqSocket> m_frontend;
  std::optional<VRP::CZmqSocket> m_backend;
  std::vector<std::thread> m_workers;
};
