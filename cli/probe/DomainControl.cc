#include "cli/probe/DomainControl.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "cli/AgentControl.h"
#include "cli/DomainLaunch.h"
#include "cli/DomainTree.h"
#include "cli/Interrupt.h"
#include "cli/ProcessControl.h"
#include "cli/ConnectDomain.h"
#include "cli/probe/ConnDomain.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

const char* const kProbeAgent = "veltor_cp_probe";
const char* const kGeoAgent = "veltor_cp_geo";
const char* const kGeoServer = "veltor_geoserver";

struct Agent {
  std::string id;
  std::string cert;
};

// The certificates of one kind ("probe", "geo") directly in the configuration root, as the directory lists
// them, with the node id each names.
std::vector<Agent> Certificates(const std::string& root, const std::string& kind, bool anchored) {
  std::vector<Agent> out;
  const std::string listing = kind == "probe" ? R"(probe\w+.cert$)" : R"(geo\w+\.cert$)";
  const RE2 idPattern("(" + kind + R"(\w+)\.cert)" + (anchored ? "$" : ""));
  proc::L_files_in_directory(root, listing, 0, [&](const std::string& path) {
    std::string id;
    if (RE2::PartialMatch(path, idPattern, &id)) out.push_back({id, path});
    return true;
  });
  return out;
}

// The number an agent's PID file of the domain file `cfg` holds, read as the account's file (AccountPid).
std::string PidText(const std::string& cfg, const std::string& pidFile) {
  return AgentPidText(pidFile, DomainFileAccount(cfg));
}

// The last `count` lines of a log of the account's tree, read through OpenAccountFile; none when refused.
std::deque<std::string> LastLines(const std::string& log, size_t count, const std::optional<uid_t>& owner) {
  std::deque<std::string> last;
  const int fd = OpenAccountFile(log, owner);
  if (fd < 0) {
    last.push_back("(cannot read it: " + std::string(std::strerror(errno)) + ")");
    return last;
  }
  const std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(fd, "r"), fclose);
  if (!file) {
    close(fd);
    return last;
  }
  char* data = nullptr;
  size_t capacity = 0;
  for (ssize_t n; (n = getline(&data, &capacity, file.get())) >= 0;) {
    std::string l(data, static_cast<size_t>(n));
    if (!l.empty() && l.back() == '\n') l.pop_back();
    last.push_back(l);
    if (last.size() > count) last.pop_front();
  }
  free(data);
  return last;
}

std::string LogDir(const std::string& cfg, const std::string& id) {
  return proc::MkPath({config::GetString(cfg, "//Logging/Logdir"), id});
}

// Whether the agent's PID file names a live process of the program: the same test start, stop and status use.
bool Alive(const std::string& cfg, const std::string& pidFile, const std::string& program) {
  return AgentRuns(pidFile, program, DomainFileAccount(cfg));
}

// The live process runs the program (the base name of its first argument).
bool RunsProgram(pid_t pid, const std::string& program) {
  if (pid <= 1 || ProcessGone(pid)) return false;
  const std::vector<std::string> args = proc::ProcessArguments(pid);
  return !args.empty() && proc::Basename(args[0]) == program;
}

struct Resolved {
  bool ok = false;
  std::string name;
};

Resolved Resolve(CHandlerBase& command, const char* line, const char* argPattern, const char* verb, bool quietConnect) {
  Resolved r;
  r.name = DomainOfCommand(command, line, argPattern, verb);
  if (r.name.empty()) return r;
  if (command.state->probe_cfg.empty()) RunConnectDomain<Cmd_ConnDomain>(command.state, r.name, quietConnect);
  r.ok = true;
  return r;
}

}  // namespace

std::vector<std::string> ProbeAgentIds(const std::string& configRoot) {
  std::vector<std::string> ids;
  for (const Agent& a : Certificates(configRoot, "probe", true)) ids.push_back(a.id);
  return ids;
}

std::vector<std::string> GeoAgentIds(const std::string& configRoot) {
  std::vector<std::string> ids;
  for (const Agent& a : Certificates(configRoot, "geo", true)) ids.push_back(a.id);
  return ids;
}

bool Cmd_DomStart::execute(const char* line) {
  const Resolved r = Resolve(*this, line, R"(\s*start\s+domain\s*(\S*))", "start", true);
  if (!r.ok) return false;
  struct Marked {
    std::string cfg;
    AgentLogMark logs;
  };
  std::vector<Marked> agents;
  // The agents started now, which register with the router; the session asks through the probe agent.
  std::vector<AgentStart> started;
  std::vector<std::string> registering;
  bool probeAgentRuns = false;
  bool ok = true;
  const auto start = [&](const std::string& cfg, const char* program, const Agent& a) {
    // Only what the agent logs from now on is this start's.
    agents.push_back({cfg, MarkAgentLogs(std::string(program) + " " + a.id, LogDir(cfg, a.id), "cp")});
    AgentStart now;
    if (!do_start(cfg, program, a.id, a.cert, &now)) {
      ok = false;
    } else if (now.agent.Held()) {
      registering.push_back(a.id);
      started.push_back(std::move(now));
    }
  };
  const std::string probeCfg = state->probe_cfg;
  if (!probeCfg.empty()) {
    for (const Agent& a : Certificates(config::GetString(probeCfg, "//Node/ConfigRoot"), "probe", true)) {
      if (Interrupted()) return true;
      start(probeCfg, kProbeAgent, a);
      probeAgentRuns = probeAgentRuns || Alive(probeCfg, AgentPidFile(probeCfg, a.id, kProbeAgent), kProbeAgent);
    }
  }
  const std::string geoCfg = FindGeoDomainConfig(state, r.name);
  if (!geoCfg.empty() &&
      MiscUtils::ValidFile(DomainProgramPath(state->prefix, config::GetString(geoCfg, "//Node/BinDir"), kGeoAgent))) {
    for (const Agent& a : Certificates(config::GetString(geoCfg, "//Node/ConfigRoot"), "geo", true)) {
      if (Interrupted()) return true;
      start(geoCfg, kGeoAgent, a);
    }
  }
  // Their first log lines of this run are written once they registered: only then are the logs scanned. An
  // agent that ended meanwhile is not waited for, from the moment it ended.
  if (probeAgentRuns && !registering.empty()) {
    const RegistrationWait wait = WaitForRegistration(
        state, registering,
        [&](const std::string& id) {
          return std::any_of(started.begin(), started.end(),
                             [&](const AgentStart& a) { return a.id == id && !StillRuns(a); });
        },
        EndHandles(started));
    if (Interrupted()) return true;
    PrintNotRegistered(state, wait);
  }
  for (const Marked& a : agents) PrintErrorsSince(a.logs, DomainFileAccount(a.cfg));
  return PrintEndedAgents(started) && ok;
}

bool Cmd_DomStart::do_start(const std::string& cfg, const std::string& program, const std::string& id,
                            const std::string& cert, AgentStart* started) {
  const std::string pidFile = AgentPidFile(cfg, id, program);
  std::cout << "   * " << Pad(program, 20);
  try {
    if (Alive(cfg, pidFile, program)) {
      std::cout << " already running with pid=" << PidText(cfg, pidFile) << std::endl;
      return true;
    }
    // The probe agent's engines capture live as the domain's account: these two rights stay its only ones.
    const std::vector<int> caps = program == kProbeAgent ? std::vector<int>{CAP_NET_RAW, CAP_NET_ADMIN}
                                                         : std::vector<int>{};
    // Until the agent serves or ends, within the session's time-out.
    const int limitMs = std::max(state->timeout, 1) * 1000;
    AgentStart now = LaunchAgent(*state, cfg, program, id, {}, caps, limitMs, nullptr);
    if (PrintStarted(now, cert, started)) return true;
    if (!now.start.ended && Interrupted()) return false;
    const std::string what = WhyNotRunning(now, pidFile, limitMs);
    // What it said on its way out tells why; without it, its log may.
    if (now.start.Failed() && !now.start.errorText.empty()) {
      std::cerr << "   Error: " << what << std::endl;
      return false;
    }
    const std::string log = NewestLog(LogDir(cfg, id), "cp");
    if (log.empty()) {
      std::cerr << "   Error: " << what << "; it left no log" << std::endl;
    } else {
      std::cerr << "   Error: " << what << "; the last lines of " << log << ":" << std::endl;
      for (const std::string& l : LastLines(log, 10, DomainFileAccount(cfg))) std::cerr << "      " << l << std::endl;
    }
    return false;
  } catch (const std::exception& e) {
    std::cout << std::endl;
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
}

void Cmd_DomStart::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  start domain [domain]

Description
-----------
  Starts the domain processes of this node, which let the probe reach the hub and the configuration nodes.
  When a colocated geo tree is installed (geo certificates and the geo agent program), its agent is started
  too. Processes that already run are left alone. Test the domain with *hello* afterwards.

Examples
--------
  start domain
  start domain domain0

See also
--------
  restart domain, stop domain, list domains
)") << std::flush;
}

bool Cmd_DomStop::execute(const char* line) {
  const Resolved r = Resolve(*this, line, R"(\s*stop\s*domain\s*(\S*))", "stop", false);
  if (!r.ok) return false;
  const std::string geoCfg = FindGeoDomainConfig(state, r.name);
  bool geoServerStopped = false;
  if (!geoCfg.empty()) {
    const std::string root = config::GetString(geoCfg, "//Node/ConfigRoot");
    for (const Agent& a : Certificates(root, "geo", true)) do_stop(geoCfg, kGeoAgent, a.id, a.cert);
    // The geo node's own lookup server, by the PID file its configuration names; no other one.
    try {
      const std::string serverCfg = proc::MkPath({root, "veltorGeoConfig.xml"});
      const std::string serverPid = config::GetString(serverCfg, "//GeoServer/PidFile", "");
      const pid_t pid = serverPid.empty() ? 0 : AccountPid(serverPid, DomainFileAccount(geoCfg));
      std::string failed;
      if (StopAgentOf(pid, kGeoServer, serverCfg, "", DomainFileAccount(geoCfg), failed)) {
        std::cout << "Found " << kGeoServer << " process with PID " << pid << ".";
        std::cout << (failed.empty() ? " stopped " : " error " + failed) << std::endl;
        geoServerStopped = true;
      }
    } catch (const std::exception& e) {
      std::cerr << "   Error: " << e.what() << std::endl;
    }
  }
  const std::string probeCfg = state->probe_cfg;
  if (!probeCfg.empty())
    for (const Agent& a : Certificates(config::GetString(probeCfg, "//Node/ConfigRoot"), "probe", true))
      do_stop(probeCfg, kProbeAgent, a.id, a.cert);
  if (!geoServerStopped) std::cout << "   * " << Pad(kGeoServer, 20) << " already stopped " << std::endl;
  return true;
}

bool Cmd_DomStop::do_stop(const std::string& cfg, const std::string& program, const std::string& id,
                          const std::string& cert) {
  std::optional<uid_t> uid;
  try {
    // The PID file lies in a tree the domain's account writes: it is read once, and the process it names
    // is stopped only when it is this domain's agent running as the domain's account.
    uid = DomainFileAccount(cfg);
    const std::string pidFile = AgentPidFile(cfg, id, program);
    const pid_t pid = AccountPid(pidFile, uid);
    std::string failed;
    if (StopAgentOf(pid, program, cfg, id, uid, failed)) {
      if (!failed.empty()) throw std::runtime_error(program + " pid=" + std::to_string(pid) + ": " + failed);
      std::cout << "   * " << Pad(program, 20) << " stopped pid=" << Pad(std::to_string(pid), 17)
                << " public-key=" << cert << std::endl;
    } else if (RunsProgram(pid, program)) {
      std::cout << "   ? " << Pad(program, 20) << " not stopped pid=" << pid << " (not the agent of " << cfg << " "
                << id << ")" << std::endl;
    } else {
      std::cout << "   * " << Pad(program, 20) << " already stopped " << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
  for (const pid_t pid : AgentProcesses(program, cfg, id)) {
    std::string failed;
    if (!StopAgentOf(pid, program, cfg, id, uid, failed)) continue;
    std::cout << "Found stray process with PID " << pid << ".";
    std::cout << (failed.empty() ? " stopped " : " error " + failed) << std::endl;
  }
  return true;
}

void Cmd_DomStop::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  stop domain [domain]

Description
-----------
  Stops the domain processes of this node. The colocated geo domain and its geo lookup server are stopped as
  well.

Example
-------
  stop domain
)") << std::flush;
}

bool Cmd_DomStatus::execute(const char* line) {
  const Resolved r = Resolve(*this, line, R"(\s*status\s*domain\s*(\S*))", "status", false);
  if (!r.ok) return false;
  const std::string probeCfg = state->probe_cfg;
  if (!probeCfg.empty())
    for (const Agent& a : Certificates(config::GetString(probeCfg, "//Node/ConfigRoot"), "probe", false))
      do_status(probeCfg, kProbeAgent, a.id, a.cert);
  const std::string geoCfg = FindGeoDomainConfig(state, r.name);
  if (!geoCfg.empty())
    for (const Agent& a : Certificates(config::GetString(geoCfg, "//Node/ConfigRoot"), "geo", false))
      do_status(geoCfg, kGeoAgent, a.id, a.cert);
  return true;
}

bool Cmd_DomStatus::do_status(const std::string& cfg, const std::string& program, const std::string& id,
                              const std::string& cert) {
  try {
    const std::string pidFile = AgentPidFile(cfg, id, program);
    if (Alive(cfg, pidFile, program)) {
      any_running = true;
      if (!quiet)
        std::cout << "   * " << Pad(program, 20) << " running  pid=" << Pad(PidText(cfg, pidFile), 10)
                  << " public-key=" << cert << std::endl;
    } else if (!quiet) {
      std::cout << "   * " << Pad(program, 20) << Pad(" stopped ", 30) << " public-key=" << cert << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
  return true;
}

}  // namespace veltor::cli::probe
