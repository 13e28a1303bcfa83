#include "cplane/probe/probe_tasks.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <zmq.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/AESCipher.h"
#include "common/ConfigUtils.h"
#include "common/DBUtils.h"
#include "common/FileUtils.h"
#include "common/FlowKeys.h"
#include "common/LinkStats.h"
#include "common/Platform.h"
#include "common/PrintErrno.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "common/ScopedTimeLog.h"
#include "common/TextUtils.h"
#include "common/VeltLogger.h"
#include "common/VeltTime.h"
#include "common/VeltTimeWindow.h"
#include "cplane/DomainDownload.h"
#include "cplane/TreeRemoval.h"
#include "cplane/DomainSockets.h"
#include "cplane/FeedNames.h"
#include "cplane/LogTail.h"
#include "cplane/RecordLine.h"
#include "cplane/RemoteSettings.h"
#include "cplane/SandboxFiles.h"
#include "cplane/probe/EngineReaper.h"
#include "cplane/probe/ProbeContext.h"
#include "cplane/probe/ThreatFeeds.h"
#include "engine/app/EngineMain.h"
#include "engine/hublink/DrainedClose.h"
#include "engine/pipeline/RunStatsFiles.h"
#include "idl/PBufUtils.h"
#include "idl/VrpFraming.h"
#include "idl/ZmqSocket.h"

namespace veltor::domain::probe {

namespace {

namespace config = veltor::utils::config;
namespace proc = veltor::utils::proc;

constexpr const char* kEngineProgram = "veltor";
constexpr const char* kBulkpingPattern = "veltor_bulkping\\0";
constexpr const char* kDefaultRunMode = "online_rxring";
// How long an engine asked to stop has for its orderly end (it meters what it holds and runs its last flush)
// before it is killed: several times what a busy context's end takes.
constexpr std::chrono::seconds kEngineStopSecs(30);
// The engine's standard error, in its log directory: its early failures are read from there, and what it
// writes later (the stop's line) goes there rather than into a pipe nobody reads any more.
constexpr const char* kEngineErrorFile = "veltor.stderr";

// The context's engines: every process that runs the engine on the context's configuration file, whatever
// the PID file says (the account writes run/, and a file there removed, emptied or replaced by a FIFO, a link
// or another id must neither hide a running engine nor point a stop at another process).
std::vector<pid_t> ContextEngines(const std::string& cfg) { return proc::ProcessesRunningOn(kEngineProgram, cfg); }

// Starts are serialised so that two requests for one context cannot both pass the running check, which sees
// an engine by its command line from its exec on (an engine's start lets go then); one started meanwhile by
// anything else is turned away by the engine's own single-instance check and says so in the context's log.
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

// A context's own pass phrase when the node names none: 32 bytes of the system's random source as one line
// of hexadecimal (256 bits).
std::string NewRingPass() {
  unsigned char bytes[32];
  for (size_t done = 0; done < sizeof bytes;) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CPrintErrno(errno).throw_runtime_exception("cannot read the system's random source:");
    done += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string phrase;
  phrase.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    phrase.push_back(kHex[b >> 4]);
    phrase.push_back(kHex[b & 0xF]);
  }
  explicit_bzero(bytes, sizeof bytes);
  return phrase;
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

// Each context of the node, by its configuration file and its id (the directory's name after "context", one
// leading "_" taken away: "0" for the default context), in the order the directory lists them.
void EachContext(const task_context_t& context, const std::function<void(const std::string&, const std::string&)>& each) {
  const std::string root = config::GetString(context.configFile, "//Node/ConfigRoot") + "/" + context.nodeId;
  // A whole directory name: a tree a delete moved aside (".context_x.removing-...") is no context.
  static const RE2 kContextPattern("/context([^/]+)/veltorProbeConfig\\.xml$");
  proc::L_files_in_directory_log(root, "veltorProbeConfig.xml", 1, [&](const std::string& cfg) {
    std::string id;
    if (!RE2::PartialMatch(cfg, kContextPattern, &id)) {
      VELTLOG(WARN) << context.logPrefix << "Ignoring invalid context =" << cfg;
      return true;
    }
    if (!id.empty() && id[0] == '_') id.erase(0, 1);
    each(cfg, id);
    return true;
  });
}

// The record of an engine of the context that ended without its last flush (EngineReaper.h); empty when the
// configuration names no run-state directory.
std::string EngineEndRecord(const std::string& cfg) {
  const std::string dir = config::GetString(cfg, "//App/RunStateDirectory", "");
  return dir.empty() ? "" : proc::MkPath({dir, kEngineEndRecord});
}

// `engines`: the engines that run, as the request's one look at the process table found them.
void FillInfoItem(VRP::ContextInfoResponse_Item& item, const std::string& cfg, bool withSize,
                  const proc::CProgramProcesses& engines) {
  const std::string dataRoot = config::GetString(cfg, "//App/DBRoot");
  // What "du -s" of the data root says, without a program started for each context of each request.
  if (withSize) item.set_disk_bytes(MiscUtils::ValidDir(dataRoot) ? MiscUtils::DiskUsageBytes(dataRoot) : 0);
  item.set_initialized(MiscUtils::ValidDir(dataRoot + "/config") && MiscUtils::ValidDir(dataRoot + "/run"));
  item.set_running(!engines.On(cfg).empty());
  // What the running engine's capture inputs say they lack (their faults files): a file an engine that no longer
  // runs left says nothing, and its next start removes it.
  if (const std::string runDir = config::GetString(cfg, "//App/RunStateDirectory", ""); item.running() && !runDir.empty()) {
    std::vector<std::string> faults;
    proc::L_files_in_directory(runDir, "^ifilter\\.faults\\.[0-9]+$", 0, [&](const std::string& path) {
      if (std::string line = veltor::cplane::ReadRecordLine(path, "InfoContext "); !line.empty())
        faults.push_back(std::move(line));
      return true;
    });
    std::sort(faults.begin(), faults.end());
    for (std::string& line : faults) item.add_capture_faults(std::move(line));
  }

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
  // An engine of the context that ended without its last flush, shown as the hub shows a flush it lost.
  if (const std::string record = EngineEndRecord(cfg); !record.empty())
    if (std::string line = veltor::cplane::ReadRecordLine(record, "InfoContext "); !line.empty())
      item.add_lost_flushes(std::move(line));
}

constexpr const char* kSnortPattern = "snort\\0";
std::atomic<bool> g_backupMode{false};

std::string Joined(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) shown += (shown.empty() ? "" : " ") + arg;
  return shown;
}

// A new file only the agent's user can read (mkstemp makes it 0600), removed on every path unless kept.
class CPrivateFile {
 public:
  CPrivateFile(const std::string& dir, const std::string& prefix, const std::string& suffix = "") {
    std::string name = proc::MkPath({dir, prefix + "XXXXXX" + suffix});
    const int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) CPrintErrno(errno).throw_runtime_exception("cannot make a file in " + dir + " :");
    close(fd);
    m_path = std::move(name);
  }
  ~CPrivateFile() {
    if (!m_kept) std::remove(m_path.c_str());
  }
  CPrivateFile(const CPrivateFile&) = delete;
  CPrivateFile& operator=(const CPrivateFile&) = delete;

  const std::string& path() const { return m_path; }
  void Keep() { m_kept = true; }

 private:
  std::string m_path;
  bool m_kept = false;
};

// Runs a tool to its end. Its standard output when it succeeds; a failure (an exit status other than 0, a
// signal, a program that cannot be run) throws with what the tool wrote to its standard error.
std::string RunProgram(const std::vector<std::string>& args) {
  std::string out;
  const int status = proc::RunPopen2(args, out);
  if (status != 0)
    throw std::runtime_error(proc::Basename(args.front()) + " failed (status " + std::to_string(status) +
                             "): " + Trimmed(out));
  return out;
}

// The words of a tool's parameters, split at runs of blanks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The directory of the context's PID file, where its tools' PID files lie as well.
std::string PidDirectory(const std::string& cfg) { return MiscUtils::Dirname(config::GetString(cfg, "//App/PidFile")); }

// Ends the process behind the handle: asked first, killed when it has not gone within `orderly`, and waited
// for either way, so that a stop answered as done is done. Throws when it still runs, and when it had to be
// killed: what it held is lost then, which the answer must say.
void StopProcess(const veltor::platform::UniqueFd& process, pid_t pid, const std::string& program,
                 std::chrono::seconds orderly) {
  const std::string named = program + " pid=" + std::to_string(pid);
  bool killed = false;
  const std::string failed = proc::TerminateProcessByHandle(process.get(), orderly, std::chrono::seconds(2), &killed);
  if (!failed.empty()) throw std::runtime_error("Unable to stop " + named + ": " + failed);
  // The agent's child once its starter has ended (the agent is the subreaper of what it starts).
  CEngineReaper::ReapEnded(process.get());
  if (!killed) return;
  VELTLOG(ERROR) << "[STOP] " << named << " did not end within " << orderly.count() << " s of SIGTERM: killed";
  throw std::runtime_error(named + " did not end within " + std::to_string(orderly.count()) +
                           " s of SIGTERM and was killed: what it had not flushed is lost");
}

// The same for the process the PID file records while it still runs `pattern`.
void StopRecorded(const std::string& pidFile, const char* pattern, const std::string& program,
                  std::chrono::seconds orderly = std::chrono::seconds(5)) {
  pid_t pid = 0;
  const veltor::platform::UniqueFd process(proc::OpenRecordedProcess(pidFile, pattern, &pid));
  if (process.valid()) StopProcess(process, pid, program, orderly);
}

// Where the log of the context's engine ends now: its newest file and the length it has; no file when it has
// none yet (or cannot be read, logged).
struct LogPosition {
  std::string file;
  int64_t position = 0;
};

// The LOG_REQUEST for the context's engine's log (its family: what comes before the number's placeholder of
// "veltor-???.log").
VRP::LogRequest EngineLogRequest(const std::string& cfg, const std::string& context) {
  VRP::LogRequest request;
  request.set_context_name(context);
  const std::string family = proc::Basename(config::GetString(cfg, "//Logging/Logfile"));
  const size_t number = family.find("???");
  request.set_log_type(family.substr(0, number != std::string::npos ? number : family.rfind('.')));
  return request;
}

LogPosition EngineLogEnd(const std::string& cfg, const std::string& context, const task_context_t& task) {
  LogPosition end;
  try {
    VRP::LogRequest request = EngineLogRequest(cfg, context);
    request.set_max_lines(0);
    const VRP::Message reply = veltor::cplane::ReadLogTail(config::GetString(cfg, "//Logging/Logdir"), request);
    end.file = reply.log_response().log_file();
    end.position = reply.log_response().file_position();
  } catch (const std::exception& e) {
    VELTLOG(DEBUG) << task.logPrefix << "no log of the engine to start from: " << e.what();
  }
  return end;
}

// The lines of the last run of the context's engine (after `since`, when its log still ends in that file) that
// match `filter`, each from `from` on (the whole line when it holds none) to the colour escape that ends it; none
// when the log cannot be read (then logged).
std::vector<std::string> EngineLogLines(const std::string& cfg, const std::string& context, const std::string& filter,
                                        const std::string& from, const LogPosition& since, const task_context_t& task) {
  std::vector<std::string> said;
  try {
    VRP::LogRequest request = EngineLogRequest(cfg, context);
    request.set_filter(filter);
    request.set_last_run(true);
    if (!since.file.empty()) {
      request.set_log_file(since.file);
      request.set_file_position(since.position);
    }
    const VRP::Message reply = veltor::cplane::ReadLogTail(config::GetString(cfg, "//Logging/Logdir"), request);
    for (const std::string& line : reply.log_response().lines()) {
      size_t at = line.find(from);
      if (at == std::string::npos) at = 0;
      const size_t end = line.find('\x1b', at);
      said.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
  } catch (const std::exception& e) {
    VELTLOG(WARN) << task.logPrefix << "cannot read the engine's log: " << e.what();
  }
  return said;
}

// What the last run of the context's engine could not hand to its hub, as its log says it (the hub link's
// lines from their "[TSE:" tag on, the back ends' one after the other); empty when it handed over everything
// or its log cannot be read.
std::string NotHandedOver(const std::string& cfg, const std::string& context, const task_context_t& task) {
  std::string said;
  for (const std::string& line :
       EngineLogLines(cfg, context, RE2::QuoteMeta(veltor::hublink::kNotHandedOver), "[TSE:", {}, task))
    said += (said.empty() ? "" : " ") + line;
  return said;
}

// The FATAL lines of the engine's run that began after `since`, a few at most, "; " between them, for the answer
// to a start it did not survive.
std::string FatalLines(const std::string& cfg, const std::string& context, const LogPosition& since,
                       const task_context_t& task) {
  constexpr size_t kMostLines = 4;
  std::string said;
  size_t count = 0;
  for (const std::string& line : EngineLogLines(cfg, context, "\\sFATAL\\s", "FATAL", since, task))
    if (count++ < kMostLines) said += (said.empty() ? "" : "; ") + line;
  return said;
}

// The engine's standard error: kEngineErrorFile in the context's log directory, emptied, or /dev/null when
// that cannot be had. A link or anything but a regular file there is not written through.
veltor::platform::UniqueFd OpenEngineErrorFile(const std::string& cfg, const task_context_t& context) {
  std::string logDir;
  try {
    logDir = config::GetString(cfg, "//Logging/Logdir");
  } catch (const std::exception& e) {
    VELTLOG(WARN) << context.logPrefix << "No log directory for the engine's standard error: " << e.what();
  }
  if (!logDir.empty()) {
    const std::string path = proc::MkPath({logDir, kEngineErrorFile});
    veltor::platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    struct stat st {};
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) == 0) {
      fcntl(fd.get(), F_SETFL, O_APPEND);
      return fd;
    }
    VELTLOG(WARN) << context.logPrefix << "The engine's standard error goes to /dev/null: " << path
                  << " cannot be written as a file e=" << CPrintErrno(errno).text();
  }
  veltor::platform::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) CPrintErrno(errno).throw_runtime_exception("cannot open /dev/null :");
  return null;
}

// Refuses to remove a context while any of its programs runs.
void RefuseWhileRunning(const std::string& cfg, const task_context_t& context) {
  const std::string pidDir = PidDirectory(cfg);
  if (!ContextEngines(cfg).empty()) {
    VELTLOG(ERROR) << context.logPrefix << "Context is runnign, cannot delete " << config::GetString(cfg, "//App/PidFile");
    throw std::runtime_error("Cannot delete running context, stop it first");
  }
  const struct {
    std::string pidFile;
    const char* pattern;
  } programs[] = {{pidDir + "/snort.pid", kSnortPattern},
                  {pidDir + "/veltor_bulkping.pid", kBulkpingPattern}};
  for (const auto& program : programs) {
    if (!proc::IsPIDMatchCmdline(program.pidFile, program.pattern)) continue;
    VELTLOG(ERROR) << context.logPrefix << "Context is runnign, cannot delete " << program.pidFile;
    throw std::runtime_error("Cannot delete running context, stop it first");
  }
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void FillSessionRecord(VRP::SessionT& session, long seconds, const std::string& key, const std::string& nodeId) {
  session.set_session_key(key);
  session.set_session_id("0:0");
  CPBufUtils::SetTimeInterval(session.mutable_time_interval(), CVeltTimeWindow(seconds, seconds));
  CSessKeyParser parts;
  parts.Parse(key.c_str());
  session.mutable_source_ip()->set_key(parts.ipa);
  session.mutable_source_port()->set_key(parts.porta);
  session.mutable_dest_ip()->set_key(parts.ipz);
  session.mutable_dest_port()->set_key(parts.portz);
  session.mutable_protocol()->set_key(parts.protocol);
  session.set_probe_id(nodeId);
}

VRP::Message StartDispatcher(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  if (!start.has_run_tool()) return StartContext(request, context);
  const std::string& tool = start.run_tool();
  if (tool == "snort" || tool == "zudadar") return StartSnort(request, context);
  if (tool == "bulkping") return StartBulkping(request, context);
  if (tool == "pipeeof") return SendPipeEOF(request, context);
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
  // Without a phrase of the node's, every context gets one of its own: a shared default would be one that
  // anyone who has the sources can read.
  std::string ringPass = config::GetString(cfgFile, "//Node/ContextRingPass", "");
  if (ringPass.find_first_of("\r\n") != std::string::npos)
    throw std::runtime_error("//Node/ContextRingPass must be one line");
  if (ringPass.empty()) ringPass = NewRingPass();

  const std::string dir = "context_" + name;
  if (MiscUtils::ValidDir(proc::MkPath({configRoot, context.nodeId, dir}))) throw std::runtime_error("Context already exists");

  const std::map<std::string, std::string> values = {
      {"VXUSERDOTGROUP", user},
      {"VXBINDIR", binDir},
      // Without the "..": a path taken by whole components (changeuser's admission) would refuse it.
      {"VXLIBDIR", std::filesystem::path(proc::MkPath({binDir, "../lib/veltor-probe"})).lexically_normal().string()},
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
  RefuseWhileRunning(cfg, context);
  // The trees go aside now and are removed after the answer: a large context takes longer to remove than a
  // caller waits, and a context of the same name made meanwhile starts clean.
  try {
    const bool isDefault = proc::Basename(proc::Dirname(cfg)) == "context0";
    std::vector<std::string> trees;
    if (!del.reset_only() && !isDefault) {
      trees = {logDir, dataRoot, proc::Dirname(cfg)};
    } else {
      for (const char* sub : {"/caps", "/run", "/config/VELTORCONFIG.SQDB", "/config/thresholds", "/config/lua"})
        trees.push_back(dataRoot + sub);
    }
    context.postReplyActions.push_back(veltor::cplane::MoveAsideForRemoval(trees, context.logPrefix));
    if (del.reset_only() || isDefault) {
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
  const VRP::ContextInfoRequest& info = request.context_info_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_CONTEXT_INFO_RESPONSE);
  VRP::ContextInfoResponse* response = reply.mutable_context_info_response();
  // One walk of the process table for all the contexts: the shells ask for this at every poll.
  const proc::CProgramProcesses engines(kEngineProgram);
  EachContext(context, [&](const std::string& cfg, const std::string& id) {
    if (!MatchesFilter(info.context_name(), id)) return;
    VRP::ContextInfoResponse_Item* item = response->add_items();
    item->set_version(kVersionText);
    item->set_context_name(id == "0" ? "default" : id);
    item->set_config_file(cfg);
    item->set_initialized(false);
    item->set_running(false);
    // One context that cannot be read is reported in its own item; the others are still answered.
    try {
      FillInfoItem(*item, cfg, info.get_size_on_disk(), engines);
    } catch (const std::exception& e) {
      VELTLOG(WARN) << context.logPrefix << "Context " << cfg << " cannot be read: " << e.what();
      item->set_error_text(e.what());
    }
  });
  return reply;
}

void WatchRunningEngines(const std::string& configFile, const std::string& nodeId) {
  task_context_t context;
  context.configFile = configFile;
  context.nodeId = nodeId;
  context.logPrefix = "[CFGEXC][" + nodeId + "]";
  // A node without its configuration directory yet has no context, and so no engine, to watch.
  if (!MiscUtils::ValidDir(config::GetString(configFile, "//Node/ConfigRoot", "") + "/" + nodeId)) return;
  EachContext(context, [&](const std::string& cfg, const std::string& id) {
    const std::string name = id == "0" ? "default" : id;
    try {
      // The account writes the PID file: it is read once, and only the engine of this very context that it names
      // is held, through a handle taken before the look.
      const pid_t recorded = proc::PidFromFile(config::GetString(cfg, "//App/PidFile"));
      veltor::platform::UniqueFd engine(
          proc::AdmitProcess(recorded, [&](pid_t p) { return proc::RunsProgramOn(p, kEngineProgram, cfg); }));
      if (!engine.valid()) return;
      VELTLOG(INFO) << context.logPrefix << "veltor pid=" << recorded << " of context " << name
                    << " runs, started before this agent: its end is watched";
      // An engine that ended by itself in order (an import done) says so last in its log.
      EngineReaper().Adopt(std::move(engine), recorded, {cfg, name, EngineEndRecord(cfg), context.logPrefix}, [=] {
        return !EngineLogLines(cfg, name, RE2::QuoteMeta(kEngineEndedInOrder), kEngineEndedInOrder, {}, context).empty();
      });
    } catch (const std::exception& e) {
      VELTLOG(WARN) << context.logPrefix << "Context " << cfg << " cannot be read, its engine is not watched: " << e.what();
    }
  });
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

  std::unique_lock lock(StartMutex());
  if (!ContextEngines(cfg).empty()) return CPBufUtils::MkOKResponse(request, "Context is already running");
  VELTLOG(INFO) << context.logPrefix << "veltor not running will start =";
  VELTLOG(INFO) << context.logPrefix << "Probe prepared a new cmd line for pipe " << shown;
  const std::string& name = start.context_name();
  const CEngineReaper::Engine engine{cfg, name, EngineEndRecord(cfg), context.logPrefix};
  const LogPosition logEnd = EngineLogEnd(cfg, name, context);
  proc::DaemonStartOptions options;
  // A detached engine says it runs once its input has come up (a live engine's capture): its starter ends then,
  // with 0, or with the engine's status when the engine ended first. A start on a thread of its own (asked
  // asynchronously, as the shells ask) waits for that. One on the executor's thread must leave the executor to
  // the engine's first requests to this node (the domain ping of its start): its watch ends once the engine has
  // recorded itself in its PID file, which comes after its early failures (its command line, its configuration,
  // a context another engine holds); what fails later shows in its log and in how it ends. Either within the
  // time its caller waits for the answer.
  const bool untilRunning = request.run_async() && start.daemon();
  options.wait = StartWatchTime(request);
  // The engine, from the moment its PID file names it: held, so that its end, whenever it comes, is known to be
  // its own.
  pid_t enginePid = 0;
  const auto seeEngine = [&] {
    if (enginePid != 0) return;
    const pid_t recorded = proc::PidFromFile(pidFile);
    if (recorded <= 0) return;
    veltor::platform::UniqueFd handle(
        proc::AdmitProcess(recorded, [&](pid_t p) { return proc::RunsProgramOn(p, kEngineProgram, cfg); }));
    if (!handle.valid()) return;
    enginePid = recorded;
    EngineReaper().WatchStarting(std::move(handle), recorded, engine);
  };
  options.settled = [&] {
    // Once the engine runs a start of the context sees it: the others need not wait for this one's watch.
    if (lock.owns_lock() && !ContextEngines(cfg).empty()) lock.unlock();
    seeEngine();
    return !untilRunning && enginePid != 0;
  };
  // What the agent kept of root's rights for capture goes to the engine (none when it was not started as root;
  // an agent that runs as root starts an engine with root's rights, which drops them itself).
  if (geteuid() != 0)
    for (const int cap : CaptureCapabilities())
      if (veltor::platform::HasPermittedCapability(cap)) options.ambientCaps.push_back(cap);
  const veltor::platform::UniqueFd errorFile = OpenEngineErrorFile(cfg, context);
  options.errorFd = errorFile.get();
  const proc::DaemonStart started = proc::StartDaemon(argv, options);
  // A starter that ended with 0 did so once the engine said it runs: its PID file names it by then.
  if (started.ended) seeEngine();
  CEngineReaper::StartEnd end = enginePid != 0 ? EngineReaper().EndStart(enginePid) : CEngineReaper::StartEnd{};
  // An engine that does not detach is its own starter, whose end the watch has reaped.
  if (started.ended && started.starter == enginePid) end = {true, true, started.status};
  std::string failure;
  if (started.Failed())
    failure = started.FailureText("veltor");
  else if (end.ended && (!end.known || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0))
    failure = "veltor (pid " + std::to_string(enginePid) + ") ended during its start" +
              (end.known ? proc::WaitStatusText(end.status) : std::string());
  if (!failure.empty()) {
    // A starter that has yet to end does so with the engine's status, which this answer gives already.
    if (!started.ended) proc::ReapWhenEnded(started.starter);
    if (const std::string fatal = FatalLines(cfg, name, logEnd, context); !fatal.empty()) failure += "; its log: " + fatal;
    VELTLOG(ERROR) << context.logPrefix << "Veltor start() fail " << failure << " c=" << shown;
    throw std::runtime_error("Unable to start context [veltor]: " + failure);
  }
  // A starter that ended was reaped by the watch. One still waiting for its engine (the engine itself, when it
  // does not detach) ends as the engine's start does.
  if (!started.ended && started.starter != enginePid)
    EngineReaper().Watch(veltor::platform::UniqueFd(proc::AdmitProcess(started.starter, [](pid_t) { return true; })),
                         started.starter, engine, start.daemon());
  // A clean start: what an earlier engine of the context lost is no longer the news.
  if (!engine.record.empty() && unlink(engine.record.c_str()) != 0 && errno != ENOENT)
    VELTLOG(WARN) << context.logPrefix << "cannot remove " << engine.record << ": " << CPrintErrno(errno).text();
  VELTLOG(INFO) << context.logPrefix << "New execvp Running with PID = " << started.starter;
  VRP::Message reply;
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_START_REQUEST,
                           "Successfully started context processes: " + name + "@" + context.nodeId);
  return reply;
}

VRP::Message StopContext(const VRP::Message& request, const task_context_t& context) {
  const std::string& name = request.context_stop_request().context_name();
  const std::string cfg = GetContextConfigPath(name, context);
  const std::string pidFile = config::GetString(cfg, "//App/PidFile");
  config::GetString(cfg, "//App/BinDirectory");
  VRP::Message reply;
  const std::vector<pid_t> engines = ContextEngines(cfg);
  if (engines.empty()) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST, "Context is already stopped");
    return reply;
  }
  VELTLOG(INFO) << context.logPrefix << "stopping veltor _using =" << pidFile;
  // How they end is this stop's to say.
  EngineReaper().Stopping(cfg);
  // Each is signalled only through a handle opened before it was seen to be an engine of this context; one
  // that cannot be ended does not keep the others running.
  std::string failures;
  for (const pid_t pid : engines) {
    const veltor::platform::UniqueFd process(
        proc::AdmitProcess(pid, [&](pid_t p) { return proc::RunsProgramOn(p, kEngineProgram, cfg); }));
    if (!process.valid()) continue;  // ended meanwhile
    try {
      StopProcess(process, pid, kEngineProgram, kEngineStopSecs);
    } catch (const std::exception& e) {
      failures += (failures.empty() ? "" : "; ") + std::string(e.what());
    }
  }
  if (!failures.empty()) throw std::runtime_error(failures);
  // An engine that ended in order may still have had no hub to take its last flushes: the answer says so.
  if (const std::string lost = NotHandedOver(cfg, name, context); !lost.empty())
    throw std::runtime_error("veltor ended, but its hub did not get everything: " + lost);
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                           "Successfully stopped context processes: " + name + "@" + context.nodeId);
  return reply;
}

VRP::Message StopBulkping(const VRP::Message& request, const task_context_t& context) {
  const std::string& name = request.context_stop_request().context_name();
  const std::string cfg = GetContextConfigPath(name, context);
  const std::string pidFile = PidDirectory(cfg) + "/veltor_bulkping.pid";
  config::GetString(cfg, "//App/BinDirectory");
  VRP::Message reply;
  if (!proc::IsPIDMatchCmdline(pidFile, kBulkpingPattern)) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                             "Context tool veltor_bulkping is already stopped");
    return reply;
  }
  VELTLOG(INFO) << context.logPrefix << "stopping veltor_bulkping _using =" << pidFile;
  StopRecorded(pidFile, kBulkpingPattern, "veltor_bulkping");
  CPBufUtils::MkOKResponse(reply, VRP::Message_Command_CONTEXT_STOP_REQUEST,
                           "Successfully stopped  context tool [bulkping]  " + name + "@" + context.nodeId);
  return reply;
}

void SetBackupMode(bool backup) { g_backupMode = backup; }

std::vector<int> CaptureCapabilities() { return {CAP_NET_RAW, CAP_NET_ADMIN}; }

VRP::Message FileRequest(const VRP::Message& request, const task_context_t& context) {
  const VRP::FileRequest& req = request.file_request();
  if (!req.has_context_name()) throw std::runtime_error("file request for probe needs context name");
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_FILE_RESPONSE);
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string outgoing = config::GetString(cfg, "//App/RunStateDirectory") + "/files/outgoing";
  if (!MiscUtils::ValidDir(outgoing)) throw std::runtime_error("File not found. Err=no outgoing directory");
  veltor::cplane::ReadSandboxedChunk(outgoing, req.file_name(), req.offset(), req.delete_after(),
                                     *reply.mutable_file_response());
  return reply;
}

VRP::Message RunTool(const VRP::Message& request, const task_context_t& context) {
  const VRP::RunToolRequest& req = request.run_tool_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_RUNTOOL_RESPONSE);
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string binDir = config::GetString(cfg, "//App/BinDirectory");

  // The input goes into a private file of the context, named in the parameters where they say so.
  std::unique_ptr<CPrivateFile> input;
  std::string params = req.args();
  const auto withInput = [&](const char* prefix) {
    if (req.input_data().empty()) return;
    input = std::make_unique<CPrivateFile>(config::GetString(cfg, "//App/RunStateDirectory"), prefix);
    MiscUtils::String2File(req.input_data(), input->path().c_str());
    ReplaceAll(params, "TOOL_INPUT_FILE", input->path());
  };
  std::vector<std::string> args;
  switch (req.tool()) {
    case VRP::RunToolRequest_NodeTool_PING:
      args = {"ping", "-c", "1"};
      for (const std::string& word : Words(params)) {
        // Hosts only: an option would let a request flood, size or pace the pings.
        if (word[0] == '-') throw std::runtime_error("RUNTOOL PING takes host names and addresses only: " + word);
        args.push_back(word);
      }
      break;
    case VRP::RunToolRequest_NodeTool_DF:
      args = {"df", "-h"};
      break;
    case VRP::RunToolRequest_NodeTool_GEOQUERY:
      args = {binDir + "/veltor_geoquery", "-b", config::GetString(cfg, "//App/PluginsDataDirectory")};
      withInput("qgeo.prefixes.");
      break;
    case VRP::RunToolRequest_NodeTool_BGPQUERY:
      args = {binDir + "/veltor_bgpquery"};
      withInput("qbgp.prefixes.");
      break;
    default:
      throw std::runtime_error("Unsupported RUNTOOL");
  }
  if (req.tool() == VRP::RunToolRequest_NodeTool_GEOQUERY || req.tool() == VRP::RunToolRequest_NodeTool_BGPQUERY)
    for (std::string& word : Words(params)) args.push_back(std::move(word));
  VELTLOG(INFO) << context.logPrefix << "RUNTOOL: Probe prepared a new cmd line " << Joined(args);
  VRP::RunToolResponse* out = reply.mutable_run_tool_response();
  out->set_context_name(req.context_name());
  out->set_output(RunProgram(args));
  return reply;
}

VRP::Message InfoToolRequest(const VRP::Message& request, const task_context_t& context) {
  const VRP::ToolInfoRequest& req = request.tool_info_request();
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_TOOL_INFO_RESPONSE);
  VRP::ToolInfoResponse* out = reply.mutable_tool_info_response();
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const auto add = [&](const std::string& name, std::string value) {
    VRP::NameValue* pair = out->add_info();
    pair->set_name(name);
    pair->set_value(std::move(value));
  };
  if (req.tool_name() == "bgp-receiver") {
    const std::vector<std::string> args = {config::GetString(cfg, "//App/BinDirectory") + "/veltor_bgpquery", "-s"};
    VELTLOG(INFO) << context.logPrefix << "TOOL-INFO: Probe prepared a new cmd line " << Joined(args);
    add("BGP Route Database Summary", RunProgram(args));
  } else if (req.tool_name() == "netflow-template-db") {
    proc::L_files_in_directory(config::GetString(cfg, "//App/RunStateDirectory"), "TemplateDump", 0,
                               [&](const std::string& path) {
                                 add("TemplateDatabase : DB  " + proc::Basename(path),
                                     MiscUtils::File2String(path.c_str()));
                                 return true;
                               });
  }
  return reply;
}

namespace {

VRP::Message HelloReply() {
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_HELLO_RESPONSE);
  VRP::HelloResponse* hello = reply.mutable_hello_response();
  hello->set_node_id(MiscUtils::GetHostName());
  hello->set_greeting("hello from probe  exec, ready to serve");
  hello->set_local_time(CVeltTime::Now().to_s_rfc2822());
  hello->set_is_primary(!g_backupMode);
  return reply;
}

}  // namespace

VRP::Message ProbeStatsRequest(const VRP::Message& request, const task_context_t& context) {
  CScopedTimeLog timer("Thr-Task - PROBESTATS Request ");
  const std::string& name = request.probe_stats_request().context();
  const std::string cfg = GetContextConfigPath(name, context);
  const std::string runDir = config::GetString(cfg, "//App/RunStateDirectory");
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_PROBE_STATS_RESPONSE);
  VRP::ProbeStatsResponse* out = reply.mutable_probe_stats_response();
  out->set_context(name);
  out->set_spare_4(0);
  const std::string systemFile = runDir + "/system.stats";
  if (!MiscUtils::ValidFile(systemFile)) {
    out->set_engine_status("VELTOROFFLINE");
    out->set_stats_available(0);
    out->set_cpu_engine(0);
    out->set_cpu_total(0);
    out->set_mem_engine(0);
    out->set_mem_used(0);
    out->set_mem_installed(0);
  } else {
    // Values a failed load could not read stay 0 (the reader logs why).
    auto stats = std::make_unique<CSystemStats>(systemFile);
    if (!stats->Load()) stats = std::make_unique<CSystemStats>(systemFile);
    out->set_engine_status("VELTOR");
    out->set_stats_available(1);
    out->set_cpu_engine(stats->m_cpuVeltor);
    out->set_cpu_total(stats->m_cpuTotal);
    out->set_mem_engine(stats->m_memVeltor);
    out->set_mem_used(stats->m_memUsed);
    out->set_mem_installed(stats->m_memInstalled);
  }
  out->set_running(!ContextEngines(cfg).empty());

  int64_t dropPercent = 0, engineDrops = 0;
  proc::L_files_in_directory(runDir, "ifilter.stats.?", 0, [&](const std::string& path) {
    auto stats = std::make_unique<CInputFilterStats>(path);
    if (!stats->Load()) stats = std::make_unique<CInputFilterStats>(path);
    const auto gauge = static_cast<int64_t>(stats->m_packetGauge);
    if (gauge >= 1) dropPercent += static_cast<int64_t>(stats->m_droppedPcap) * 100 / gauge;
    engineDrops += static_cast<int64_t>(stats->m_droppedVeltor);
    out->set_bytes(out->bytes() + static_cast<int64_t>(stats->m_bytesCap));
    out->set_packets(out->packets() + static_cast<int64_t>(stats->m_packets));
    if (!stats->m_capFile.empty()) out->set_capture_file(stats->m_capFile);
    return true;
  });
  out->set_drop_percent(static_cast<double>(dropPercent));
  out->set_engine_drops(static_cast<double>(engineDrops));
  return reply;
}

VRP::Message LogRequest(const VRP::Message& request, const task_context_t& context) {
  const VRP::LogRequest& req = request.log_request();
  const std::string logDir = veltor::cplane::LogDirectory(
      req, context, [&](const std::string& name) { return GetContextConfigPath(name, context); });
  VELTLOG(INFO) << context.logPrefix << "Log Request for log_type : " << req.log_type();
  return veltor::cplane::ReadLogTail(logDir, req);
}

VRP::Message PcapSlices(const VRP::Message& request, const task_context_t& context) {
  CScopedTimeLog timer("Thr-Task - PcapSlices");
  const VRP::PcapSlicesRequest& req = request.pcap_slices_request();
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string store = config::GetString(cfg, "//App/DBRoot") + "/caps";
  const std::string catalogue = store + "/METASLICE.SQDB";
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_TIMESLICES_RESPONSE);
  VRP::TimeSlicesResponse* out = reply.mutable_time_slices_response();
  bool read = false;
  if (req.get_total_window()) {
    read = DBUtils::L_cursor(catalogue, " SELECT MIN(FIRST_TS), MAX(LAST_TS) FROM SLICES WHERE FIRST_TS > 0 ",
                             [&](sqlite3x::sqlite3_cursor& row) {
                               const long from = row.isnull(0) ? 0 : static_cast<long>(row.getint64(0));
                               const long to = row.isnull(1) ? 0 : static_cast<long>(row.getint64(1));
                               CPBufUtils::SetTimeInterval(out->mutable_total_window(), CVeltTimeWindow(from, to));
                               return true;
                             });
  } else {
    read = DBUtils::L_cursor(catalogue, " SELECT ID, NAME, STATUS, FIRST_TS, LAST_TS FROM SLICES ",
                             [&](sqlite3x::sqlite3_cursor& row) {
                               VRP::TimeSlicesResponse_SliceT* slice = out->add_slices();
                               slice->set_name(row.getstring(1));
                               slice->set_status(row.getstring(2));
                               const std::string path = store + "/" + slice->status() + "/" + slice->name();
                               slice->set_path(path);
                               struct stat st {};
                               const bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
                               slice->set_available(present);
                               // What "du -s" counts: the blocks allocated, in whole kibibytes.
                               if (present) slice->set_disk_size((static_cast<int64_t>(st.st_blocks) + 1) / 2 * 1024);
                               CPBufUtils::SetTimeInterval(slice->mutable_time_interval(),
                                                           CVeltTimeWindow(static_cast<long>(row.getint64(3)),
                                                                           static_cast<long>(row.getint64(4))));
                               return true;
                             });
  }
  if (!read) throw std::runtime_error("cannot read the slice catalogue " + catalogue);
  return reply;
}

VRP::Message SubscribeCtl(const VRP::Message& request, const task_context_t& context) {
  CScopedTimeLog timer("Thr-Task - SubscribeCtl");
  const std::string cfg = GetContextConfigPath(request.subscribe_ctl().context(), context);
  const std::string endpoint = "ipc://" + config::GetString(cfg, "//App/RunStateDirectory") + "/csk";
  VRP::CZmqContext zmq;
  VRP::CZmqSocket socket(zmq.get(), ZMQ_REQ);
  socket.SetOption(ZMQ_LINGER, 4000);
  if (zmq_connect(socket.get(), endpoint.c_str()) != 0) {
    VELTLOG(ERROR) << context.logPrefix << "INTERNAL  REQ  failed zmq_connect " << zmq_strerror(zmq_errno()) << " at "
                   << endpoint;
    CPrintErrno(zmq_errno()).throw_runtime_exception("unable to connect to context control socket");
  }
  VELTLOG(INFO) << context.logPrefix << "INTERNAL  REQ  socket connected at " << endpoint;
  VRP::Send(socket.get(), request);
  VRP::Message reply;
  VRP::RecvWithTimeout(socket.get(), reply, 10);
  return reply;
}

VRP::Message PcapRequest(const VRP::Message& request, const task_context_t& context) {
  CScopedTimeLog timer("Thr-Task - PCAP Request ");
  const VRP::PcapRequest& req = request.pcap_request();
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string binDir = config::GetString(cfg, "//App/BinDirectory");
  const std::string runDir = config::GetString(cfg, "//App/RunStateDirectory");
  const std::string outgoing = runDir + "/files/outgoing";
  MiscUtils::EnsureDirExists_P(outgoing);
  if (!req.has_save_file() && req.maxbytes() > 1048576) {
    VELTLOG(ERROR) << context.logPrefix << "Max Bytes " << req.maxbytes() << " return via ProtoBuf max = 1MB ";
    throw std::domain_error("Pcap: max bytes too big for return by protobuf, max 1MB");
  }
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_PCAP_RESPONSE);
  VRP::PcapResponse* out = reply.mutable_pcap_response();
  out->set_context_name(req.context_name());
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(req.time_interval());

  if (req.save_file().find('/') != std::string::npos)
    throw std::runtime_error("Pcap: file name prefix must not hold '/': " + req.save_file());
  for (const std::string& input : req.merge_pcap_files())
    if (!IsPlainFileName(input)) throw std::runtime_error("Pcap: merge input must be a file name: " + input);
  CPrivateFile filter(runDir, "Dpi.filter.");
  std::unique_ptr<CPrivateFile> result;
  if (req.format() == VRP::LIBPCAP)
    result = std::make_unique<CPrivateFile>(outgoing, req.save_file(), ".pcap");
  else if (req.format() == VRP::LIBPCAPNOFILEHEADER)
    result = std::make_unique<CPrivateFile>(outgoing, "pcap.");
  else
    throw std::domain_error("Pcap: Unknown file format - Expecting LIBPCAP/LIBPCAPNOFILEHEADER");
  const std::string& resultPath = result->path();
  // The tool makes the file itself; what is left afterwards is its result, and only its result.
  std::remove(resultPath.c_str());
  MiscUtils::String2File(req.filter(), filter.path().c_str());
  VELTLOG(INFO) << context.logPrefix << "tofile: " << resultPath;

  std::vector<std::string> args;
  if (req.merge_pcap_files().empty()) {
    args = {binDir + "/veltor_dpitool", cfg,       std::to_string(window.from.tv_sec), std::to_string(window.to.tv_sec),
            filter.path(),              resultPath, std::to_string(req.maxbytes())};
  } else {
    args = {binDir + "/veltor_ixmgtool", "-r", outgoing};
    args.insert(args.end(), req.merge_pcap_files().begin(), req.merge_pcap_files().end());
    args.insert(args.end(), {"-o", resultPath});
  }
  VELTLOG(INFO) << context.logPrefix << "popen: " << Joined(args);
  RunProgram(args);
  if (!MiscUtils::ValidFile(resultPath))
    throw std::runtime_error(proc::Basename(args.front()) + " left no result file " + resultPath);

  out->set_format(req.format());
  out->set_compress_type(VRP::UNCOMPRESSED);
  CPBufUtils::SetTimeInterval(out->mutable_time_interval(), window);
  out->set_num_bytes(MiscUtils::FileSize(resultPath));
  out->set_sha1(SHA1HexOfFile(resultPath));
  if (!req.has_save_file()) {
    VELTLOG(DEBUG) << context.logPrefix << "Pcap outfile size =  " << out->num_bytes();
    out->set_contents(MiscUtils::File2String(resultPath.c_str()));
  } else {
    out->set_save_file(proc::Basename(resultPath));
    result->Keep();
  }
  if (req.delete_merged_files())
    for (const std::string& input : req.merge_pcap_files()) std::remove(proc::MkPath({outgoing, input}).c_str());
  return reply;
}

VRP::Message GrepRequest(const VRP::Message& request, const task_context_t& context) {
  CScopedTimeLog timer("Thr-Task - GREP Request ");
  const VRP::GrepRequest& req = request.grep_request();
  const std::string cfg = GetContextConfigPath(req.context_name(), context);
  const std::string binDir = config::GetString(cfg, "//App/BinDirectory");
  const std::string runDir = config::GetString(cfg, "//App/RunStateDirectory");
  VRP::Message reply;
  reply.set_command(VRP::Message_Command_GREP_RESPONSE);
  VRP::GrepResponse* out = reply.mutable_grep_response();
  out->set_context_name(req.context_name());
  out->set_probe_id(context.nodeId);
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(req.time_interval());

  CPrivateFile results(runDir, "Grep.flows.");
  CPrivateFile digests(runDir, "Grep.md5list.");
  std::vector<std::string> args = {binDir + "/veltor_greptool", cfg, std::to_string(window.from.tv_sec),
                                   std::to_string(window.to.tv_sec)};
  if (req.has_pattern_ascii()) {
    args.insert(args.end(), {"-asc", req.pattern_ascii()});
  } else if (req.has_pattern_hex()) {
    args.insert(args.end(), {"-bin", req.pattern_hex()});
  } else if (req.has_pattern_file()) {
    // Only the context's own files may serve as a pattern: the name comes from the request.
    const std::string files = runDir + "/files";
    const std::string& file = req.pattern_file();
    if (!MiscUtils::ValidDir(files) || !MiscUtils::ValidFile(file) ||
        !veltor::cplane::IsInsideDirectory(proc::RealPath(files), proc::RealPath(file)))
      throw std::runtime_error("Grep: the pattern file must be a file in " + files + " : " + file);
    args.insert(args.end(), {"-file", file});
  } else if (req.md5list_size() > 0) {
    std::string list;
    for (const std::string& digest : req.md5list()) list += digest + "\n";
    MiscUtils::String2File(list, digests.path().c_str());
    args.insert(args.end(), {"-md5list", digests.path()});
  }
  args.push_back(results.path());
  if (req.has_flowcut()) args.insert(args.end(), {"-flowcut", std::to_string(req.flowcut())});
  VELTLOG(INFO) << context.logPrefix << "popen: " << Joined(args);
  RunProgram(args);

  std::ifstream in(results.path());
  if (!in) throw std::domain_error("Grep success, but error opening results file");
  while (out->sessions_size() < req.maxitems()) {
    long seconds = 0;
    std::string key, rest;
    if (!(in >> seconds >> key)) break;
    std::getline(in, rest);
    if (key.size() <= 10) continue;
    FillSessionRecord(*out->add_sessions(), seconds, key, context.nodeId);
    out->add_hits(rest);
  }
  return reply;
}

VRP::Message StartSnort(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  const std::string cfg = GetContextConfigPath(start.context_name(), context);
  const std::string pidDir = PidDirectory(cfg);
  if (start.run_tool() != "snort") throw std::runtime_error("Expecting run_tool = snort");
  std::lock_guard lock(StartMutex());
  if (proc::IsPIDMatchCmdline(pidDir + "/snort.pid", kSnortPattern))
    return CPBufUtils::MkOKResponse(request, "Snort is already running ");
  const std::string socket = config::GetString(cfg, "//IDSAlerts/UnixSocket");
  const std::string snortConfig = config::GetString(cfg, "//IDSAlerts/SnortConfigFile");
  std::vector<std::string> args = {"snort", "-D", "-A", "unsock", "-l", MiscUtils::Dirname(socket), "-c", snortConfig,
                                   "--create-pidfile", "--pid-path", pidDir};
  if (start.has_pcap_path()) {
    if (MiscUtils::ValidFile(start.pcap_path()))
      args.insert(args.end(), {"-r", start.pcap_path()});
    else if (MiscUtils::ValidDir(start.pcap_path()))
      args.insert(args.end(), {"--pcap-dir", start.pcap_path()});
    else
      throw std::runtime_error("Error running snort : Invalid pcap_path specified as input  ");
  }
  VELTLOG(INFO) << context.logPrefix << "Probe prepared a new cmd line for snort pipe " << Joined(args);
  RunProgram(args);  // returns once the detaching parent has exited
  return CPBufUtils::MkOKResponse(request, "Successfully started tool [snort] in context:  " + start.context_name());
}

VRP::Message SendPipeEOF(const VRP::Message& request, const task_context_t& context) {
  const std::string cfg = GetContextConfigPath(request.context_start_request().context_name(), context);
  const std::string path = config::GetString(cfg, "//IDSAlerts/UnixSocket");
  if (!MiscUtils::ValidSocket(path))
    throw std::runtime_error("EOPPIPE (snort/veltor)  argument not a valid unix socket: " + path);
  VELTLOG(INFO) << context.logPrefix << "PIPEEOF : using unix socket at " << path;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("EOPPIPE (snort/veltor)  argument not a valid unix socket: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  veltor::platform::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) CPrintErrno(errno).throw_runtime_exception("Error : PIPEEOF Snort/Veltor  socket()");
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    CPrintErrno(errno).throw_runtime_exception("Error : PIPEEOF Snort/Veltor  connect ()");
  static constexpr char kEndOfInput[] = "VELTOR_PIPEEOF";
  if (send(fd.get(), kEndOfInput, sizeof kEndOfInput - 1, MSG_NOSIGNAL) < 1)
    CPrintErrno(errno).throw_runtime_exception("Error : PIPEEOF Snort/Veltor  send ()");
  return CPBufUtils::MkOKResponse(request, "Successfully sent VELTOR_PIPEEOF");
}

VRP::Message StartBulkping(const VRP::Message& request, const task_context_t& context) {
  const VRP::ContextStartRequest& start = request.context_start_request();
  const std::string cfg = GetContextConfigPath(start.context_name(), context);
  const std::string pidFile = PidDirectory(cfg) + "/veltor_bulkping.pid";
  const std::string binDir = config::GetString(cfg, "//App/BinDirectory");
  if (start.run_tool() != "bulkping") throw std::runtime_error("Expecting run_tool = bulkping");
  std::lock_guard lock(StartMutex());
  if (proc::IsPIDMatchCmdline(pidFile, kBulkpingPattern))
    return CPBufUtils::MkOKResponse(request, "veltor_bulkping  is already running ");
  const std::vector<std::string> args = {binDir + "/veltor_bulkping", "-demon", cfg};
  VELTLOG(INFO) << context.logPrefix << "Probe prepared a new cmd line for veltor_bulkping " << Joined(args);
  RunProgram(args);  // returns once the detaching parent has exited
  return CPBufUtils::MkOKResponse(request, "Successfully started tool [bulkping] in context:  " + start.context_name());
}

VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context) {
  VRP::Message reply;
  if (!request.node_config_request().has_refreshed_feed()) {
    CPBufUtils::MkOKResponse(reply, VRP::Message_Command_NODE_CONFIG_REQUEST, "nothing to do for this node cfg");
    return reply;
  }
  reply.set_command(VRP::Message_Command_NODE_CONFIG_RESPONSE);
  const VRP::NodeConfigRequest_IntelFeed feed = request.node_config_request().refreshed_feed();
  if (!IsFeedSupported(feed.feed_id(), context)) return reply;

  // The compile directory and the downloads both take the GUID in upper case, however the sender spelled
  // either, so that the compilers find what arrived.
  const std::string requester = config::GetString(context.configFile, "//Domain/LocalReq");
  // A directory of this refresh's own: concurrent refreshes of one feed and other local users stay apart.
  const veltor::cplane::CPrivateDownloadDir work("veltor-feed");
  std::vector<std::string> names;
  std::set<std::string> directories;
  for (const std::string& name : feed.files()) {
    VELTLOG(INFO) << context.logPrefix << "Processing refreshed feed file " << name;
    names.push_back(veltor::cplane::WithFeedGuidUpper(veltor::cplane::WithoutBraces(name)));
    directories.insert(proc::Dirname(proc::MkPath({work.path(), names.back()})));
  }
  // Back to back: the requester forwards one request at a time anyway, and the first name left unanswered
  // ends the rest, so a refresh of many missing names holds the agent one time-out at most.
  const auto failures = veltor::cplane::DownloadFiles(requester, "config0", names, work.path());
  if (!failures.empty())
    throw std::runtime_error("Feed files did not all arrive, nothing compiled: " +
                             veltor::cplane::DescribeFailures(failures));
  for (const std::string& name : feed.files()) reply.mutable_node_config_response()->add_downloaded_files(name);

  const std::string compileDir = proc::MkPath({work.path(), "feed-" + veltor::cplane::FeedGuid(feed.feed_id())});
  const std::string failed = CompileFeed(feed.feed_id(), compileDir, context);
  if (!failed.empty()) throw std::runtime_error("Feed compile failed, older databases kept: " + failed);
  for (const std::string& dir : directories)
    VELTLOG(INFO) << context.logPrefix << "Cleaned up feed compile directory OK :  " << dir;
  return reply;
}

void InstallHandlers(DomainHandlerTable& table) {
  table[VRP::Message_Command_NODE_CONFIG_REQUEST] = NodeConfig;
  table[VRP::Message_Command_CONTEXT_CREATE_REQUEST] = CreateContext;
  table[VRP::Message_Command_CONTEXT_DELETE_REQUEST] = DeleteContext;
  table[VRP::Message_Command_CONTEXT_INFO_REQUEST] = InfoContext;
  table[VRP::Message_Command_CONTEXT_CONFIG_REQUEST] = ContextConfig;
  table[VRP::Message_Command_LOG_REQUEST] = LogRequest;
  table[VRP::Message_Command_PCAP_REQUEST] = PcapRequest;
  table[VRP::Message_Command_GREP_REQUEST] = GrepRequest;
  table[VRP::Message_Command_PROBE_STATS_REQUEST] = ProbeStatsRequest;
  table[VRP::Message_Command_PCAP_SLICES_REQUEST] = PcapSlices;
  table[VRP::Message_Command_STAB_PUBSUB_CTL] = SubscribeCtl;
  table[VRP::Message_Command_FILE_REQUEST] = FileRequest;
  table[VRP::Message_Command_RUNTOOL_REQUEST] = RunTool;
  table[VRP::Message_Command_TOOL_INFO_REQUEST] = InfoToolRequest;
  table[VRP::Message_Command_CONTEXT_START_REQUEST] = [](const VRP::Message& request, const task_context_t& context) {
    return StartDispatcher(request, context);
  };
  table[VRP::Message_Command_CONTEXT_STOP_REQUEST] = [](const VRP::Message& request, const task_context_t& context) {
    return StopDispatcher(request, context);
  };
  table[VRP::Message_Command_HELLO_REQUEST] = [](const VRP::Message&, const task_context_t&) { return HelloReply(); };
}

}  // namespace veltor::domain::probe
