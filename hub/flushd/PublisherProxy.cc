/*
 * Blocks the calling thread in a ZeroMQ relay between two bound sockets until the daemon stops.
 * The context is registered with the stop before either socket is made, so that a stop during
 * start-up reaches it too. When Proxy returns, its locals go in reverse order: the sockets, then
 * the registration, then the context.
 */
#include "hub/flushd/PublisherProxy.h"

#include <zmq.h>

#include "common/ConfigUtils.h"
#include "common/VeltLogger.h"
#include "hub/flushd/Shutdown.h"
#include "idl/ZmqSocket.h"

PublisherEndpoints ReadPublisherEndpoints(const std::string& configFile) {
  return {veltor::utils::config::GetString(configFile, "//StatsEngine/ExtPublisherConnection"),
          veltor::utils::config::GetString(configFile, "//StatsEngine/IntPublisherConnection")};
}

namespace {

bool Bind(VRP::CZmqSocket& socket, const std::string& endpoint) {
  if (zmq_bind(socket.get(), endpoint.c_str()) == 0) return true;
  VELTLOG(ERROR) << " Quitting zmq_bind() on " << endpoint << " failed err = " << zmq_strerror(zmq_errno());
  return false;
}

// Has to be declared after the context and so destroyed before it: RequestStop then never holds a
// pointer to a context that is gone.
struct StopRegistration {
  void* context;
  explicit StopRegistration(void* c) : context(c) { flushd::RegisterContext(c); }
  ~StopRegistration() { flushd::UnregisterContext(context); }
};

int Proxy(const PublisherEndpoints& endpoints) {
  VRP::CZmqContext context;
  StopRegistration registration(context.get());

  VRP::CZmqSocket pub(context.get(), ZMQ_PUB);
  // Messages still unsent at close are dropped; with a longer linger, ending the context could
  // wait for a slow subscriber.
  pub.SetOption(ZMQ_LINGER, 0);
  if (!Bind(pub, endpoints.external)) return -1;
  VELTLOG(INFO) << "Opened EXTPUB socket at  " << endpoints.external;

  VRP::CZmqSocket sub(context.get(), ZMQ_SUB);
  sub.SetOption(ZMQ_LINGER, 0);
  zmq_setsockopt(sub.get(), ZMQ_SUBSCRIBE, "", 0);
  if (!Bind(sub, endpoints.internal)) return -1;
  VELTLOG(INFO) << "Opened INTPULL socket at  " << endpoints.internal;

  zmq_proxy(sub.get(), pub.get(), nullptr);  // returns when the daemon's stop shuts the context down
  return 0;
}

}  // namespace

int RunPublisherProxy(const PublisherEndpoints& endpoints) {
  // An exception that left the body of a thread would end the whole process, so it becomes a log
  // line and -1.
  try {
    return Proxy(endpoints);
  } catch (const std::exception& e) {  // a context that a stop has shut down already
    VELTLOG(ERROR) << " Quitting publisher proxy: " << e.what();
    return -1;
  }
}
