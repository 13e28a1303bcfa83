/*
 * Learns from the router where the geo lookup server is reached, records that in the server's
 * configuration file, answers queries from the file and starts the server. The file ties the
 * functions together: DiscoverGeoServerEndpoint writes the endpoint into it, QueryGeoConfig reads
 * it back under geoserver_query, and EnsureGeoServerRunning hands the server its path, not the
 * endpoint. The endpoint therefore has to be written before the server starts. Failures leave as
 * exceptions, except that the discovery loop catches those of its own exchanges and tries again.
 */
#include "cplane/geo/GeoServer.h"

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::domain::geo {
namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr const char* kServerPattern = "veltor_geoserver\\0";
constexpr const char* kServiceName = "veltor-geo/geoserver";

// One request and its reply on a fresh REQ socket, waiting at most `seconds`, or until the agent's stop
// (SIGTERM: "Stopped").
VRP::Message Exchange(const std::string& endpoint, const VRP::Message& request, int seconds) {
  // The owners end the context even when a signal interrupts its end (SIGTERM lands on any thread).
  VRP::CZmqContext context;
  // Declared after the context, so it is closed first; ending a context waits until its sockets
  // are closed. With no linger, a request that could not be delivered is dropped instead of
  // holding up that end.
  VRP::CZmqSocket socket(context.get(), ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, 0);
  // Connecting succeeds even when nobody listens yet, so an absent router shows up as the timeout
  // of the receive below, not here.
  if (zmq_connect(socket.get(), endpoint.c_str()) != 0)
    throw std::runtime_error("Unable to connect to domain " + endpoint + ": " + zmq_strerror(zmq_errno()));
  VRP::Send(socket.get(), request);
  VRP::Message reply;
  VRP::RecvWithTimeout(socket.get(), reply, seconds, proc::StopSignalFd());
  if (reply.command() == VRP::Message_Command_ERROR_RESPONSE)
    throw std::runtime_error("error answer: " + reply.error_response().error_message());
  return reply;
}

}  // namespace

std::mutex& GeoConfigWriteLock() {
  // Built on the first call, which C++ makes thread-safe, and then shared by all callers in this
  // process.
  static std::mutex lock;
  return lock;
}

std::string GetGeoServerConfigPath(const task_context_t& context) {
  return proc::MkPath({config::GetString(context.configFile, "//Node/ConfigRoot"), "veltorGeoConfig.xml"});
}

std::string GetValidGeoConfig(const task_context_t& context) {
  const std::string path = GetGeoServerConfigPath(context);
  if (!MiscUtils::ValidFile(path)) throw std::runtime_error("Geoserver configuration file not found " + path);
  return path;
}

std::string QueryGeoConfig(const std::string& configPath, const std::string& key, const task_context_t&) {
  if (key.empty()) return "";
  if (key == "geoserver_query") return config::GetString(configPath, "//GeoServer/ZmqConnection", "");
  if (key.find('*') != std::string::npos) {
    std::string joined;
    for (const std::string& value : config::GetStringArray(configPath, key.c_str()))
      joined += (joined.empty() ? "" : ",") + value;
    return joined;
  }
  return config::GetString(configPath, key.c_str(), "");
}

std::string DiscoverGeoServerEndpoint(const task_context_t& context, const std::string& requestEndpoint,
                                      const std::atomic<bool>& stop) {
  VRP::Message request;
  request.set_command(VRP::Message_Command_DOMAIN_REQUEST);
  request.set_destination_node("router0");
  request.mutable_domain_request()->set_operation(VRP::GETSERVICES);
  request.mutable_domain_request()->set_node_id(context.nodeId);
  VRP::Message reply;
  for (;;) {
    // Tested before each try, so a stop during the pause ends the loop without another request.
    // SIGTERM also interrupts the exchange itself; `stop` is not passed to it and is seen once the
    // try is over, after up to 10 seconds of waiting.
    if (stop || proc::StopRequested()) return "";
    try {
      reply = Exchange(requestEndpoint, request, 10);
      if (reply.command() == VRP::Message_Command_DOMAIN_RESPONSE) break;
    } catch (const std::exception& e) {
      VELTLOG(NOTICE) << "GETSERVICES : " << e.what() << " retry in 2s";
    }
    // Short steps, so that an agent told to stop while the router is away does not wait out the pause.
    for (int i = 0; i < 20 && !stop && !proc::WaitForStop(std::chrono::milliseconds(100)); ++i) {
    }
  }
  const VRP::DomainResponse& domain = reply.domain_response();
  std::string port;
  for (const auto& service : domain.services())
    if (service.name() == kServiceName) {
      port = service.port();
      break;
    }
  const std::string address = domain.nodes_size() > 0 ? domain.nodes(0).peer_address() : "";
  const std::string endpoint =
      port.empty() || port == "ipc"
          ? "ipc://" + proc::MkPath({config::GetString(context.configFile, "//Node/DomainRun"), context.nodeId,
                                     "geoserver.sock"})
          : "tcp://" + address + ":" + port;
  {
    // Held for the write alone, not while the router is awaited, so other saves are not blocked by
    // a router that is away.
    std::lock_guard lock(GeoConfigWriteLock());
    config::SetString(GetGeoServerConfigPath(context), "//GeoServer/ZmqConnection", endpoint.c_str());
  }
  VELTLOG(INFO) << "GETSERVICES wrote ZmqConnection=" << endpoint;
  return endpoint;
}

std::string EnsureGeoServerRunning(const task_context_t& context) {
  const std::string cfg = GetValidGeoConfig(context);
  const std::string pidFile = config::GetString(cfg, "//GeoServer/PidFile", "");
  // Without a configured PID file there is nothing to look up: the 0 counts as not running and the
  // server is started.
  if (const pid_t running = pidFile.empty() ? 0 : proc::RecordedInstance(pidFile, kServerPattern, 2)) {
    const std::string pid = std::to_string(running);
    VELTLOG(INFO) << context.logPrefix << "veltor_geoserver already running pid=" << pid << " pidfile=" << pidFile;
    return "veltor_geoserver already running pid=" + pid;
  }
  const std::vector<std::string> args = {config::GetString(context.configFile, "//Node/BinDir") + "/veltor_geoserver",
                                         "-demon", cfg};
  const std::string shown = args[0] + " " + args[1] + " " + args[2];
  VELTLOG(INFO) << context.logPrefix << "Starting veltor_geoserver using cmdline " << shown;
  // A negative result is the one failure noticed here; the returned text says that the start was
  // made, not that the server already answers.
  const int pid = proc::RunExecvp(args);
  if (pid < 0) {
    VELTLOG(ERROR) << context.logPrefix << "Failed to start veltor_geoserver e=" << CPrintErrno(errno).text()
                   << " c=" << shown;
    throw std::runtime_error("Unable to start veltor_geoserver");
  }
  // The server detaches by itself; the process started here is reaped whenever it ends, so that it never
  // stays a zombie of the agent.
  proc::ReapWhenEnded(pid);
  return "started veltor_geoserver " + cfg;
}

}  // namespace veltor::domain::geo
