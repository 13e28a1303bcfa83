// The configuration agent's handler table and its small handlers.

#include "cplane/config/ConfigHandlers.h"

#include <re2/re2.h>

#include <atomic>
#include <stdexcept>

#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltorVersion.h"
#include "common/VeltTime.h"
#include "cplane/config/ConfigDatabase.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::config {
namespace {

std::atomic<bool> g_backupMode{false};

VRP::Message Hello(const VRP::Message&, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  VRP::HelloResponse* hello = reply.mutable_hello_response();
  hello->set_node_id(MiscUtils::GetHostName());
  hello->set_greeting("hello from " + context.nodeId + ",ready to serve");
  CVeltTime now;
  now.SetNow();
  hello->set_local_time(now.to_s_rfc2822());
  hello->set_is_primary(!g_backupMode.load());
  return reply;
}

// A start or stop has nothing to do here but to be acknowledged; one of a context the store does not hold
// is answered as not found, as a deletion of it is, rather than as a success.
VRP::Message Acknowledge(const VRP::Message& request, const std::string& contextName, const task_context_t& context) {
  const std::string rootDir =
      veltor::utils::config::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir");
  if (!MiscUtils::ValidDir(rootDir + "/domain0/" + ContextDirName(contextName)))
    throw std::runtime_error("Not found context [" + contextName + "] ");
  return CPBufUtils::MkOKResponse(request, "success." + contextName);
}

}  // namespace

void SetBackupMode(bool backup) { g_backupMode = backup; }

VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context) {
  const std::string rootDir =
      veltor::utils::config::GetString(context.configFile, "/ZYDASurgeConfig/ConfigDB/RootDir");
  const VRP::ContextInfoRequest& req = request.context_info_request();
  const std::string searchDir =
      rootDir + "/domain0" + (req.has_context_name() ? "/" + ContextDirName(req.context_name()) : "");
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_INFO_RESPONSE);
  VRP::ContextInfoResponse* info = reply.mutable_context_info_response();
  // A context asked for that the store does not hold is an empty answer, as a shell asks before it creates one;
  // the walk would log the missing directory as an error.
  if (req.has_context_name() && !MiscUtils::ValidDir(searchDir)) {
    VELTLOG(DEBUG) << context.logPrefix << "CONTEXT_INFO_REQUEST: no context directory " << searchDir;
    return reply;
  }
  static const RE2 kContextProfile(R"(/context([-_\w]+)/(profile[-_\w]+))");
  veltor::utils::proc::L_files_in_directory_log(searchDir, "VELTORCONFIG.SQDB$", 3, [&](const std::string& path) {
    std::string contextPart, profile;
    // One stray file must not hide every context from the answer.
    if (!RE2::PartialMatch(path, kContextProfile, &contextPart, &profile)) {
      VELTLOG(WARN) << context.logPrefix << "Configuration database outside a context profile: " << path;
      return true;
    }
    VRP::ContextInfoResponse_Item* item = info->add_items();
    item->set_version(VELTOR_VERSION_TEXT);
    item->set_context_name(contextPart == "0" ? "default" : contextPart.substr(1));
    item->set_profile(profile);
    item->set_config_file(path);
    item->set_running(true);
    int64_t plugins = 0;
    DBUtils::L_cursor(path, "SELECT count(*) FROM VELTOR_PLUGINS;", [&](sqlite3x::sqlite3_cursor& row) {
      plugins = row.getint64(0);
      return true;
    });
    item->set_initialized(plugins > 0);
    item->set_disk_bytes(MiscUtils::FileSize(path));
    return true;
  });
  return reply;
}

void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_HELLO_REQUEST] = Hello;
  table[VRP::Message_Command_CONTEXT_CREATE_REQUEST] = CreateContext;
  table[VRP::Message_Command_CONTEXT_DELETE_REQUEST] = DeleteContext;
  table[VRP::Message_Command_CONTEXT_START_REQUEST] = [](const VRP::Message& request, const task_context_t& context) {
    return Acknowledge(request, request.context_start_request().context_name(), context);
  };
  table[VRP::Message_Command_CONTEXT_STOP_REQUEST] = [](const VRP::Message& request, const task_context_t& context) {
    return Acknowledge(request, request.context_stop_request().context_name(), context);
  };
  table[VRP::Message_Command_CONTEXT_INFO_REQUEST] = InfoContext;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ConfigContext;
  table[VRP::Message_Command_SUBSYSTEM_INIT] = InitTree;
  table[VRP::Message_Command_NODE_CONFIG_REQUEST] = NodeConfig;
  table[VRP::Message_Command_FILE_REQUEST] = FileDownloadRequest;
}

}  // namespace veltor::domain::config
