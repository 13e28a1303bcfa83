/*
 * Carries requests from clients to worker threads through two ROUTER sockets on a shared context.
 * Bind must succeed before Run, which uses both sockets unchecked and occupies its thread. Stop
 * ends the workers through the context, so that context cannot serve a new path afterwards.
 */
#include "hub/vrpd/RequestPath.h"

#include <sys/stat.h>
#include <zmq.h>

#include <cerrno>

#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "hub/vrpd/DispatcherThread.h"
#include "hub/vrpd/LoadBalancer.h"

namespace {

// A tcp front end reachable from other hosts: the daemon has no peer authentication of its own.
bool BeyondLoopback(const std::string& endpoint) {
  if (endpoint.rfind("tcp://", 0) != 0) return false;
  std::string host = endpoint.substr(6, endpoint.rfind(':') - 6);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !(host == "localhost" || host == "lo" || host == "::1" || host.rfind("127.", 0) == 0);
}

}  // namespace

CRequestPath::CRequestPath(void* context) : m_context(context) {}

bool CRequestPath::Bind(const std::string& endpoint) {
  m_frontend.emplace(m_context, ZMQ_ROUTER);
  int rc;
  int err = 0;
  if (endpoint.rfind("ipc://", 0) == 0) {
    // Clients of the run-as user and group only, whatever umask the daemon was started with.
    const mode_t old = umask(0117);
    rc = zmq_bind(m_frontend->get(), endpoint.c_str());
    // Saved at once, because later calls may overwrite errno before it is logged.
    err = errno;
    // The umask belongs to the whole process, so it is restored whether or not the bind worked.
    umask(old);
  } else {
    rc = zmq_bind(m_frontend->get(), endpoint.c_str());
    err = errno;
  }
  if (rc != 0) {
    VELTLOG(ERROR) << " VRP ROUTER zmq_bind() on frontend  " << endpoint << " failed err = "
                   << CPrintErrno(err).text();
    return false;
  }
  VELTLOG(INFO) << "VRP ROUTER bind()  on frontend  " << endpoint;
  if (BeyondLoopback(endpoint))
    VELTLOG(WARN) << "[VRPD] front end " << endpoint
                  << " is reachable beyond loopback; the daemon does not authenticate its clients";

  m_backend.emplace(m_context, ZMQ_ROUTER);
  // A worker that renews its socket keeps its identity: the new connection takes the name over.
  m_backend->SetOption(ZMQ_ROUTER_HANDOVER, 1);
  if (zmq_bind(m_backend->get(), kVrpBackendEndpoint) != 0) {
    VELTLOG(ERROR) << " VRP DEALER zmq_bind() on backend " << kVrpBackendEndpoint << " failed err = "
                   << CPrintErrno(errno).text();
    return false;
  }
  return true;
}

void CRequestPath::StartWorkers(int32_t count, const std::string& configFile, int32_t nOperInstances,
                                const CQueryTable& table) {
  for (int32_t n = 0; n < count; ++n) {
    CDispatcherThread worker(m_context, n, configFile, nOperInstances, table);
    // The thread starts here. If a later worker's constructor throws, the earlier ones are already
    // running and Stop joins them.
    m_workers.emplace_back(std::move(worker));
  }
}

void CRequestPath::Run(int stopFd) { RunLoadBalancer(m_frontend->get(), m_backend->get(), stopFd); }

void CRequestPath::Stop() {
  // Makes a second call, such as the destructor's, do nothing.
  if (!m_frontend && m_workers.empty()) return;
  // Must come before the joins: it wakes workers blocked on their sockets, which would otherwise
  // never finish.
  zmq_ctx_shutdown(m_context);
  for (std::thread& t : m_workers) t.join();
  m_workers.clear();
  // Zero linger drops unsent replies, so ending the context later does not wait for clients that
  // are gone.
  for (auto* s : {&m_frontend, &m_backend}) {
    if (*s) {
      (*s)->SetOption(ZMQ_LINGER, 0);
      s->reset();
    }
  }
}
