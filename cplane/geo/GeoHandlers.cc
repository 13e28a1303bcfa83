#include "cplane/geo/GeoHandlers.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "cplane/DomainDownload.h"
#include "cplane/FeedNames.h"
#include "cplane/RemoteSettings.h"
#include "cplane/geo/GeoFeed.h"
#include "cplane/geo/GeoServer.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"

namespace veltor::domain::geo {
namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

// The geo server's own path-valued keys (what it loads, where it logs), beside the framework's list (its
// PID file, log directory and endpoint among them).
constexpr std::string_view kServerPathKeys[] = {"BaseDir", "BGPRoutesDir", "GeoLogfile"};

void RefuseServerKey(const std::string& elementPath, const std::string& xpath) {
  veltor::cplane::RefuseRemoteKey(elementPath, xpath);
  for (const std::string_view key : kServerPathKeys) {
    const std::string_view path(elementPath);
    if (path.size() > key.size() && path.substr(path.size() - key.size()) == key &&
        path[path.size() - key.size() - 1] == '/')
      throw std::invalid_argument("Setting " + std::string(key) + " cannot be changed by a request (" + xpath + ")");
  }
}

VRP::Message Hello(const VRP::Message& request, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  VRP::HelloResponse* hello = reply.mutable_hello_response();
  hello->set_node_id(context.nodeId);
  hello->set_station_id(request.has_hello_request() ? request.hello_request().station_id() : "");
  hello->set_greeting("hello from geo exec, ready to serve");
  CVeltTime now;
  now.SetNow();
  hello->set_local_time(now.to_s_rfc2822());
  hello->set_is_primary(true);
  return reply;
}

VRP::Message NoopContext(const VRP::Message& request, const task_context_t& context) {
  VELTLOG(INFO) << context.logPrefix << "No-op for " << VRP::CommandName(request.command())
                << " - geo0 holds no per-context data";
  return CPBufUtils::MkOKResponse(request, "success (no per-context data on this node)");
}

// Refreshes are one at a time: they share the share directory's names and the compile's one stamp.
std::mutex& RefreshLock() {
  static std::mutex lock;
  return lock;
}

VRP::Message RefreshFeed(const VRP::Message& request, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_NODE_CONFIG_RESPONSE);
  const VRP::NodeConfigRequest_IntelFeed feed = request.node_config_request().refreshed_feed();
  const std::string share = PluginShareDir(context);
  const std::string upper = veltor::cplane::UpperCase(feed.feed_id());
  if (upper != kGeoFeedGuid) {
    VELTLOG(NOTICE) << context.logPrefix << "Feed with guid " << upper << " is not a Geo feed; geo0 ignores it";
    return reply;
  }
  const std::string marker = share + "/Geo.xml";
  if (!MiscUtils::ValidFile(marker)) {
    VELTLOG(NOTICE) << context.logPrefix << "Feed with guid " << upper << " is not supported, missing " << marker;
    return reply;
  }
  VELTLOG(INFO) << context.logPrefix << "Feed with guid " << upper << " is supported by checking Geo.xml";

  std::lock_guard lock(RefreshLock());
  // The agent's own requester: the unsuffixed endpoint belongs to no requester of this agent.
  const std::string requester = config::GetString(context.configFile, "//Domain/LocalReq") + "_" + context.nodeId;
  const veltor::cplane::CPrivateDownloadDir work("veltor-geo-feed");
  std::vector<std::string> names;
  for (const std::string& name : feed.files()) {
    VELTLOG(INFO) << context.logPrefix << "Processing refreshed feed file " << name;
    // The compile directory below takes the GUID in upper case; the downloads do as well, however spelled.
    names.push_back(veltor::cplane::WithFeedGuidUpper(veltor::cplane::WithoutBraces(name)));
  }
  // The files are asked for back to back: the requester forwards one request at a time anyway, so a pause
  // after each would only make a request of many names that never arrive hold the agent a second per name.
  // One that goes unanswered ends the rest, so the whole request waits out one time-out at most.
  const auto failures = veltor::cplane::DownloadFiles(requester, "config0", names, work.path());
  if (!failures.empty())
    throw std::runtime_error("Feed files did not all arrive, nothing compiled: " +
                             veltor::cplane::DescribeFailures(failures));
  for (const std::string& name : feed.files()) reply.mutable_node_config_response()->add_downloaded_files(name);
  const std::string workDir = proc::MkPath({work.path(), "feed-" + veltor::cplane::FeedGuid(feed.feed_id())});
  const std::string failed = CompileFeed(feed.feed_id(), workDir, context);
  if (!failed.empty()) throw std::runtime_error("Geo feed compile failed, older copies kept: " + failed);
  VELTLOG(INFO) << context.logPrefix << "Cleaned up feed compile directory OK :  " << work.path();
  return reply;
}

VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context) {
  if (request.node_config_request().has_refreshed_feed()) return RefreshFeed(request, context);
  const std::string path = GetValidGeoConfig(context);
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_NODE_CONFIG_RESPONSE);
  VRP::NodeConfigResponse* response = reply.mutable_node_config_response();
  for (const VRP::NameValue& query : request.node_config_request().get_params()) {
    VRP::NameValue* answer = response->add_param_values();
    answer->set_name(query.name());
    answer->set_value(QueryGeoConfig(path, query.name(), context));
  }
  return reply;
}

VRP::Message ContextConfig(const VRP::Message& request, const task_context_t& context) {
  const std::string path = GetValidGeoConfig(context);
  const VRP::ContextConfigRequest& in = request.context_config_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  VRP::ContextConfigResponse* out = reply.mutable_context_config_response();
  out->set_context_name(in.context_name());
  out->set_profile("profile0");
  out->add_endpoints_query(config::GetString(path, "//GeoServer/ZmqConnection", ""));
  for (const VRP::NameValue& query : in.get_params()) {
    VELTLOG(INFO) << context.logPrefix << "Query config " << query.name() << " from " << path;
    VRP::NameValue* answer = out->add_param_values();
    answer->set_name(query.name());
    answer->set_value(QueryGeoConfig(path, query.name(), context));
  }
  for (const VRP::NameValue& setting : in.set_params()) {
    VELTLOG(INFO) << context.logPrefix << "Config value set for " << setting.name() << "=" << setting.value();
    // An empty value would empty the element; it is refused before anything is written.
    if (setting.value().empty())
      throw std::invalid_argument("Config parameter " + setting.name() + " has an empty value, not set on geo node");
    std::lock_guard lock(GeoConfigWriteLock());
    config::SetString(path, setting.name().c_str(), setting.value().c_str(),
                      [&](const std::string& elementPath) { RefuseServerKey(elementPath, setting.name()); });
  }
  return reply;
}

}  // namespace

void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_HELLO_REQUEST] = Hello;
  table[VRP::Message_Command_NODE_CONFIG_REQUEST] = NodeConfig;
  table[VRP::Message_Command_CONTEXT_START_REQUEST] = NoopContext;
  table[VRP::Message_Command_CONTEXT_STOP_REQUEST] = NoopContext;
  table[VRP::Message_Command_CONTEXT_INFO_REQUEST] = NoopContext;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ContextConfig;
  table[VRP::Message_Command_CONTEXT_CREATE_REQUEST] = NoopContext;
  table[VRP::Message_Command_CONTEXT_DELETE_REQUEST] = NoopContext;
}

}  // namespace veltor::domain::geo
