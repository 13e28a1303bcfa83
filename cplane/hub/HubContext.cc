/*
 * Creates and deletes hub contexts on disk, answers the hello request and fills the command table
 * with the hub's handlers. A context counts as existing when its veltorHubConfig.xml is found, so
 * GetContextConfigFile is both the lookup and the existence test: creation goes on only when it
 * throws, deletion only when it returns. Creation writes that file after the directories; deletion
 * reads its paths back from the file, refuses while a daemon of the context runs, and leaves the
 * slow removal to a post-reply action. Failures leave the handlers as exceptions.
 */
#include <re2/re2.h>

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "cplane/ContextNames.h"
#include "cplane/TreeRemoval.h"
#include "cplane/hub/HubConfig.h"
#include "cplane/hub/HubDaemons.h"
#include "cplane/hub/HubHandlers.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::hub {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

namespace {

using veltor::cplane::IsDefaultContextName;

// The name becomes part of directory paths, so both handlers call this before they build or look
// up one.
void RequireValidName(const std::string& name) {
  if (!ValidContextName(name)) throw std::invalid_argument("Invalid context name [" + name + "]");
}

// `from` must not be empty: an empty string is found at every position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a value that contains its own placeholder is
  // not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool ValidContextName(const std::string& name) { return veltor::cplane::IsValidContextName(name); }

std::string GetContextConfigFile(const std::string& name, const task_context_t& context) {
  const std::string root = config::GetString(context.configFile, "/ZYDASurgeConfig/Node/ConfigRoot");
  if (ValidContextName(name)) {
    // For node hub1, "east" gives <ConfigRoot>/hub1/context_east/veltorHubConfig.xml, while a
    // default name gives <ConfigRoot>/hub1/context0/veltorHubConfig.xml.
    const std::string dir = IsDefaultContextName(name) ? "context0" : "context_" + name;
    const std::string path = root + "/" + context.nodeId + "/" + dir + "/veltorHubConfig.xml";
    if (MiscUtils::ValidFile(path)) return path;
  }
  // An ill-formed name and a valid name without a file end in the same error, so a caller cannot
  // tell them apart.
  throw std::runtime_error("Not found context [" + name + "]  ");
}

bool HasIPCallLogCompressor(const std::string& configFile) {
  const std::string code =
      config::GetString(configFile, "/ZYDASurgeConfig/DBParameters/FlowStream/ZFLOWBLOCK_COMPRESSOR_CODE");
  // Compiled once, on the first call. The word boundaries let "a ip-call-log b" match but not
  // "zip-call-log" or "ip-call-logs"; a hyphen is a boundary too, so "ip-call-log-2" matches.
  static const RE2 kWord("\\bip-call-log\\b");
  return RE2::PartialMatch(code, kWord);
}

VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context) {
  const std::string name = request.context_create_request().context_name();
  RequireValidName(name);
  bool exists = false;
  // Here the exception is the wanted result. A reader error for ConfigRoot is swallowed as well,
  // but the same key is read again below, outside this try.
  try {
    GetContextConfigFile(name, context);
    exists = true;
  } catch (const std::exception&) {
  }
  if (exists) throw std::runtime_error("Context already exists " + name);
  const std::string& cfg = context.configFile;
  const std::string user = config::GetString(cfg, "/ZYDASurgeConfig/Node/User");
  const std::string binDir = config::GetString(cfg, "/ZYDASurgeConfig/Node/BinDir");
  const std::string dataDir = config::GetString(cfg, "/ZYDASurgeConfig/Node/DataDir");
  const std::string domainRoot = config::GetString(cfg, "/ZYDASurgeConfig/Node/DomainRoot");
  const std::string configRoot = config::GetString(cfg, "/ZYDASurgeConfig/Node/ConfigRoot");
  const std::string logRoot = config::GetString(cfg, "/ZYDASurgeConfig/Logging/Logdir");
  const std::string dir = "context_" + name;
  const std::string cfgDir = proc::MkPath({configRoot, context.nodeId, dir});
  // The lookup above sees only contexts that have their file; a directory left without one is
  // refused here, before anything is written into it.
  if (MiscUtils::ValidDir(cfgDir)) throw std::runtime_error("Context already exists");
  const std::string contextRoot = proc::MkPath({domainRoot, context.nodeId, dir});
  const std::string logDir = proc::MkPath({logRoot, context.nodeId, dir});
  // Sorted by name, applied in this order.
  const std::vector<std::pair<std::string, std::string>> placeholders = {
      {"VXBINDIR", binDir},
      {"VXCFGDIR", cfgDir},
      {"VXCONTEXTROOT", contextRoot},
      {"VXDATADIR", dataDir},
      {"VXETCDIR", proc::RealPath(configRoot + "/..")},
      {"VXLIBDIR", std::filesystem::path(proc::MkPath({binDir, "../lib/veltor-hub"})).lexically_normal().string()},
      {"VXLOGDIR", logDir},
      {"VXUSERDOTGROUP", user},
  };
  // Only the context named "debug0" gets the debug template.
  const std::string templ =
      proc::MkPath({dataDir, dir == "context_debug0" ? "veltorHubConfig_Debug.xml" : "veltorHubConfig.xml"});
  std::string text = MiscUtils::File2String(templ.c_str());
  // Each pair scans the whole text, so a value inserted by an earlier pair is itself searched for
  // the later placeholders.
  for (const auto& [from, to] : placeholders) ReplaceAll(text, from, to);
  for (const std::string& d : {contextRoot, contextRoot + "/meters", contextRoot + "/run", contextRoot + "/config",
                               logDir, cfgDir})
    MiscUtils::EnsureDirExists_P(d);
  // Written after the directories, because the lookup takes this file as the proof that the
  // context exists.
  MiscUtils::String2File(text, (cfgDir + "/veltorHubConfig.xml").c_str());
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_CREATE_REQUEST, "Successfully created context: " + name);
  return reply;
}

VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context) {
  const std::string name = request.context_delete_request().context_name();
  const bool reset = request.context_delete_request().reset_only();
  RequireValidName(name);
  // Throws for an unknown context, so a delete or reset of one ends here with nothing touched.
  const std::string configFile = GetContextConfigFile(name, context);
  // The data and log paths come from the context's own file, not from its name, so they are right
  // even when that file was edited after creation.
  const std::string dbRoot = config::GetString(configFile, "/ZYDASurgeConfig/App/DBRoot");
  const std::string logDir = config::GetString(configFile, "/ZYDASurgeConfig/Logging/Logdir");
  VELTLOG(INFO) << context.logPrefix << "Deleting context directory : " << dbRoot;
  // Every daemon of the context counts, the IPDR daemon too, whatever the flow store keeps.
  for (const HubDaemon& daemon : ContextDaemons(configFile, nullptr, context)) {
    // DaemonRunning goes by the process table, not the PID file. The first running daemon ends the
    // request before any tree is moved.
    if (!DaemonRunning(daemon)) continue;
    VELTLOG(ERROR) << context.logPrefix << daemon.program << " is running , cant delete  context =" << name;
    throw std::runtime_error(reset ? "Cannot reset (clean up data) of a running context. Stop it first"
                                   : "Cannot delete running context. Stop it first");
  }
  // The trees go aside now and are removed after the answer: a large context takes longer to remove than a
  // caller waits, and a context of the same name made meanwhile starts clean.
  try {
    // The directory decides, not the requested name, so each alias of the default context is
    // covered: .../context0/veltorHubConfig.xml gives "context0". A plain delete of that context
    // therefore clears only its data, as a reset does.
    const bool keepConfig = reset || proc::Basename(proc::Dirname(configFile)) == "context0";
    const std::vector<std::string> trees =
        keepConfig ? std::vector<std::string>{dbRoot} : std::vector<std::string>{dbRoot, logDir, proc::Dirname(configFile)};
    // The call moves the trees at once; only the action it returns waits for the reply.
    context.postReplyActions.push_back(veltor::cplane::MoveAsideForRemoval(trees, context.logPrefix));
    // This has to follow the move, or the fresh directories would be moved away with the old data.
    // dbRoot comes first in the list because the other three lie in it.
    if (keepConfig) {
      VELTLOG(INFO) << context.logPrefix << "DeleteContext with reset_data or for Context0 - log and config saved ";
      for (const std::string& d : {dbRoot, dbRoot + "/meters", dbRoot + "/run", dbRoot + "/config"})
        MiscUtils::EnsureDirExists(d);
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Rm() failed to remove context err=" << e.what();
    throw std::runtime_error(std::string("Rm failed to remove context err=") + e.what());
  }
  VELTLOG(INFO) << context.logPrefix << "Context moved aside for removal, directory cleaned up at " << dbRoot;
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_DELETE_REQUEST,
                           reset ? "Reset context successfully. Cleaned out data from : " + name
                                 : "Deleted context successfully : " + name);
  return reply;
}

VRP::Message Hello(const VRP::Message&, const task_context_t& context) {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  VRP::HelloResponse* hello = reply.mutable_hello_response();
  hello->set_node_id(MiscUtils::GetHostName());
  hello->set_greeting("hello from " + context.nodeId + ", ready to serve");
  // The shells' clock check reads the hub's time in seconds.
  hello->set_local_time_secs(CVeltTime::now_tv_sec());
  hello->set_local_time(CVeltTime::Now().to_s_rfc2822());
  // HubMain takes this flag from the command line, so it tells the mode this process was started
  // in.
  hello->set_is_primary(!GFLAGS_backup_ha);
  return reply;
}

// HubMain hands this function to the node framework as its installHandlers option. Entries are
// assigned by command, so filling the same table twice leaves one handler for each.
void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_HELLO_REQUEST] = [](const VRP::Message& request, const task_context_t& context) {
    return Hello(request, context);
  };
  table[VRP::Message_Command_CONTEXT_CREATE_REQUEST] = CreateContext;
  table[VRP::Message_Command_CONTEXT_DELETE_REQUEST] = DeleteContext;
  table[VRP::Message_Command_CONTEXT_START_REQUEST] = StartContext;
  table[VRP::Message_Command_CONTEXT_STOP_REQUEST] = StopContext;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ConfigContext;
  table[VRP::Message_Command_CONTEXT_INFO_REQUEST] = InfoContext;
  table[VRP::Message_Command_LOG_REQUEST] = LogRequest;
  table[VRP::Message_Command_NODE_CONFIG_REQUEST] = NodeConfig;
}

}  // namespace veltor::domain::hub
