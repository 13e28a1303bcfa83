/*
 * Starts and stops the backup router and configuration agents of a domain on its backup hub node.
 * Both commands walk the same table of two agent kinds, list the matching certificates of the
 * configuration root and handle one agent per certificate, working from the domain file held in
 * the session's hub_cfg. The start first reads the domain certificate and refuses one without the
 * backup endpoints. A primary agent of the same id uses the same PID file, so a process is judged
 * by its program name and by whether its last argument is the backup word. The start then waits
 * for such a process to appear, while the stop also looks for backup processes that the PID file
 * has lost.
 */
#include "cli/hub/HubHADomain.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "cli/CertListing.h"
#include "cli/ConnectDomain.h"
#include "cli/DomainLaunch.h"
#include "cli/Interrupt.h"
#include "cli/ProcessControl.h"
#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubDomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

// In seconds. It is handed to the launch and used again for the polling after it: 5 * 1000 / 50
// gives 100 looks at the PID file, 50 ms apart.
constexpr int kStartWaits = 5;
// StartAgent passes this word as the last argument and IsBackup compares the last argument with
// it. It must stay last on the command line, or a running backup would be taken for a primary and
// left running by the stop.
const char* const kBackupWord = "backup-ha";

// The backup pair's certificates, routers first for the start and the stop alike; the id drops "ha", since
// the router admits a node only under its certificate's node-id.
const std::vector<AgentKind>& HaTable() {
  // The second pattern's group is the node id: harouter0.cert gives router0 and haconfig0.cert
  // gives config0. The third entry is the program run for that kind.
  static const std::vector<AgentKind> table = {
      {R"(^harouter\w+\.cert$)", R"(ha(router\w+)\.cert$)", "veltor_cp_router", "rt"},
      {R"(^haconfig\w+\.cert$)", R"(ha(config\w+)\.cert$)", "veltor_cp_config", "cf"},
  };
  return table;
}

// The live (not zombie) process of `program` the PID file of the domain file `cfg` names (read as the
// account's file, AccountPid), else 0.
pid_t LiveProcessOf(const std::string& cfg, const std::string& pidFile, const std::string& program) {
  const pid_t pid = AccountPid(pidFile, DomainFileAccount(cfg));
  // 0 and negative numbers address process groups in kill(), and 1 is init, so none of them can be
  // an agent.
  if (pid <= 1 || ProcessGone(pid)) return 0;
  const std::vector<std::string> args = proc::ProcessArguments(static_cast<pid_t>(pid));
  // A PID can be reused by another program after the agent has died, so the executable's name must
  // match as well. An empty argument list counts as not running.
  return !args.empty() && proc::Basename(args[0]) == program ? static_cast<pid_t>(pid) : 0;
}

// An empty argument list makes this false, so such a process is treated as a primary, and the stop
// leaves it alone.
bool IsBackup(pid_t pid) {
  const std::vector<std::string> args = proc::ProcessArguments(pid);
  return !args.empty() && args.back() == kBackupWord;
}

// The backup processes of `program` for this domain's file and node id that no PID file names any more.
std::vector<pid_t> BackupStrays(const std::string& program, const std::string& cfg, const std::string& id) {
  // The search goes by program, domain file and node id, which a primary agent shares with its
  // backup. Without the IsBackup filter a running primary would be returned here and stopped as a
  // stray.
  std::vector<pid_t> out;
  for (const pid_t pid : AgentProcesses(program, cfg, id))
    if (IsBackup(pid)) out.push_back(pid);
  return out;
}

// The domain named on the line, else the current one; empty after the usage line when there is neither.
std::string DomainName(CHandlerBase& command, const char* line, const char* argPattern, const char* usage) {
  // When the pattern does not match, name stays empty, which is handled like an empty capture:
  // both fall back to the connected domain.
  std::string name;
  RE2::PartialMatch(line, argPattern, &name);
  if (name.empty()) name = command.state->domain;
  if (name.empty()) std::cerr << usage << std::endl;
  return name;
}

}  // namespace

bool Cmd_DomHAStart::execute(const char* line) {
  // Without a blank after "domain" no name is taken: the current domain is meant.
  const std::string name = DomainName(*this, line, R"(\s*ha\s+start\s+domain\s+(\S*))",
                                      "Error : Usage  'ha start domain [domain]' or 'connect domain <domain_name>' "
                                      "and then 'ha start domain'");
  if (name.empty()) return false;
  // The name only selects <name>.cert. The directory it is looked for in, and the agents that are
  // started, come from the session's domain file.
  const std::string cfg = state->hub_cfg;
  const std::string root = config::GetString(cfg, "//Node/ConfigRoot");
  const std::string certFile = proc::MkPath({root, name + ".cert"});
  // The account's file: read once, through no link and without waiting, and only when it is the account's.
  std::string why;
  const CertFile cert(ReadAccountCert(certFile, DomainFileAccount(cfg), why), CertFile::From::kText);
  if (!why.empty() || !cert.Loaded()) {
    std::cerr << "Error : Invalid domain  certificate file " << certFile << std::endl;
    return false;
  }
  const struct {
    std::string frontendBackup, backendBackup;
  } endpoints{cert.MetaText("domain-frontend-backup-ha"), cert.MetaText("domain-backend-backup-ha")};
  // The install of a HA domain checks only that both entries are present. A certificate whose
  // backup sockets were left blank in create domain gets this far and is refused here.
  if (endpoints.frontendBackup.empty() || endpoints.backendBackup.empty()) {
    std::cout << kRed << "X  Error:   Invalid HA domain certificate" << std::endl
              << "            " << certFile << std::endl
              << "            Missing HA endpoints. This seems like a plain non-HA domain certificate " << std::endl
              << "            use 'list domains' to view the domain certificate on this node" << std::endl
              << kReset << std::flush;
    return false;
  }
  std::cout << "   + starting HA Domain on endpoints " << std::endl
            << "   + frontend : " << endpoints.frontendBackup << std::endl
            << "   + backend  : " << endpoints.backendBackup << std::endl;
  for (const AgentKind& kind : HaTable()) {
    for (const AgentCert& a : AgentCertificates(root, kind)) {
      // The position in the logs is marked before the launch, so that what is printed afterwards
      // belongs to this start and not to an earlier run. A failed start does not end the loop: the
      // next agent is still tried and the command returns true.
      const AgentLogMark logs = MarkLogs(cfg, kind, a.id);
      StartAgent(cfg, kind.program, a.id, a.cert);
      PrintErrorsSince(logs, DomainFileAccount(cfg));
    }
  }
  return true;
}

// Starts one backup agent and waits until the PID file names a live process that ends in the
// backup word. Returns true as well when an instance, primary or backup, already runs under that
// PID file, and false on a timeout, an interrupt or an exception.
bool Cmd_DomHAStart::StartAgent(const std::string& cfg, const std::string& program, const std::string& id,
                                const std::string& cert) {
  const std::string binDir = config::GetString(cfg, "//Node/BinDir");
  const std::string path = DomainProgramPath(state->prefix, binDir, program);
  std::cout << std::left << "   * " << Pad(program, 20) << std::flush;
  try {
    const std::string pidFile = AgentPidFile(cfg, id, program);
    // The PID file is the primary's too: whichever instance runs under it, none is started beside it.
    if (const pid_t running = LiveProcessOf(cfg, pidFile, program)) {
      std::cout << " already running with pid=" << running << (IsBackup(running) ? "" : " (primary)") << std::endl;
      return true;
    }
    // A missing program is not launched. The loop below then runs out, and its message names the
    // path.
    if (MiscUtils::ValidFile(path))
      StartDomainProgram(state->prefix, cfg, binDir, program, {"-demon", cfg, id, kBackupWord}, {},
                         std::chrono::seconds(kStartWaits), [] { return Interrupted(); });
    for (int ms = 0; ms < kStartWaits * 1000; ms += 50) {
      const pid_t pid = LiveProcessOf(cfg, pidFile, program);
      if (pid && IsBackup(pid)) {
        std::cout << " backup-ha started with new pid=" << Pad(std::to_string(pid), 8) << " public-key=" << cert
                  << std::endl;
        return true;
      }
      // An interrupt ends only the wait. Nothing in this loop stops a process that was already
      // launched.
      if (!PauseUnlessInterrupted(50)) {
        std::cout << std::endl;
        return false;
      }
    }
    std::cout << std::endl;
    std::cerr << "   Error: " << path << " " << kBackupWord << " did not start within " << kStartWaits
              << " seconds (pid file " << pidFile << ")" << std::endl;
    return false;
  } catch (const std::exception& e) {
    std::cout << std::endl;
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
}

void Cmd_DomHAStart::PrintHelp() {
  std::cout << FormatHelpText(R"(
Start the HA High Availability Backup domain 

Usage
-----
  ha start domain [domain] 

Description
-----------
  Run on the backup HA node to start the backup domain endpoint. All nodes reconnect to this endpoint
  when the primary router node fails.

Example
-------
  ha start domain                       start HA domain router named domain0 

See also
--------
  ha stop domain 
)") << std::flush;
}

bool Cmd_DomHAStop::execute(const char* line) {
  // The blank before the name is optional here, unlike in the start: "ha stop domaindomain0" also
  // yields domain0.
  const std::string name = DomainName(*this, line, R"(\s*ha\s+stop\s+domain\s*(\S*))",
                                      "Error : Usage  'ha stop domain <domain_name>' or 'connect domain "
                                      "<domain_name>' and then 'stop domain'");
  if (name.empty()) return false;
  // Without a session the command connects first, which is what fills hub_cfg. If it is still
  // empty after that, there is no domain file to find agents by and the command ends.
  if (state->hub_cfg.empty()) RunConnectDomain<Cmd_ConnDomain>(state, name);
  if (state->hub_cfg.empty()) return true;
  const std::string cfg = state->hub_cfg;
  for (const AgentKind& kind : HaTable())
    for (const AgentCert& a : AgentCertificates(config::GetString(cfg, "//Node/ConfigRoot"), kind))
      do_stop(cfg, kind.program, a.id);
  return true;
}

// Stops the process the PID file names, then any backups found by their command lines. Returns
// false only when the first part throws, and in that case the strays are not looked for.
bool Cmd_DomHAStop::do_stop(const std::string& cfg, const std::string& program, const std::string& id) {
  std::cout << std::left;
  // Declared outside the try block because the loop over the strays needs the account too.
  std::optional<uid_t> uid;
  try {
    uid = DomainFileAccount(cfg);
    const std::string pidFile = AgentPidFile(cfg, id, program);
    const pid_t pid = LiveProcessOf(cfg, pidFile, program);
    std::string failed;
    // StopAgentOf answers twice: its result tells whether the process was accepted as this
    // domain's agent, and failed tells why stopping it did not work. Only true with an empty
    // failed counts as stopped.
    if (pid && IsBackup(pid) && StopAgentOf(pid, program, cfg, id, uid, failed)) {
      if (!failed.empty()) throw std::runtime_error(program + " pid=" + std::to_string(pid) + ": " + failed);
      std::cout << "   * " << Pad(program, 20) << Pad(id, 10) << " stopped pid=" << pid << std::endl;
    } else if (pid && IsBackup(pid)) {
      // The PID file lies in a tree the domain's account writes: another domain's backup is left alone.
      std::cout << "   ? " << Pad(program, 20) << Pad(id, 10) << " not stopped pid=" << pid << " (not the "
                << program << " of " << cfg << ")" << std::endl;
    } else if (pid) {
      std::cout << "   ! " << Pad(program, 20) << Pad(id, 10) << " left running pid=" << pid
                << " (a primary, not " << kBackupWord << ")" << std::endl;
    } else {
      std::cout << "   * " << Pad(program, 20) << Pad(id, 10) << " already stopped " << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "   Error: " << e.what() << std::endl;
    return false;
  }
  // A process that StopAgentOf does not accept is passed over silently, and one it cannot stop is
  // reported. Neither changes the result.
  for (const pid_t pid : BackupStrays(program, cfg, id)) {
    std::string failed;
    if (!StopAgentOf(pid, program, cfg, id, uid, failed)) continue;
    std::cout << "Found stray process with PID " << pid << "." << std::flush;
    std::cout << (failed.empty() ? " stopped " : " error " + failed) << std::endl;
  }
  return true;
}

void Cmd_DomHAStop::PrintHelp() {
  std::cout << FormatHelpText(R"(
Stop the Veltor-Hub HA domain router 

Usage
-----
  ha stop domain [domain] 

Description
-----------
  Stop the HA domain router and config processes 

Example
-------
  ha stop domain                  Stops the HA domain router and attached config

See also
--------
  ha start domain 
)") << std::flush;
}

}  // namespace veltor::cli::hub
