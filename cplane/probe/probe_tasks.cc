#include "cplane/probe/probe_tasks.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/AESCipher.h"
#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/LinkStats.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/VeltLogger.h"
#include "common/VeltTimeWindow.h"
#include "cplane/DomainSockets.h"
#include "cplane/RemoteSettings.h"
#include "cplane/probe/ProbeContext.h"
#include "engine/app/EngineMain.h"
#include "idl/PBufUtils.h"

namespace veltor::domain::probe {

const char* const kDefaultRingPass = kShippedRingPassphrase;

namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr const char* kEnginePattern = "veltor\\0";
constexpr const char* kBulkpingPattern = "veltor_bulkping\\0";
constexpr const char* kDefaultRunMode = "online_rxring";

// Keys of a context's configuration that a request must not set: the program directory (the next start runs
// what it names), the trees a delete removes, and the directories of PID files that stops kill by.
// Children the agent started and has not reaped: an engine that ends after its start, or that a stop
// kills, would otherwise stay a zombie of the agent for good.
class CStartedChildren {
 public:
  void Add(pid_t pid) {
    std::lock_guard lock(m_mutex);
    m_pids.insert(pid);
  }
  // Reaps every recorded child that has ended; with `waitFor`, waits for that one (it was just killed).
  void Reap(pid_t waitFor = 0) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_pids.begin(); it != m_pids.end();) {
      int status = 0;
      const pid_t r = waitpid(*it, &status, *it == waitFor ? 0 : WNOHANG);
      it = r == 0 ? std::next(it) : m_pids.erase(it);
    }
  }

 private:
  std::mutex m_mutex;
  std::set<pid_t> m_pids;
};

CStartedChildren& StartedChildren() {
  static CStartedChildren children;
  return children;
}

// Starts are serialised so that two requests for one context cannot both pass the running check.
std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

// The runtime's safe extraction changes the process's working directory while tar runs.
std::mutex& UnpackMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string FileOr(const std::string& path, const std::string& fallback) {
  return MiscUtils::ValidFile(path) ? MiscUtils::File2String(path.c_str()) : fallback;
}

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Every occurrence, left to right; the inserted text is not searched again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The pass phrase file: owner read and write only, owned by the node's run-as user.
void WriteRingPass(const std::string& path, const std::string& phrase, const std::string& user) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) CPrintErrno(errno).throw_runtime_exception("cannot write " + path + ":");
  bool ok = fchmod(fd, 0600) == 0;
  if (ok && CResourcePerms::Root()) {
    CResourcePerms perms(user);
    ok = fchown(fd, perms.uid(), perms.gid()) == 0;
  }
  for (size_t done = 0; ok && done < phrase.size();) {
    const ssize_t n = write(fd, phrase.data() + done, phrase.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  const int error = errno;
  close(fd);
  if (!ok) CPrintErrno(error).throw_runtime_exception("cannot write " + path + ":");
}

// The plug-in form of a setting name: "{GUID}path".
bool PluginSetting(const std::string& name, std::string& guid, std::string& path) {
  static const RE2 kPattern("{([0-9a-zA-Z-]+)}(\\S+)");
  if (!RE2::PartialMatch(name, kPattern, &guid, &path)) return false;
  if (path.rfind("//", 0) == 0) path.erase(0, 2);
  return true;
}

std::string PluginFile(const std::string& cfg, const std::string& guid) {
  return proc::MkPath({config::GetString(cfg, "//App/PluginsConfDirectory", ""), "PI-" + guid + ".xml"});
}

std::string ReadSetting(const std::string& name, const std::string& cfg, const std::string& cfgdir,
                        const task_context_t& context) {
  if (name == "profile") return FileOr(proc::MkPath({cfgdir, "profile"}), "profile0");
  if (name == "runmode") return FileOr(proc::MkPath({cfgdir, "runmode"}), kDefaultRunMode);
  if (name == "configpreset") return FileOr(proc::MkPath({cfgdir, "configpreset"}), "");
  if (name == "interfaces") {
    for (const char* ip : {"/sbin/ip", "/usr/sbin/ip"}) {
      if (!MiscUtils::ValidFile(ip)) continue;
      std::string links, addresses;
      proc::RunPopen2(std::vector<std::string>{ip, "-s", "link"}, links);
      proc::RunPopen2(std::vector<std::string>{ip, "-s", "-o", "-4", "addr"}, addresses);
      return links + "\n----\n" + addresses;
    }
    return "";
  }
  if (name == "interface_bandwidth") return proc::GetInterfaceBandwidth(1);
  std::string guid, path;
  if (PluginSetting(name, guid, path)) {
    try {
      return config::GetString(PluginFile(cfg, guid), ("/VeltorPluginConfiguration//" + path).c_str());
    } catch (const std::exception& e) {
      VELTLOG(WARN) << context.logPrefix << "Error getting plugin config value for " << name << "=" << e.what();
      return "";
    }
  }
  return config::GetString(cfg, name.c_str(), "");
}

void WriteSetting(const std::string& name, const std::string& value, const std::string& cfg, const std::string& cfgdir,
                  const task_context_t& context) {
  if (name == "configpreset" || name == "profile" || name == "runmode" || name == "interface") {
    const std::string file = proc::MkPath({cfgdir, name});
    if (value == "delete")
      std::remove(file.c_str());
    else
      MiscUtils::String2File(value, file.c_str());
    return;
  }
  VELTLOG(INFO) << context.logPrefix << "Config value set for " << name << "=" << value;
  std::string guid, path;
  if (PluginSetting(name, guid, path)) {
    config::SetString(PluginFile(cfg, guid), ("/VeltorPluginConfiguration//" + path).c_str(), value.c_str(),
                      [&](const std::string& element) { veltor::cplane::RefuseRemoteKey(element, name); });
    return;
  }
  config::SetString(cfg, name.c_str(), value.c_str(),
                    [&](const std::string& element) { veltor::cplane::RefuseRemoteKey(element, name); });
}

std::string LuaScriptPath(const std::string& cfg, const std::string& name) {
  if (name.find('/') != std::string::npos) throw std::runtime_error("Invalid lua script name " + name);
  return proc::MkPath({config::GetString(cfg, "//App/DBRoot"), "config", "veltornsm_" + name + ".lua"});
}

VRP::Message WriteLuaScript(const VRP::Message& request, VRP::Message& reply, const std::string& path,
                            const std::string& text, const task_context_t& context) {
  VELTLOG(INFO) << context.logPrefix << "CTXCONFIG: write_lua_config " << path;
  VRP::ContextConfigResponse* out = reply.mutable_context_config_response();
  if (text.empty()) {
    VELTLOG(INFO) << context.logPrefix << "CTXCONFIG: write_lua_config removing " << path;
    std::remove(path.c_str());
    out->set_lua_text("");
    return reply;
  }
  const std::string temp = MiscUtils::MksTemp("/tmp/luacfg.XXXXXX.lua");
  std::string error;
  bool valid = false;
  try {
    MiscUtils::String2File(text, temp.c_str());
    valid = CheckLuaSyntax(temp, error);
  } catch (...) {
    std::remove(temp.c_str());
    throw;
  }
  std::remove(temp.c_str());
  if (!valid) {
    VELTLOG(WARN) << context.logPrefix << "CTXCONFIG: write_lua_config rejected " << path << " : " << error;
    return CPBufUtils::MkErrorResponse(request, "lua config syntax error: " + error);
  }
  MiscUtils::EnsureDirExists(proc::Dirname(path));
  MiscUtils::String2File(text, path.c_str());
  VELTLOG(INFO) << context.logPrefix << "CTXCONFIG: write_lua_config wrote " << path << " (" << text.size() << " bytes)";
  out->set_lua_text(MiscUtils::File2String(path.c_str()));
  return reply;
}

// Whether the name's component list holds "..".
bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    if (name.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool MatchesFilter(const std::string& filter, const std::string& id) {
  if (filter.empty() || filter == "all") return true;
  if (filter == "default" || filter == "context0") return id == "0";
  return filter == id;
}

void FillInfoItem(VRP::ContextInfoResponse_Item& item, const std::string& cfg, bool withSize) {
  const std::string dataRoot = config::GetString(cfg, "//App/DBRoot");
  if (withSize) {
    long long bytes = 0;
    if (MiscUtils::ValidDir(dataRoot)) {
      std::string out;
      if (proc::RunPopen2(std::vector<std::string>{"du", "-s", dataRoot}, out) != 0)
        throw std::runtime_error("du failed: " + out);
      bytes = std::stoll(out) * 1024;
    }
    item.set_disk_bytes(bytes);
  }
  item.set_initialized(MiscUtils::ValidDir(dataRoot + "/config") && MiscUtils::ValidDir(dataRoot + "/run"));
  item.set_running(proc::IsPIDMatchCmdline(config::GetString(cfg, "//App/PidFile"), kEnginePattern));

  const std::string slices = dataRoot + "/caps/METASLICE.SQDB";
  struct stat st {};
  if (MiscUtils::ValidFile(slices) && stat(slices.c_str(), &st) == 0 && st.st_size > 0) {
    DBUtils::L_cursor(slices, " select MIN(FIRST_TS), MAX(LAST_TS) from slices WHERE FIRST_TS > 0 ",
                      [&](sqlite3x::sqlite3_cursor& row) {
                        const long from = row.isnull(0) ? 0 : static_cast<long>(row.getint64(0));
                        const long to = row.isnull(1) ? 0 : static_cast<long>(row.getint64(1));
                        CPBufUtils::SetTimeInterval(item.mutable_data_window(), CVeltTimeWindow(from, to));
                        return true;
                      });
  }
  const std::string runStats = dataRoot + "/run/RUNSTATS.SQDB";
  if (MiscUtils::ValidFile(runStats)) {
    DBUtils::L_cursor(runStats, " SELECT StartTime, LastUpdate   FROM VELTOR_RUN_STATS WHERE STARTTIME > 0 ",
                      [&](sqlite3x::sqlite3_cursor& row) {
                        CPBufUtils::SetTimeInterval(
                            item.add_run_intervals(),
                            CVeltTimeWindow(static_cast<long>(row.getint64(0)), static_cast<long>(row.getint64(1))));
                        return true;
                      });
  }
  const std::string cfgdir = proc::Dirname(cfg);
  item.set_profile(FileOr(cfgdir + "/profile", "profile0"));
  item.set_run_mode(FileOr(cfgdir + "/runmode", kDefaultRunMode));
}

VRP::Message StartDispatcher(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  if (!start.has_run_tool()) return StartContext(request, context);
  const std::string& tool = start.run_tool();
  if (tool == "snort" || tool == "zudadar" || tool == "bulkping" || tool == "pipeeof")
    return CPBufUtils::MkErrorResponse(request, "Tool start not available on this node: " + tool);
  return CPBufUtils::MkErrorResponse(request, "Unknown tool in ContextStartRequest");
}

VRP::Message StopDispatcher(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStopRequest& stop = request.context_stop_request();
  if (!stop.has_run_tool()) return StopContext(request, context);
  if (stop.run_tool() == "bulkping") return StopBulkping(request, context);
  return CPBufUtils::MkErrorResponse(request, "Unknown tool in ContextStopRequest");
}

}  // namespace

VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context) {
  const std::string name = request.context_create_request().context_name();
  if (!IsSafeContextName(name)) throw std::runtime_error("Invalid context name " + name);
  bool exists = false;
  try {
    GetContextConfigPath(name, context);
    exists = true;
  } catch (const std::runtime_error&) {
  }
  if (exists) throw std::runtime_error("Context already exists " + name);

  const std::string& cfgFile = context.configFile;
  const std::string user = config::GetString(cfgFile, "//Node/User");
  const std::string binDir = config::GetString(cfgFile, "//Node/BinDir");
  const std::string dataDir = config::GetString(cfgFile, "//Node/DataDir");
  const std::string domainRoot = config::GetString(cfgFile, "//Node/DomainRoot");
  const std::string configRoot = config::GetString(cfgFile, "//Node/ConfigRoot");
  const std::string logDir = config::GetString(cfgFile, "//Logging/Logdir");
  const std::string ringPass = config::GetString(cfgFile, "//Node/ContextRingPass", kDefaultRingPass);
  if (ringPass.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("//Node/ContextRingPass must be one line");

  const std::string dir = "context_" + name;
  if (MiscUtils::ValidDir(proc::MkPath({configRoot, context.nodeId, dir}))) throw std::runtime_error("Context already exists");

  const std::map<std::string, std::string> values = {
      {"VXUSERDOTGROUP", user},
      {"VXBINDIR", binDir},
      {"VXLIBDIR", proc::MkPath({binDir, "../lib/veltor-probe"})},
      {"VXDATADIR", dataDir},
      {"VXETCDIR", proc::RealPath(configRoot + "/..")},
      {"VXLOGDIR", proc::MkPath({logDir, context.nodeId, dir})},
      {"VXCFGDIR", proc::MkPath({configRoot, context.nodeId, dir})},
      {"VXCONTEXTROOT", proc::MkPath({domainRoot, context.nodeId, dir})},
  };
  const std::string templ =
      proc::MkPath({dataDir, name == "debug0" ? "veltorProbeConfig_Debug.xml" : "veltorProbeConfig.xml"});
  std::string text = MiscUtils::File2String(templ.c_str());
  for (const auto& [placeholder, value] : values) ReplaceAll(text, placeholder, value);

  const std::string& contextRoot = values.at("VXCONTEXTROOT");
  const std::string& cfgDir = values.at("VXCFGDIR");
  MiscUtils::EnsureDirExists_P(contextRoot);
  MiscUtils::EnsureDirExists_P(values.at("VXLOGDIR"));
  MiscUtils::EnsureDirExists_P(cfgDir);
  MiscUtils::String2File(text, proc::MkPath({cfgDir, "veltorProbeConfig.xml"}).c_str());
  for (const char* sub : {"/caps", "/run", "/config", "/config/local-lua", "/config/lua"})
    MiscUtils::EnsureDirExists_P(contextRoot + sub);
  WriteRingPass(cfgDir + "/ringpass.txt", ringPass, user);

  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_CREATE_REQUEST, "Successfully created context: " + name);
  return reply;
}

VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextDeleteRequest& del = request.context_delete_request();
  const std::string cfg = GetContextConfigPath(del.context_name(), context);
  const std::string pidFile = config::GetString(cfg, "//App/PidFile");
  const std::string dataRoot = config::GetString(cfg, "//App/DBRoot");
  const std::string logDir = config::GetString(cfg, "//Logging/Logdir");
  VELTLOG(INFO) << context.logPrefix << "Deleting context directory : " << dataRoot;
  if (proc::IsPIDMatchCmdline(pidFile, kEnginePattern)) {
    VELTLOG(ERROR) << context.logPrefix << "Context is runnign, cannot delete " << pidFile;
    throw std::runtime_error("Cannot delete running context, stop it first");
  }
  try {
    for (const char* sub : {"/caps", "/run", "/config/VELTORCONFIG.SQDB", "/config/thresholds", "/config/lua"})
      MiscUtils::RecursiveRm(dataRoot + sub);
    const bool isDefault = proc::Basename(proc::Dirname(cfg)) == "context0";
    if (!del.reset_only() && !isDefault) {
      MiscUtils::RecursiveRm(logDir);
      MiscUtils::RecursiveRm(cfg);
      MiscUtils::RecursiveRm(dataRoot);
      MiscUtils::RecursiveRm(proc::Dirname(cfg));
    } else {
      VELTLOG(INFO) << context.logPrefix << "Wont delete config file or log files  for context0 reset_only="
                    << (del.reset_only() ? 1 : 0);
      MiscUtils::EnsureDirExists(dataRoot);
      for (const char* sub : {"/caps", "/run", "/config"}) MiscUtils::EnsureDirExists_P(dataRoot + sub);
    }
    VELTLOG(INFO) << context.logPrefix << "Context removed, directory cleaned up at " << dataRoot;
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Rm() failed to remove context err=" << e.what();
    throw std::runtime_error(std::string("Rm failed to remove context err=") + e.what());
  }
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_DELETE_REQUEST,
                           del.reset_only() ? "Reset context successfully. Cleaned out data from : " + del.context_name()
                                            : "Deleted context successfully : " + del.context_name());
  return reply;
}

VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context) {
  StartedChildren().Reap();
  const VRP::ContextInfoRequest& info = request.context_info_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_INFO_RESPONSE);
  VRP::ContextInfoResponse* response = reply.mutable_context_info_response();
  const std::string root = config::GetString(context.configFile, "//Node/ConfigRoot") + "/" + context.nodeId;
  static const RE2 kContextPattern("context(\\S+)/veltorProbeConfig.xml$");
  proc::L_files_in_directory_log(root, "veltorProbeConfig.xml", 1, [&](const std::string& cfg) {
    std::string id;
    if (!RE2::PartialMatch(cfg, kContextPattern, &id)) {
      VELTLOG(WARN) << context.logPrefix << "Ignoring invalid context =" << cfg;
      return true;
    }
    if (!id.empty() && id[0] == '_') id.erase(0, 1);
    if (!MatchesFilter(info.context_name(), id)) return true;
    VRP::ContextInfoResponse_Item* item = response->add_items();
    item->set_version(kVersionText);
    item->set_context_name(id == "0" ? "default" : id);
    item->set_config_file(cfg);
    item->set_initialized(false);
    item->set_running(false);
    // One context that cannot be read is reported in its own item; the others are still answered.
    try {
      FillInfoItem(*item, cfg, info.get_size_on_disk());
    } catch (const std::exception& e) {
      VELTLOG(WARN) << context.logPrefix << "Context " << cfg << " cannot be read: " << e.what();
      item->set_error_text(e.what());
    }
    return true;
  });
  return reply;
}

VRP::Message ContextConfig(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextConfigRequest& req = request.context_config_request();
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string cfgdir = proc::Dirname(cfg);
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_CONFIG_RESPONSE);
  VRP::ContextConfigResponse* out = reply.mutable_context_config_response();
  out->set_context_name(req.context_name());

  if (req.has_lua_read()) {
    const std::string path = LuaScriptPath(cfg, req.lua_read().script_name());
    VELTLOG(INFO) << context.logPrefix << "CTXCONFIG: read_lua_config " << path;
    out->set_lua_text(FileOr(path, ""));
    return reply;
  }
  if (req.has_lua_write())
    return WriteLuaScript(request, reply, LuaScriptPath(cfg, req.lua_write().script_name()), req.lua_write().script_text(),
                          context);

  for (const VRP::NameValue& get : req.get_params()) {
    VRP::NameValue* value = out->add_param_values();
    value->set_name(get.name());
    value->set_value(ReadSetting(get.name(), cfg, cfgdir, context));
  }

  if (req.has_config_payload()) {
    const std::string profile = FileOr(cfgdir + "/profile", "profile0");
    if (!req.profile().empty() && req.profile() != profile) return reply;
    const std::string configDir = proc::MkPath({config::GetString(cfg, "//App/DBRoot"), "config"});
    VELTLOG(DEBUG) << "[PUSHCONFIG] Changing working dir to config area " << configDir;
    std::lock_guard lock(UnpackMutex());
    if (!MiscUtils::ValidDir(configDir)) throw std::runtime_error("Invalid path to scopedcwd:" + configDir);
    if (!MiscUtils::UntarStringToDir(req.config_payload(), configDir, veltor::cplane::ReadArchiveLimits(context.configFile)))
      throw std::runtime_error("Configuration archive refused or unreadable for " + configDir);
  }

  for (const VRP::NameValue& set : req.set_params()) WriteSetting(set.name(), set.value(), cfg, cfgdir, context);

  if (req.has_push_blob()) {
    const VRP::ConfigBlob& blob = req.push_blob();
    if (HasParentComponent(blob.name())) throw std::runtime_error("Invalid config blob name " + blob.name());
    const std::string path = proc::MkPath({config::GetString(cfg, "//App/DBRoot"), "config", blob.name()});
    MiscUtils::String2File(blob.content(), path.c_str());
    VELTLOG(INFO) << context.logPrefix << "Pushed generic config blob of length " << blob.content().size() << " to "
                  << blob.name();
  }
  return reply;
}

VRP::Message StartContext(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  const std::string cfg = GetContextConfigPath(start.context_name(), context);
  try {
    config::GetString(cfg, "//App/PidFile");
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << context.logPrefix << "Error in configuration file, check XML. f=" << cfg;
    VELTLOG(ERROR) << context.logPrefix << "Error " << e.what();
    throw std::runtime_error("Error in configuration file, check XML. f=" + cfg);
  }
  const std::string pidFile = config::GetString(cfg, "//App/PidFile");
  const std::string binDir = config::GetString(cfg, "//App/BinDirectory");

  std::string runMode = kDefaultRunMode;
  const std::string runModeFile = proc::MkPath({proc::Dirname(cfg), "runmode"});
  if (start.has_run_mode())
    runMode = start.run_mode();
  else if (MiscUtils::ValidFile(runModeFile))
    runMode = Trimmed(MiscUtils::File2String(runModeFile.c_str()));
  if (!IsValidRunMode(runMode)) throw std::runtime_error("Unknown run mode [" + runMode + "]");

  // Each value is one argument: nothing of the request is split, joined or read by a shell.
  std::vector<std::string> argv = {binDir + "/veltor", start.daemon() ? "-demon" : "-nodemon", cfg, "-mode", runMode};
  if (start.has_pcap_path()) argv.insert(argv.end(), {"-in", start.pcap_path()});
  if (start.has_in_param()) argv.insert(argv.end(), {"-in", start.in_param()});
  if (start.has_out_param()) argv.insert(argv.end(), {"-out", start.out_param()});
  if (start.has_args_param()) argv.insert(argv.end(), {"-args", start.args_param()});
  std::string shown;
  for (const std::string& arg : argv) shown += (shown.empty() ? "" : " ") + arg;

  std::lock_guard lock(StartMutex());
  StartedChildren().Reap();
  if (proc::IsPIDMatchCmdline(pidFile, kEnginePattern))
    return CPBufUtils::MkOKResponse(request, "Context is already running");
  VELTLOG(INFO) << context.logPrefix << "veltor not running will start =";
  VELTLOG(INFO) << context.logPrefix << "Probe prepared a new cmd line for pipe " << shown;
  const int pid = proc::RunExecvp(argv);
  if (pid < 0) {
    VELTLOG(ERROR) << context.logPrefix << "Veltor start() fail popen e=" << CPrintErrno(errno).text() << " c=" << shown;
    throw std::runtime_error("Unable to start context [veltor]");
  }
  StartedChildren().Add(pid);
  VELTLOG(INFO) << context.logPrefix << "New execvp Running with PID = " << pid;
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_START_REQUEST,
                           "Successfully started context processes: " + start.context_name() + "@" + context.nodeId);
  return reply;
}

VRP::Message StopContext(const VRP::Message& request, const task_context_t& context) {
  const std::string& name = request.context_stop_request().context_name();
  const std::string cfg = GetContextConfigPath(name, context);
  const std::string pidFile = config::GetString(cfg, "//App/PidFile");
  config::GetString(cfg, "//App/BinDirectory");
  VRP::Message reply;
  if (!proc::IsPIDMatchCmdline(pidFile, kEnginePattern)) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST, "Context is already stopped");
    return reply;
  }
  VELTLOG(INFO) << context.logPrefix << "stopping veltor _using =" << pidFile;
  const pid_t pid = static_cast<pid_t>(std::atol(MiscUtils::File2String(pidFile.c_str()).c_str()));
  if (proc::StopProc(pidFile, kEnginePattern)) StartedChildren().Reap(pid);
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                           "Successfully stopped context processes: " + name + "@" + context.nodeId);
  return reply;
}

VRP::Message StopBulkping(const VRP::Message& request, const task_context_t& context) {
  const std::string& name = request.context_stop_request().context_name();
  const std::string cfg = GetContextConfigPath(name, context);
  const std::string pidFile = proc::MkPath({config::GetString(cfg, "//App/RunStateDirectory"), "veltor_bulkping.pid"});
  config::GetString(cfg, "//App/BinDirectory");
  VRP::Message reply;
  if (!proc::IsPIDMatchCmdline(pidFile, kBulkpingPattern)) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                             "Context tool veltor_bulkping is already stopped");
    return reply;
  }
  VELTLOG(INFO) << context.logPrefix << "stopping veltor_bulkping _using =" << pidFile;
  proc::StopProc(pidFile, kBulkpingPattern);
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                           "Successfully stopped  context tool [bulkping]  " + name + "@" + context.nodeId);
  return reply;
}

void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_CONTEXT_CREATE_REQUEST] = CreateContext;
  table[VRP::Message_Command_CONTEXT_DELETE_REQUEST] = DeleteContext;
  table[VRP::Message_Command_CONTEXT_INFO_REQUEST] = InfoContext;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ContextConfig;
  table[VRP::Message_Command_CONTEXT_START_REQUEST] = StartDispatcher;
  table[VRP::Message_Command_CONTEXT_STOP_REQUEST] = StopDispatcher;
}

}  // namespace veltor::domain::probe
