#include "cli/hub/HubDomainControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>

#include "cli/DomainLaunch.h"
#include "cli/Interrupt.h"
#include "cli/ProcessControl.h"
#include "cli/ConnectDomain.h"
#include "cli/hub/HubConnDomain.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

constexpr int kStartWaits = 5;

// The number an agent's PID file of the domain file `cfg` holds, read as the account's file (AccountPid).
std::string PidText(const std::string& cfg, const std::string& pidFile) {
  return AgentPidText(pidFile, DomainFileAccount(cfg));
}

// The PID file names a live process of the program.
bool Running(const std::string& cfg, const std::string& pidFile, const std::string& program) {
  return AgentRuns(pidFile, program, DomainFileAccount(cfg));
}

// The domain named on the line, else the connected one; connects when no domain file is recorded. False
// (after the usage line) when there is no name at all; `connected` tells whether a domain file is recorded.
bool Resolve(CHandlerBase& command, const char* line, const char* argPattern, const char* verb, bool& connected) {
  const std::string name = DomainOfCommand(command, line, argPattern, verb);
  if (name.empty()) return false;
  if (command.state->hub_cfg.empty()) RunConnectDomain<Cmd_ConnDomain>(command.state, name);
  connected = !command.state->hub_cfg.empty();
  return true;
}

}  // namespace

const std::vector<AgentKind>& AgentTable() {
  static const std::vector<AgentKind> table = {
      {R"(^router\w+.cert$)", R"((router\w+)\.cert$)", "veltor_cp_router", "rt"},
      {R"(^config\w+.cert$)", R"((config\w+)\.cert$)", "veltor_cp_config", "cf"},
      {R"(hub\w+.cert$)", R"((hub\w+)\.cert$)", "veltor_cp_hub", "cp"},
  };
  return table;
}

std::vector<AgentCert> AgentCertificates(const std::string& root, const AgentKind& kind) {
  std::vector<AgentCert> out;
  const RE2 idPattern(kind.idPattern);
  proc::L_files_in_directory(root, kind.listing, 0, [&](const std::string& path) {
    std::string id;
    if (RE2::PartialMatch(path, idPattern, &id)) out.push_back({id, path});
    return true;
  });
  return out;
}

bool Cmd_DomStart::execute(const char* line) {
  bool connected = false;
  if (!Resolve(*this, line, R"(\s*start\s+domain\s*(\S*))", "start", connected)) return false;
  if (!connected) return true;
  const std::string cfg = state->hub_cfg;
  std::cout << std::left << "Starting veltor-hub domain processes for " << cfg << std::endl;
  const std::string root = config::GetString(cfg, "//Node/ConfigRoot");
  std::vector<AgentLogMark> agents;
  // The agents started now; the configuration and hub agents among them register with the router, and the
  // session asks through a hub agent, once one runs.
  std::vector<AgentStart> started;
  std::vector<std::string> registering;
  bool hubAgentRuns = false;
  bool routerFailed = false;
  bool ok = true;
  const std::vector<AgentKind>& table = AgentTable();
  for (const AgentKind& kind : table) {
    for (const AgentCert& a : AgentCertificates(root, kind)) {
      if (Interrupted()) return true;
      // Only what the agent logs from now on is this start's.
      agents.push_back(MarkLogs(cfg, kind, a.id));
      AgentStart now;
      if (!StartAgent(cfg, kind.program, a.id, a.cert, &now)) {
        ok = false;
        routerFailed = routerFailed || &kind == &table[0];
        continue;
      }
      if (now.agent.Held()) {
        if (&kind != &table[0]) registering.push_back(a.id);
        started.push_back(std::move(now));
      }
      if (&kind == &table[2]) hubAgentRuns = true;
    }
  }
  // Their first log lines of this run are written once they registered: only then are the logs scanned. An
  // agent that ended meanwhile is not waited for from the moment it ended, nor is any once the router this start
  // was to start is down.
  if (hubAgentRuns && !registering.empty()) {
    const auto ended = [&](const std::string& id) {
      return routerFailed || std::any_of(started.begin(), started.end(), [&](const AgentStart& a) {
               return (a.id == id || a.program == table[0].program) && !StillRuns(a);
             });
    };
    const RegistrationWait wait = WaitForRegistration(state, registering, ended, EndHandles(started));
    if (Interrupted()) return true;
    PrintNotRegistered(state, wait);
  }
  for (const AgentLogMark& logs : agents) PrintErrorsSince(logs, DomainFileAccount(cfg));
  return PrintEndedAgents(started) && ok;
}

bool Cmd_DomStart::StartAgent(const std::string& cfg, const std::string& program, const std::string& id,
                              const std::string& cert, AgentStart* started) {
  const std::string binDir = config::GetString(cfg, "//Node/BinDir");
  const std::string path = DomainProgramPath(state->prefix, binDir, program);
  CStartRow row(program);
  const std::string pidFile = AgentPidFile(cfg, id, program);
  try {
    if (Running(cfg, pidFile, program)) {
      std::cout << " already running with pid=" << PidText(cfg, pidFile) << std::endl;
      return true;
    }
    if (MiscUtils::ValidFile(path)) {
      // As root the installation's own program, started already as the domain's account; at a terminal a dot
      // for each second its start takes.
      AgentStart now = LaunchAgent(*state, cfg, program, id, {}, {}, kStartWaits * 1000, [&row] { row.Tick(); });
      row.Rest();
      if (PrintStarted(now, cert, started)) return true;
      if (!now.start.ended && Interrupted()) return false;
      std::cerr << "   Error: " << WhyNotRunning(now, pidFile, kStartWaits * 1000) << std::endl;
      return false;
    }
    // Nothing to start: whatever its PID file comes to name within the wait.
    for (int wait = 0; wait < kStartWaits; ++wait) {
      for (int ms = 0; ms < 1000 && !Running(cfg, pidFile, program); ms += 50)
        if (!PauseUnlessInterrupted(50)) break;
      if (Running(cfg, pidFile, program)) {
        row.Rest();
        std::cout << " started with new pid=" << Pad(PidText(cfg, pidFile), 8) << " public-key=" << cert << std::endl;
        return true;
      }
      if (Interrupted()) {
        row.Rest();
        std::cout << std::endl;
        return false;
      }
      row.Tick();
    }
    row.Rest();
    if (!MiscUtils::ValidFile(pidFile)) {
      std::cout << std::endl;
      std::cerr << "   Error: " << path << " did not start within " << kStartWaits << " seconds (no pid file "
                << pidFile << ")" << std::endl;
      return false;
    }
    std::cout << " error starting new pid=" << Pad(PidText(cfg, pidFile), 8) << " public-key=" << cert << std::endl;
    return false;
  } catch (const std::exception& e) {
    row.Rest();
    std::cout << std::endl;
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
}

AgentLogMark MarkLogs(const std::string& cfg, const AgentKind& kind, const std::string& id) {
  const std::string dir = proc::MkPath({config::GetString(cfg, "//Logging/Logdir"), id});
  return MarkAgentLogs(std::string(kind.program) + " " + id, dir, kind.logPrefix);
}

void Cmd_DomStart::PrintHelp() {
  std::cout << FormatHelpText(R"(
Start the Veltor-Hub domain 

Usage
-----
  start domain [domain] 

Description
-----------
  The domain processes must run on all nodes so that remote probes and hubs can be managed. This command
  starts the domain processes on this hub node; those already running are not restarted.

Examples
--------
  start domain                       start domain named domain0 
  start domain domain0               start domain explicity             

See also
--------
  restart domain, stop domain 
)") << std::flush;
}

bool Cmd_DomStop::execute(const char* line) {
  bool connected = false;
  if (!Resolve(*this, line, R"(\s*stop\s+domain\s*(\S*))", "stop", connected)) return false;
  if (!connected) return true;
  StopAll(state->hub_cfg);
  return true;
}

void Cmd_DomStop::StopAll(const std::string& cfg) {
  const std::string root = config::GetString(cfg, "//Node/ConfigRoot");
  // Every agent start domain starts, the hubs first and the router last.
  const std::vector<AgentKind>& table = AgentTable();
  for (auto kind = table.rbegin(); kind != table.rend(); ++kind)
    for (const AgentCert& a : AgentCertificates(root, *kind)) do_stop(cfg, kind->program, a.id);
}

bool Cmd_DomStop::do_stop(const std::string& cfg, const std::string& program, const std::string& id) {
  std::cout << std::left;
  std::optional<uid_t> uid;
  try {
    // The PID file lies in a tree the domain's account writes: it is read once, never printed, and the
    // process it names is stopped only when it is this domain's agent running as the domain's account.
    uid = DomainFileAccount(cfg);
    const pid_t pid = AccountPid(AgentPidFile(cfg, id, program), uid);
    const std::string text = pid > 1 ? std::to_string(pid) : "";
    std::string failed;
    if (StopAgentOf(pid, program, cfg, id, uid, failed)) {
      if (!failed.empty()) throw std::runtime_error(program + " pid=" + text + ": " + failed);
      std::cout << "   * " << Pad(program, 20) << Pad(id, 10) << " stopped pid=" << text << std::endl;
    } else if (pid > 1 && !ProcessGone(pid)) {
      // The recorded id now belongs to another program, or to another domain's agent: it is left alone.
      std::cout << "   ? " << Pad(program, 20) << Pad(id, 10) << " not stopped pid=" << text << " (not the "
                << program << " of " << cfg << ")" << std::endl;
    } else {
      std::cout << "   * " << Pad(program, 20) << Pad(id, 10) << " already stopped=" << text << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
  for (const pid_t pid : AgentProcesses(program, cfg, id)) {
    std::string failed;
    if (!StopAgentOf(pid, program, cfg, id, uid, failed)) continue;
    std::cout << "Found stray process with PID " << pid << "." << std::flush;
    std::cout << (failed.empty() ? " stopped " : " error " + failed) << std::endl;
  }
  return true;
}

void Cmd_DomStop::PrintHelp() {
  std::cout << FormatHelpText(R"(
Stop the Veltor-Hub domain processes

Usage
-----
  stop domain [domain] 

Description
-----------
  Stops the domain processes on the hub node where it is run. Stopping them does not affect the running
  capture contexts. While they are down, operations such as starting and stopping contexts, creating
  contexts, retrieving packet captures and the web interface are not available.

Example
-------
  stop domain                  Stops the domain process on this hub  node 

See also
--------
  start domain 
)") << std::flush;
}

bool Cmd_DomStatus::execute(const char* line) {
  bool connected = false;
  if (!Resolve(*this, line, R"(\s*status\s*domain\s*(\S*))", "status", connected)) return false;
  if (!connected) return true;
  ReportAll(state->hub_cfg);
  return true;
}

void Cmd_DomStatus::ReportAll(const std::string& cfg) {
  if (Verbose()) std::cout << "Getting status of  veltor-hub domain processes for " << cfg << std::endl;
  const std::string root = config::GetString(cfg, "//Node/ConfigRoot");
  for (const AgentCert& a : AgentCertificates(root, AgentTable()[2])) {
    if (Verbose()) std::cout << "hub " << a.cert << std::endl;
    Report(cfg, "veltor_cp_hub", a.id);
  }
  Report(cfg, "veltor_cp_config", "config0");
  Report(cfg, "veltor_cp_router", "router0");
}

void Cmd_DomStatus::Report(const std::string& cfg, const std::string& program, const std::string& id) {
  try {
    const std::string pidFile = AgentPidFile(cfg, id, program);
    if (Running(cfg, pidFile, program)) {
      agent_running = true;
      if (Verbose())
        std::cout << std::left << "   * " << Pad(program, 20) << " running pid=" << PidText(cfg, pidFile) << std::endl;
    } else if (Verbose()) {
      std::cout << std::left << "   * " << Pad(program, 20) << " already stopped " << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "   Error: " << e.what() << std::endl;
  }
}

}  // namespace veltor::cli::hub
