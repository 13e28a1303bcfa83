/*
 * Brings the engine's context configuration to disk and primes it in two calls that share one
 * object. PrimePrivileged checks the domain, clears old key databases and downloads.
 * PrimeUnprivileged downloads unless m_strConfigOnDisk shows that the first call completed, lets
 * the plug-ins register themselves, applies a preset and uploads the result. Download and upload
 * both build their message with ConfigRequest and send it through Exchange. Failed transfers are
 * logged and the start goes on, whereas an unreachable domain or a plug-in context that throws
 * makes the priming return false.
 */
#include "engine/engines/PrimedDBFactory.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "engine/EngineGlobals.h"
#include "engine/hublink/DomainClient.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "idl/ReqClient.h"
#include "idl/ZmqSocket.h"

namespace config = veltor::utils::config;

namespace {

constexpr char kTag[] = "[PrimedDBFactory]";
constexpr int kPrimingContextId = 1000;

// Both presets switch every counter group off, then on for their own list and the ".l" groups, then set
// the tracking limits of the busiest groups. GUIDs are compared as the registry text the table stores.
constexpr char kServiceProvider[] =
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Inactive';"
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Active' WHERE NAME IN ('Hosts', 'Aggregates', 'Apps', "
    "'NetworkLayerStats', 'LinkLayerStats', 'Meta Counter Group', 'Meta Session Group', 'Country', 'ASNumber', "
    "'MPLSStats', 'HostsIPv6', 'ICMP Types', 'Mac', 'VLANStats');"
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Active' WHERE NAME LIKE '%.l';"
    "UPDATE VELTOR_COUNTER_GROUPS SET TrackHiWater = 1000000, TrackLoWater = 800000, TopperTrafficOnly = 'True' "
    "WHERE CounterGUID = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}';"
    "UPDATE VELTOR_COUNTER_GROUPS SET TrackHiWater = 70000, TrackLoWater = 50000 "
    "WHERE CounterGUID = '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}';"
    "UPDATE VELTOR_SESSION_GROUPS SET TrackHiWater = 1000000, TrackLoWater = 800000 "
    "WHERE SessionGUID = '{99A78737-4B41-4387-8F31-8077DB917336}';";

// The order of the statements matters: everything goes off first, so a group that is in neither
// the name list nor the ".l" pattern ends Inactive whatever it was before. 'Subnets', for example,
// is on here but off under the other preset. An UPDATE changes existing rows only, so a listed
// name that the table lacks has no effect.
constexpr char kEnterpriseNetflow[] =
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Inactive';"
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Active' WHERE NAME IN ('Internal Hosts', 'External Hosts', "
    "'Hosts', 'Subnets', 'Aggregates', 'Apps', 'NetworkLayerStats', 'Meta Counter Group', 'Meta Session Group', "
    "'Alert Signatures', 'Alert Classes', 'Alert Priorities', 'FlowGens', 'FlowIntfs');"
    "UPDATE VELTOR_COUNTER_GROUPS SET ROWSTATUS = 'Active' WHERE NAME LIKE '%.l';"
    "UPDATE VELTOR_COUNTER_GROUPS SET TrackHiWater = 1000000, TrackLoWater = 800000, TopperTrafficOnly = 'True' "
    "WHERE Name = 'External Hosts' OR Name = 'Hosts';"
    "UPDATE VELTOR_COUNTER_GROUPS SET TrackHiWater = 100000, TrackLoWater = 50000 "
    "WHERE CounterGUID = '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}';";

// One exchange with the node agent; the socket and its context are closed on every path.
bool Exchange(const std::string& endpoint, const VRP::Message& request, VRP::Message& reply, int timeoutSecs,
              const char* what) {
  // The context is declared before the client so that it is destroyed after it: a ZeroMQ context
  // cannot finish closing while one of its sockets is open.
  VRP::CZmqContext context;
  std::unique_ptr<VRP::CReqClient> client;
  try {
    client = std::make_unique<VRP::CReqClient>(context.get(), endpoint, CPrimedDBFactory::kLingerMs);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Error downloading domain config - socket open  " << e.what();
    return false;
  }
  try {
    client->Exchange(request, reply, timeoutSecs);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Error " << what << " domain config - no reply from " << endpoint << " : " << e.what();
    return false;
  }
  return true;
}

// Serves both directions: DownloadConfig sends it without a payload, UploadPrimedDB adds the
// database as config_payload. An empty contextName leaves the field unset instead of sending an
// empty name.
VRP::Message ConfigRequest(const std::string& configNode, const std::string& contextName) {
  VRP::Message request;
  request.set_command(VRP::Message::CONTEXT_CONFIG_REQUEST);
  request.set_destination_node(configNode);
  VRP::ContextConfigRequest* body = request.mutable_context_config_request();
  if (!contextName.empty()) body->set_context_name(contextName);
  body->set_profile(g_strProfile);
  return request;
}

}  // namespace

CPrimedDBFactory::CPrimedDBFactory(std::string configFile, int replyTimeoutSecs)
    : m_strConfigFile(std::move(configFile)), m_replyTimeoutSecs(replyTimeoutSecs) {
  ReadDomainSettings();
}

void CPrimedDBFactory::ReadDomainSettings() {
  m_strHub = config::GetString(m_strConfigFile, "/ZYDASurgeConfig/Domain/Hub", "hub0");
  m_strHAPairHub = config::GetString(m_strConfigFile, "/ZYDASurgeConfig/Domain/HAPair/Hub", "");
  m_strConfigNode = config::GetString(m_strConfigFile, "/ZYDASurgeConfig/Domain/Config", "config0");
}

// The domain file lies two directories above the configuration file's own: for "/a/b/c/x.xml" that
// directory is "/a/b/c" and the path leads to "/a/domain.xml".
std::string CPrimedDBFactory::DomainFile() const {
  return veltor::utils::proc::MkPath({veltor::utils::proc::Dirname(m_strConfigFile), "../../domain.xml"});
}

std::string CPrimedDBFactory::DBRoot() const { return config::GetString(m_strConfigFile, "/ZYDASurgeConfig/App/DBRoot"); }

bool CPrimedDBFactory::ReachDomain() {
  const std::string domain = DomainFile();
  if (veltor::idl::domain::PingDomainNodes(domain, {m_strHub, m_strConfigNode, g_strProbeID})) return true;
  if (!m_strHAPairHub.empty() &&
      veltor::idl::domain::PingDomainNodes(domain, {m_strHAPairHub, m_strConfigNode, g_strProbeID})) {
    VELTLOG(INFO) << "HAPair present. Hub Master " << m_strHub << " down. But Hub HA Slave " << m_strHAPairHub
                  << " is up";
    return true;
  }
  if (isatty(STDOUT_FILENO))
    fprintf(stderr, "%s\n%s\n%s\n%s\n%s\n", "** Error                      .", "*                            .",
            "* Unable to reach domain nodes.", "* Try : veltorctl domain0 start", "*                            .");
  return false;
}

void CPrimedDBFactory::MakeDirectories(const std::string& root) const {
  for (const char* sub : {"run", "caps", "config"}) {
    const std::string dir = root + "/" + sub;
    if (!MiscUtils::EnsureDirExists(dir)) VELTLOG(ERROR) << kTag << "Unable to create directory " << dir;
  }
}

// True means only that the domain was reached: a failed download does not change the result, and
// PrimeUnprivileged learns of it through m_strConfigOnDisk.
bool CPrimedDBFactory::PrimePrivileged() {
  if (!ReachDomain()) return false;
  const std::string root = DBRoot();
  MakeDirectories(root);
  // The plug-ins' key databases of an earlier run are made again from the fresh configuration.
  const std::string run = root + "/run";
  if (DIR* dir = opendir(run.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The text may stand anywhere in the name, so "x.SQT" and "SQT_1" both match, while "." and
      // ".." are passed over.
      if (name.find("SQT") == std::string::npos) continue;
      const std::string path = run + "/" + name;
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link counts as a non-directory and the link
      // is removed, not its target. Real directories stay.
      if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) != 0)
        VELTLOG(ERROR) << kTag << "Unable to remove " << path;
    }
    closedir(dir);
  }
  VELTLOG(INFO) << "StatsEngineFactory:PRIV_System: " << "Contacting domain config node for running config.. ";
  DownloadConfig(g_strContextName, root + "/config");
  return true;
}

bool CPrimedDBFactory::PrimeUnprivileged() {
  if (!ReachDomain()) return false;
  const std::string root = DBRoot();
  MakeDirectories(root);
  // Both halves build this path from DBRoot in the same way, so the strings match when this same
  // object's earlier download completed. In a new object, or after a failure, the member is empty
  // and the download runs.
  if (m_strConfigOnDisk == root + "/config") {
    // The privileged half of this start has just put the running configuration there.
    VELTLOG(INFO) << kTag << "Running config already downloaded by this start, not fetched again ";
  } else {
    VELTLOG(INFO) << "Contacting domain config node for running config.. ";
    DownloadConfig(g_strContextName, root + "/config");
  }
  try {
    // Making the context attaches every plug-in and registers its groups, meters and protocols in the
    // configuration database: that is the priming.
    CXPlugInManager manager(m_strConfigFile, -1);
    { CXPlugInContext context(&manager, kPrimingContextId); }
    // The preset comes after the context because its statements only update rows, which must be
    // registered by then. The inner braces have already destroyed the context.
    const std::string preset = veltor::utils::proc::MkPath({veltor::utils::proc::Dirname(m_strConfigFile), "configpreset"});
    if (MiscUtils::ValidFile(preset)) ApplyPreset(MiscUtils::File2String(preset.c_str()));
  } catch (const std::exception& e) {
    // Returning here skips the upload, so a database whose priming broke off is not sent to the
    // node.
    VELTLOG(FATAL) << "PI Context failed to initialize, Cannot continue ! " << e.what();
    return false;
  }
  VELTLOG(INFO) << "Updating domain config node with primed configuation ";
  UploadPrimedDB(g_strContextName, root + "/config/VELTORCONFIG.SQDB");
  return true;
}

// Nothing in targetDir is touched until a reply of the right kind has come. Then the old scripts
// go, the archive is unpacked and the ownership is handed over.
bool CPrimedDBFactory::DownloadConfig(const std::string& contextName, const std::string& targetDir) {
  const std::string endpoint = config::GetString(DomainFile(), "/ZYDASurgeConfig/Domain/LocalReq");
  VRP::Message request = ConfigRequest(m_strConfigNode, contextName);
  request.set_source_node(g_strProbeID);
  VRP::Message reply;
  // Cleared first so that every early return leaves it empty: a path kept from an earlier download
  // would make PrimeUnprivileged skip a fetch it needs.
  m_strConfigOnDisk.clear();
  const auto stale = [&] {
    VELTLOG(ERROR) << kTag << "The running configuration was not downloaded: the engine runs on the configuration "
                   << "already in " << targetDir;
    return false;
  };
  if (!Exchange(endpoint, request, reply, m_replyTimeoutSecs, "downloading")) return stale();
  if (reply.command() != VRP::Message::CONTEXT_CONFIG_RESPONSE) {
    VELTLOG(ERROR) << kTag << "Error downloading domain config - VRP Error cmd=" << VRP::CommandName(reply.command());
    return stale();
  }
  const std::string& archive = reply.context_config_response().config_archive();
  VELTLOG(DEBUG) << kTag << "Changing working dir to config area " << targetDir << " sz=" << archive.size()
                 << " euid=" << geteuid();
  const std::string lua = targetDir + "/lua";
  // Unpacking over the old directory would keep scripts that the archive no longer contains, so it
  // is removed first. A removal that fails is logged and the unpacking goes on.
  if (MiscUtils::ValidDir(lua)) {
    // The archive brings the current scripts.
    VELTLOG(DEBUG) << kTag << "Removing global LUA, will DL from server [" << lua << "] ";
    try {
      MiscUtils::RecursiveRmDirectory(lua);
    } catch (const std::exception& e) {
      VELTLOG(ERROR) << kTag << "Unable to remove " << lua << " : " << e.what();
    }
  }
  VELTLOG(DEBUG) << kTag << "Unpack archive into [" << targetDir << "] ";
  bool unpacked;
  try {
    // No owners restored, no member outside the directory, nothing written through a link.
    unpacked = MiscUtils::UntarStringToDir(archive, targetDir);
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Unable to unpack the configuration into " << targetDir << " : " << e.what();
    unpacked = false;
  }
  if (!unpacked) return stale();
  // Files unpacked as root belong to root, so they must be passed to the run-as user. Without root
  // this step is skipped and the download counts as complete.
  if (CResourcePerms::Root()) {
    const std::string user = config::GetString(m_strConfigFile, "/ZYDASurgeConfig/App/User");
    VELTLOG(INFO) << kTag << "Changing downloaded config to user " << targetDir;
    if (!CResourcePerms(user).TransferDirOwner(targetDir, true)) {
      VELTLOG(ERROR) << kTag << "Unable to hand " << targetDir << " to " << user;
      return true;
    }
  }
  m_strConfigOnDisk = targetDir;
  return true;
}

bool CPrimedDBFactory::UploadPrimedDB(const std::string& contextName, const std::string& dbFile) {
  const std::string endpoint = config::GetString(DomainFile(), "/ZYDASurgeConfig/Domain/LocalReq");
  VRP::Message request = ConfigRequest(m_strConfigNode, contextName);
  try {
    // The whole file is read into the message before a socket is opened, so an unreadable database
    // ends the upload without an exchange.
    request.mutable_context_config_request()->set_config_payload(MiscUtils::File2String(dbFile.c_str()));
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Primed config not uploaded : " << e.what();
    return false;
  }
  VELTLOG(INFO) << kTag << "Updating primed config file ";
  VRP::Message reply;
  if (!Exchange(endpoint, request, reply, m_replyTimeoutSecs, "uploading")) return false;
  // The node acknowledges an upload with the same command that answers a download. Any other
  // command counts as a refusal, logged with the node's error text when there is one.
  if (reply.command() != VRP::Message::CONTEXT_CONFIG_RESPONSE) {
    VELTLOG(ERROR) << kTag << "Primed config refused by " << m_strConfigNode
                   << " : cmd=" << VRP::CommandName(reply.command())
                   << (reply.has_error_response() ? " " + reply.error_response().error_message() : std::string());
    return false;
  }
  return true;
}

void CPrimedDBFactory::ApplyPreset(const std::string& presetName) {
  VELTLOG(INFO) << kTag << "Applying Preset Config " << presetName;
  const char* script = presetName == "service_provider"     ? kServiceProvider
                       : presetName == "enterprise_netflow" ? kEnterpriseNetflow
                                                            : nullptr;
  if (script == nullptr) return;
  // This path has its own key, while PrimeUnprivileged uploads
  // "<DBRoot>/config/VELTORCONFIG.SQDB": the preset reaches the node only when both lead to the
  // same file.
  const std::string path = config::GetString(m_strConfigFile, "/ZYDASurgeConfig/App/ConfigDB");
  // All of a preset or none of it: a half-applied preset would leave an activation nobody chose.
  try {
    sqlite3x::sqlite3_connection db(path);
    // SQLite retries for up to 5000 ms when another connection holds the lock, then reports busy.
    db.setbusytimeout(5000);
    sqlite3x::sqlite3_transaction tx(db);
    char* error = nullptr;
    if (sqlite3_exec(db.db(), script, nullptr, nullptr, &error) != SQLITE_OK) {
      // The text is copied before sqlite3_free releases SQLite's buffer. The fallback covers a
      // failure that set no message.
      const std::string text = error ? error : "unknown error";
      sqlite3_free(error);
      // sqlite3_exec stops at the first failing statement. Throwing skips the commit, so the
      // statements before it do not take effect either.
      throw std::runtime_error(text);
    }
    tx.commit();
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << kTag << "Preset " << presetName << " not applied to " << path << " : " << e.what();
  }
}
