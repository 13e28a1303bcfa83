#include "cli/probe/ImportCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "cli/AgentControl.h"
#include "cli/ContextCommands.h"
#include "cli/Interrupt.h"
#include "cli/NodeCommands.h"
#include "cli/NodeInstall.h"
#include "cli/NodeLog.h"
#include "cli/ProcessControl.h"
#include "cli/ShellMain.h"
#include "cli/probe/DomainControl.h"
#include "cli/probe/PacketStore.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

using Clock = std::chrono::steady_clock;

// Statistics requests in a row that may time out before the wait for the engine's end gives up.
constexpr int kStatsRetries = 3;
// How often the waits look again: at the local engine's PID file, and at what the node reports.
constexpr int kLookMs = 100;
constexpr int kInfoLookMs = 200;
constexpr int kStatsMs = 1000;
// The engine's lines of what an import took and left: its summary, each file refused, each file cut short.
constexpr const char* kImportSummary =
    R"(\[(FFPCAP|PCAPFILE)\] Offline : (imported \d+ packets|refused |.* is cut short after \d+ whole records))";

// How long the waits for an engine that is yet to be seen last: a scale of the session's request time-out,
// so that a slow node (and the time-out set for it) gets longer.
int WaitLimitSeconds(const Cmd_State* state) { return 24 * std::max(state->timeout, 1); }

// What the context's engine PID file held: an engine writes it once it has its lock, so a change since a start
// tells that the engine of that start ran, even when it ended between two looks.
struct PidMark {
  bool exists = false;
  std::string text;
  int64_t mtimeNs = 0;
  bool operator==(const PidMark&) const = default;
};

// The file is read once through a descriptor that neither follows a link at its name nor waits (a FIFO the
// account put there holds nothing up); its text is only compared and its number only looked up, never
// printed nor signalled.
PidMark MarkOf(const std::string& path) {
  PidMark mark;
  if (path.empty()) return mark;
  const veltor::platform::UniqueFd fd(OpenAccountFile(path, std::nullopt));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return mark;
  mark.exists = true;
  mark.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  char text[64];
  ssize_t got;
  do {
    got = read(fd.get(), text, sizeof text);
  } while (got < 0 && errno == EINTR);
  // Unread, the time alone marks it.
  if (got > 0) mark.text.assign(text, static_cast<size_t>(got));
  return mark;
}

// The engine PID file of the local context, or "" when its configuration cannot be read: the waits then go by
// what the node reports alone.
std::string EnginePidFile(Cmd_State* state, const std::string& context) {
  try {
    const std::string file = LocalContextConfig(state, context);
    // A context not made yet has no PID file either.
    if (!MiscUtils::ValidFile(file)) return "";
    return config::GetString(file, "//App/PidFile");
  } catch (const std::exception& e) {
    std::cerr << "   ! cannot read the local configuration of context [" << context << "]: " << e.what() << std::endl;
    return "";
  }
}

// The engine whose PID file was written anew since `before` has ended (its process is gone, or the file is).
bool EngineEnded(const std::string& pidFile, const PidMark& before) {
  if (pidFile.empty()) return false;
  const PidMark now = MarkOf(pidFile);
  if (now == before) return false;
  const long pid = std::strtol(now.text.c_str(), nullptr, 10);
  return pid <= 0 || ProcessGone(static_cast<pid_t>(pid));
}

// Up to the time between two statistics requests, over as soon as the local engine is seen to end; false
// when the operator interrupts.
bool PauseForEngine(const std::string& pidFile, const PidMark& before) {
  for (int waited = 0; waited < kStatsMs; waited += kLookMs) {
    if (EngineEnded(pidFile, before)) return true;
    if (!PauseUnlessInterrupted(kLookMs)) return false;
  }
  return true;
}

std::string ResolveContext(Cmd_State* state, const std::string& given) {
  if (!given.empty()) return given;
  if (!state->context.empty()) return state->context;
  return "default";
}

// Until probe0 reports the new context's initialization engine run and ended.
bool WaitForInitialization(CHandlerBase& self, const std::string& context, const std::string& pidFile,
                           const PidMark& before) {
  const int limit = WaitLimitSeconds(self.state);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
  bool seenRunning = false;
  int rows = 0;
  for (;;) {
    const bool written = !pidFile.empty() && !(MarkOf(pidFile) == before);
    Cmd_CtxInfo info(self.state);
    info.quiet = true;
    RunStep(info, "info context " + context + "@probe0");
    std::cout << "." << std::flush;
    rows = info.rows;
    if (rows > 0 && info.all_running) seenRunning = true;
    if (rows > 0 && !info.all_running && (seenRunning || written)) return true;
    if (Interrupted()) return false;
    if (Clock::now() > deadline) break;
    if (!PauseUnlessInterrupted(kInfoLookMs)) return false;
  }
  std::cout << std::endl;
  std::cerr << kRed << "   X ERROR : context [" << context << "] not initialized within " << limit << " s: "
            << (rows == 0 ? "probe0 does not report the context"
                          : "its initialization engine (mode=initdb) was not seen to run and end on probe0")
            << std::endl
            << kReset << std::flush;
  return false;
}

enum class EngineEnd { kSeen, kNotSeen, kInterrupted };

// Until the engine started on the context is seen to end; `why` says what was missing when it was not.
EngineEnd WaitForEngineEnd(CHandlerBase& self, const std::string& context, const std::string& pidFile,
                           const PidMark& before, std::string& why) {
  const int limit = WaitLimitSeconds(self.state);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
  bool seen = false;
  int timeouts = 0;
  for (;;) {
    // Looked at before the request: a PID file written after it belongs to an engine the answer may not know.
    const bool written = !pidFile.empty() && !(MarkOf(pidFile) == before);
    // The context goes with the request: without it the node reports its default context.
    Cmd_PrbStats stats(self.state);
    if (!RunStep(stats, "probe stats " + context)) {
      why = "no statistics from probe0";
      return EngineEnd::kNotSeen;
    }
    if (Interrupted()) return EngineEnd::kInterrupted;
    if (stats.timed_out) {
      if (++timeouts > kStatsRetries) {
        why = "probe0 did not answer " + std::to_string(timeouts) + " statistics requests in a row";
        return EngineEnd::kNotSeen;
      }
    } else {
      timeouts = 0;
      if (stats.running) {
        seen = true;
      } else if (seen || written) {
        return EngineEnd::kSeen;
      } else if (Clock::now() > deadline) {
        why = "the engine was not seen to start within " + std::to_string(limit) + " s";
        return EngineEnd::kNotSeen;
      }
    }
    if (!PauseForEngine(pidFile, before)) return EngineEnd::kInterrupted;
  }
}

struct ImportInput {
  bool lua = false;
  std::string path;  // the capture (absolute), or the script
  std::string data;  // importlua: the data handed to the script
  std::string context;
  std::string preset;
  bool tailLog = true;
  bool idsOverlay = false;
};

bool RunImport(CHandlerBase& self, const ImportInput& in) {
  Cmd_State* state = self.state;
  const std::string& C = in.context;
  const char* const name = in.lua ? "importlua" : "importpcap";

  if (!DomainAndHubUp(self)) return false;

  Cmd_CtxInfo info(state);
  info.quiet = true;
  RunStep(info, "info context " + C);
  bool created = false;
  if (info.rows >= 2) {
    std::cout << "   ✓ context [" << C << "]  ready" << std::endl;
  } else {
    std::cout << std::flush;
    std::cerr << "   X context [" << C << "]  does not exist " << std::flush << std::endl;
    if (self.MayConfirm()) {
      std::cout << "Do you want to create a NEW context [" << C << "] ? Enter YES to continue : " << std::flush;
      if (ReadAnswerWord() != "YES") {
        std::cout << "Cancelled due to user request" << std::endl;
        return false;
      }
    }
    if (!CreateAndInitialize(self, C)) return false;
    created = true;
  }

  if (!created) {
    // Asked before anything stops: a no leaves the context running as it was.
    Cmd_CtxDelete reset(state);
    if (!reset.AgreeAhead(C)) {
      std::cout << std::flush;
      std::cerr << kRed << "   X ERROR : importpcap stopped prematurely " << std::endl << kReset;
      return false;
    }
    std::cout << (in.lua ? "   * stopping context (deleting old data) " : "   * stopping context [" + C + "]") << std::endl;
    Cmd_CtxStop stop(state);
    if (!RunStep(stop, "stop context " + C)) {
      std::cout << std::flush;
      std::cerr << kRed << "   * ERROR : unable to stop running context " << std::endl << kReset;
      return false;
    }
    std::cout << (in.lua ? "   * resetting context (deleting old data) "
                         : "   * resetting context (deleting old data but keeping config) ")
              << std::endl;
    if (!RunStep(reset, "reset context " + C)) {
      std::cout << std::flush;
      std::cerr << kRed << "   X ERROR : importpcap stopped prematurely " << std::endl << kReset;
      return false;
    }
  }

  if (!in.preset.empty()) {
    std::cout << "   * setting context preset context to : " << in.preset << std::endl;
    Cmd_CtxSetConfig set(state);
    if (!RunStep(set, "set config  " + C + " configpreset=" + in.preset)) {
      std::cout << std::flush;
      std::cerr << "   X ERROR : " << name << " failed prematurely " << std::endl;
      return false;
    }
  }
  if (!in.lua && in.idsOverlay) {
    std::cout << "   * adding an overlay layer for IDS  " << in.preset << std::endl;
    Cmd_CtxSetConfig set(state);
    RunStep(set, C == "default" ? "set config default  addlayer=overlay" : "set config " + C + "  addlayer=overlay");
  }

  const std::string startLine = in.lua ? "start context " + C + " mode=lua in=" + in.path + " args=" + in.data
                                       : "start context " + C + " mode=offline pcap=" + in.path;
  std::cout << (in.lua ? "   * starting context using lua import script and data file "
                       : "   * starting context with pcaps  ")
            << std::endl
            << startLine << std::endl;
  const std::string enginePid = EnginePidFile(state, C);
  const PidMark beforeStart = MarkOf(enginePid);
  Cmd_CtxStart start(state);
  if (!RunStep(start, startLine)) {
    std::cout << std::flush;
    std::cerr << (in.lua ? "Error : importlua  due to error in step 1" : "Error : importpcap due to error in step 1")
              << std::endl;
    return false;
  }

  std::cout << "   * waiting for completion " << std::endl;
  Cmd_ConnNode connect(state);
  RunStep(connect, "connect node probe0");
  std::cout << ".. Waiting for import status .. " << std::endl;
  std::string why;
  const EngineEnd end = WaitForEngineEnd(self, C, enginePid, beforeStart, why);
  if (end == EngineEnd::kInterrupted) {
    Cmd_Disconnect disconnect(state);
    RunStep(disconnect, "disconnect node ");
    return false;
  }

  if (!in.lua) {
    // What the engine took, and each file it refused or found cut short with why: a file of a directory that
    // is no capture is left out with a warning, and the import goes on without it.
    Cmd_NodeLog summary(state);
    summary.headerWithLines = true;
    summary.filter = kImportSummary;
    RunStep(summary, "log " + C + "@probe0 log=ns lastrun");
  }
  Cmd_NodeLog errors(state);
  RunStep(errors, "log " + C + "@probe0 level=ERROR log=ns lastrun");
  Cmd_Disconnect disconnect(state);
  RunStep(disconnect, "disconnect node ");

  if (errors.lines > 0) {
    std::cout << "Import failed, see log message above " << std::endl;
    return true;
  }
  if (end == EngineEnd::kNotSeen) {
    std::cout << std::flush;
    std::cerr << kRed << "   X ERROR : the end of the import was not seen: " << why << std::endl << kReset;
    return false;
  }
  if (in.lua) {
    std::cout << "Import successful" << std::endl
              << "Login to Web Veltor and select [" << C << "] from the login box" << std::endl;
    return true;
  }
  std::cout << kGreen << "Import started without errors" << std::endl
            << "Now showing the log file as import is in progress" << std::endl
            << kReset << std::endl;
  Cmd_NodeLog log(state);
  RunStep(log, "log " + C + "@probe0 log=ns " + (in.tailLog ? " tail" : ""));
  return true;
}

void PrintSummary(const std::vector<std::string>& lines) {
  std::cout << kGreen;
  for (const std::string& line : lines) std::cout << line << std::endl;
  std::cout << std::flush << kReset;
}

}  // namespace

bool RunStep(CHandlerBase& command, const std::string& line) {
  const std::string target = command.state->node_target;
  const bool ok = RunCommand(command, line.c_str());
  command.state->node_target = target;
  return ok;
}

bool DomainAndHubUp(CHandlerBase& self) {
  Cmd_State* state = self.state;
  Cmd_DomStatus status(state);
  status.quiet = true;
  RunStep(status, "status domain domain0");
  if (status.any_running) {
    std::cout << "   ✓ domain0 up and running" << std::endl;
  } else {
    std::cout << "   * domain0 not running, starting domain" << std::endl;
    Cmd_DomStart start(state);
    RunStep(start, "start domain domain0");
  }
  Cmd_DomHello hello(state);
  hello.quiet = true;
  RunStep(hello, "hello hub0");
  if (hello.answered == 0) {
    std::cout << std::flush;
    std::cerr << kRed << "   * ERROR ! domain node hub0 is not up " << std::endl
              << kReset << "   * Login to veltorctl_hub and start domain (if you have access to the hub) " << std::endl;
    return false;
  }
  std::cout << "   ✓ domain node hub0 ready" << std::endl;
  return true;
}

bool CreateAndInitialize(CHandlerBase& self, const std::string& context) {
  const PidMark before = MarkOf(EnginePidFile(self.state, context));
  Cmd_CtxCreate create(self.state);
  if (!RunStep(create, "create context " + context)) return false;
  // The initialization engine holds the context's PID lock while it runs: an engine started before it ended
  // would be refused.
  std::cout << std::endl
            << "Waiting for new context initialization to complete proc=initdb context=" << context << std::endl;
  if (!WaitForInitialization(self, context, EnginePidFile(self.state, context), before)) return false;
  std::cout << "..yay.  done" << std::endl;
  return true;
}

std::string LocalContextConfig(Cmd_State* state, const std::string& context) {
  const std::string domainFile = !state->probe_cfg.empty()
                                     ? state->probe_cfg
                                     : proc::MkPath({state->prefix, "/etc/veltor-probe/", "domain0", "domain.xml"});
  const std::string dir = context == "default" ? "context0" : "context_" + context;
  return proc::MkPath({config::GetString(domainFile, "//Node/ConfigRoot"), "probe0", dir, "veltorProbeConfig.xml"});
}

bool Cmd_ImpPcap::execute(const char* line) {
  std::string path, context, preset;
  if (!RE2::FullMatch(line, R"(\s*importpcap\s+(\S+)\s*(?:context=([-_\w]+))*\s*(?:config=(\w+))*\s*)", &path, &context,
                      &preset)) {
    std::cerr << "Usage: importpcap pcap-file <context=ctxname> <config=cfgname>" << std::endl;
    return false;
  }
  path = MiscUtils::AbsolutePathFromCwd(path);
  context = ResolveContext(state, context);
  if (!MiscUtils::ValidFile(path) && !MiscUtils::ValidDir(path)) {
    std::cerr << "Cant find  PCAP file or directory : " << path << std::endl;
    return false;
  }
  const std::string equals(58, '='), dashes(58, '-');
  PrintSummary({equals, "About to import PCAPs with the following inputs", dashes, "Pcap file or directory : " + path,
                "Context                : " + context, "Config                 : " + (preset.empty() ? "default" : preset),
                equals});
  ImportInput in;
  in.path = path;
  in.context = context;
  in.preset = preset;
  in.tailLog = tail_log;
  in.idsOverlay = ids_overlay;
  return RunImport(*this, in);
}

bool Cmd_ImpLua::execute(const char* line) {
  std::string script, data, context, preset;
  if (!RE2::FullMatch(line, R"(\s*importlua\s+(\S+)\s+(\S+)\s*(?:context=([-_\w]+))*\s*(?:config=(\w+))*\s*)", &script,
                      &data, &context, &preset)) {
    std::cerr << "Usage: importlua lua-script data-file <context=ctxname> <config=cfgname>" << std::endl;
    return false;
  }
  context = ResolveContext(state, context);
  if (!MiscUtils::ValidFile(script)) {
    std::cerr << "Cant find  LUA input script : " << script << std::endl;
    return false;
  }
  const std::string dashes(58, '-');
  PrintSummary({dashes, "Lua input filter file  : " + script, "User data to script    : " + data,
                "Context                : " + context, "Config                 : " + preset, dashes});
  ImportInput in;
  in.lua = true;
  in.path = script;
  in.data = data;
  in.context = context;
  in.preset = preset;
  return RunImport(*this, in);
}

namespace {

void Banner(const char* text) {
  std::cout << "**" << std::endl << text << std::endl << "**" << std::endl;
}

// Restores the session's request time-out when it goes out of scope.
struct TimeoutScope {
  Cmd_State* state;
  int kept;
  TimeoutScope(Cmd_State* s, int seconds) : state(s), kept(s->timeout) { s->timeout = seconds; }
  ~TimeoutScope() { state->timeout = kept; }
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;
};

bool ProcessAlive(const std::string& pidFile) {
  const PidMark mark = MarkOf(pidFile);
  char* end = nullptr;
  const long pid = std::strtol(mark.text.c_str(), &end, 10);
  // Unreadable or without a number yet, being written: the IDS may still be starting.
  if (end == mark.text.c_str()) return true;
  return pid > 0 && !ProcessGone(static_cast<pid_t>(pid));
}

}  // namespace

bool Cmd_ImpPcapIDS::execute(const char* line) {
  std::string path, context;
  if (!RE2::FullMatch(line, R"(\s*importpcap_ids\s*(\S+)\s*(?:context=(\S+))*\s*)", &path, &context)) {
    std::cerr << "Usage: importpcap_ids pcap-file <context=ctxname> " << std::endl;
    return false;
  }
  context = ResolveContext(state, context);
  // Every step names the same file: the IDS runs in the agent's working directory, not the shell's.
  path = MiscUtils::AbsolutePathFromCwd(path);

  Banner("**   Step 1/4   :   Running the Import PCAP tool  ");
  Cmd_ImpPcap import(state);
  import.tail_log = false;
  import.ids_overlay = true;
  if (!RunStep(import, "importpcap " + path + "  context=" + context)) {
    std::cout << std::flush;
    std::cerr << "   x Error : importpcap due to error in step 1" << std::endl;
    return false;
  }

  const std::string infoLine =
      context == "default" ? std::string("info context default@probe0 ") : "info context " + context + "@probe0";
  std::cout << std::endl << "Waiting for PCAP import process to finish " << std::endl;
  {
    const int limit = WaitLimitSeconds(state);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
    // importpcap has seen its engine end already: the first look tells, and no pause comes before it.
    for (bool first = true;; first = false) {
      if (!first && !PauseUnlessInterrupted(5000)) return false;
      Cmd_CtxInfo info(state);
      RunStep(info, infoLine);
      std::cout << "." << std::endl;
      if (Interrupted()) return false;
      if (info.rows == 0) {
        std::cerr << kRed << "   X ERROR : probe0 does not report context [" << context << "]" << std::endl << kReset;
        return false;
      }
      if (!info.all_running) break;
      if (Clock::now() > deadline) {
        std::cerr << kRed << "   X ERROR : the import engine of context [" << context << "] still ran after " << limit
                  << " s" << std::endl
                  << kReset;
        return false;
      }
    }
  }
  std::cout << "..++|| done" << std::endl;

  Cmd_ConnNode connect(state);
  RunStep(connect, "connect node probe0");

  Banner("**    Step 2/4   :   Veltor in idsalertoverlay ");
  Cmd_CtxStart overlay(state);
  if (!RunStep(overlay, "start context " + context + "  mode=idsalertoverlay")) {
    std::cout << std::flush;
    std::cerr << "Error : idsalertoverlay  due to error in step 1" << std::endl;
    return false;
  }
  if (!PauseUnlessInterrupted(2000)) return false;

  Banner("**    Step 3/4   :   Running Snort ");
  if (!PauseUnlessInterrupted(2000)) return false;
  {
    // The agent answers once the IDS has read the whole capture.
    TimeoutScope longer(state, 86400);
    const std::string snortLine = "start context " + context + "  pcap=" + path + " tool=snort ";
    std::cout << snortLine << std::endl;
    Cmd_CtxStart snort(state);
    if (!RunStep(snort, snortLine)) {
      std::cout << std::flush;
      std::cerr << "Error : importpcap due to error in step 1" << std::endl;
      return false;
    }
  }

  const std::string dir = context == "default" ? "context0" : "context_" + context;
  const std::string contextFile = LocalContextConfig(state, context);
  if (!MiscUtils::ValidFile(contextFile)) {
    std::cerr << "Error: Invalid context  cant find veltorProbeConfig.xml for " << dir << std::endl;
    return false;
  }
  const std::string snortPid = config::GetString(contextFile, "//App/RunStateDirectory") + "/snort.pid";
  std::cout << "Waiting for Snort process to finish " << std::endl;
  {
    // As long as the agent's own wait for the IDS; a PID file whose process is gone is one the IDS left.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(86400);
    do {
      if (!PauseUnlessInterrupted(5000)) return false;
      std::cout << "." << std::flush;
      if (MiscUtils::ValidFile(snortPid) && !ProcessAlive(snortPid)) {
        std::cout << std::endl << "   ! " << snortPid << " names no running process" << std::endl;
        break;
      }
      if (Clock::now() > deadline) {
        std::cout << std::endl;
        std::cerr << kRed << "   X ERROR : Snort still ran after a day (" << snortPid << ")" << std::endl << kReset;
        return false;
      }
    } while (MiscUtils::ValidFile(snortPid));
  }
  std::cout << "..++|| done" << std::endl;

  Banner("**    Step 4/4   :   Wrapping up ");
  if (!PauseUnlessInterrupted(2000)) return false;
  const std::string eofLine = "start context " + context + " tool=pipeeof ";
  std::cout << eofLine << std::endl;
  Cmd_CtxStart eof(state);
  if (!RunStep(eof, eofLine)) {
    std::cout << std::flush;
    std::cerr << "Error : tool pipeeof  due to error in step 1" << std::endl;
    return false;
  }
  Cmd_Disconnect disconnect(state);
  RunStep(disconnect, "disconnect node ");
  return true;
}

void Cmd_ImpPcap::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  importpcap  <pcap-file-or-directory-name>  [context=context-name] 

Description
-----------
  Imports a single capture file, or a directory of capture files, into the *default* context, or into the
  context that context= names. A context that does not exist yet is created; an existing context loses its
  data (its configuration is kept). Permission is asked before any data is deleted.
  Compressed files (GZIP or BZ2) are read as they are. Directories are processed recursively, their files
  in the order of each file's first packet; a file of a directory that is no capture is left out.
  The import waits for the engine to end (Ctrl-C stops waiting), shows what it imported and each file it
  left out or found cut short, with why, and then follows the engine's log until Ctrl-C.

Example
-------
  importpcap /tmp/capture.pcap                    import one file into the default context
  importpcap /data/captures/                      import every capture file of a directory
  importpcap /tmp/capture.pcap context=new1       import into the context new1 (created if missing)

See also
--------
  importpcap_ids  : the same, and adds the IDS alerts of the traffic
)") << std::endl;
}

void Cmd_ImpLua::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  importlua  <input-filter.lua script> <data-dump>  [context=context-name] 

Description
-----------
  Imports a data dump of any format into the *default* context, or into the context that context= names,
  through a Lua input-filter script that reads the custom data format and hands the engine its records.
  A context that does not exist yet is created; an existing one loses its data (permission is asked).

Example
-------
  importlua nfdumpcap.lua /tmp/nfdump.DATA00

See also
--------
  importpcap, importpcap_ids : for capture files
)") << std::endl;
}

void Cmd_ImpPcapIDS::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  importpcap_ids  <pcap-file-or-directory-name>  [context=context-name] 

Description
-----------
  Works like importpcap, and then adds IDS alerts for the same traffic: it runs Snort over the capture
  through the probe's agent and overlays its alerts on the imported data.
  Snort and its signatures must be installed on the probe node. The capture files must be uncompressed;
  nested directories are not supported.

Example
-------
  importpcap_ids /tmp/capture.pcap context=wr1

See also
--------
  importpcap
)") << std::endl;
}

}  // namespace veltor::cli::probe
