/*
 * Supplies the probe node's part of a change of account, while RunChangeUser runs the sequence:
 * execute fills a ChangeUserSteps with callbacks and passes it on. Discovery fills a layout of
 * probes and their contexts, and a layout of that type tells StopContextProcesses where to look
 * for what still runs. DomainSteps, Node and Context describe what changes hands, and the Transfer
 * methods act on those descriptions. The class keeps no data of its own: paths are worked out anew
 * from the session's prefix and the domain name, so the prefix must stay the same throughout a
 * run.
 */
#include "cli/probe/ChuserDomain.h"

#include <iostream>

#include "cli/ConnectDomain.h"
#include "cli/DomainLaunch.h"
#include "cli/DomainTree.h"
#include "cli/ProcessControl.h"
#include "cli/probe/ConnDomain.h"
#include "cli/probe/DomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::probe {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

std::string Cmd_ChuserDomain::DomainFile(const std::string& domain) const {
  return proc::MkPath({state->prefix, "/etc/veltor-probe/", domain, "domain.xml"});
}

DomainTrees Cmd_ChuserDomain::Trees(const std::string& domain) const {
  return DomainTreesOf(state->prefix, "veltor-probe", domain);
}

// Only builds the list; RunSteps carries it out later. The probe node's steps come first and the
// geo node's after them, each checked against the trees of its own kind of node.
HandOverSteps Cmd_ChuserDomain::DomainSteps(const std::string& domain) const {
  const std::string cfg = DomainFile(domain);
  const DomainTrees trees = Trees(domain);
  const std::vector<std::string> all = trees.All();
  HandOverSteps steps;
  AddDomainSteps(steps, trees, cfg);
  // Every probe agent writes its PID file and logs in directories of its own as the new account, also the
  // agent of a probe without contexts, which the layout leaves out.
  for (const std::string& id : ProbeAgentIds(AdmittedSetting(cfg, "//Node/ConfigRoot", all)))
    AddAgentSteps(steps, cfg, id, all);
  // Of the sockets in the run directory the hub agents share, only the probe agent's own.
  for (const char* socket : {"//Domain/LocalReq", "//Domain/LocalRep"}) AddSocketSteps(steps, cfg, socket, {""}, all);
  // The colocated geo node belongs to the domain as well: its tree, its agents' directories and sockets (its
  // lookup server's files lie in those), admitted in the geo tree's own trees.
  const std::string geoCfg = FindGeoDomainConfig(state, domain);
  // Without a geo node for this domain the name is empty, and the list ends with the probe node's
  // steps.
  if (!geoCfg.empty()) {
    const std::vector<std::string> geo = DomainTreesOf(state->prefix, "veltor-geo", domain).All();
    AddDomainSteps(steps, DomainTreesOf(state->prefix, "veltor-geo", domain), geoCfg);
    for (const std::string& id : GeoAgentIds(AdmittedSetting(geoCfg, "//Node/ConfigRoot", geo)))
      AddAgentSteps(steps, geoCfg, id, geo);
    for (const char* socket : {"//Domain/LocalReq", "//Domain/LocalRep"})
      AddSocketSteps(steps, geoCfg, socket, {""}, geo);
  }
  return steps;
}

// For prefix /usr/local, domain0 and probe0 the directory is
// /usr/local/etc/veltor-probe/domain0/probe0.
NodeHandOver Cmd_ChuserDomain::Node(const std::string& domain, const std::string& probe) const {
  return {DomainFile(domain), proc::MkPath({state->prefix, "/etc/veltor-probe/", domain, probe}), "PROBE", "probe",
          Trees(domain)};
}

ContextHandOver Cmd_ChuserDomain::Context(const std::string& domain) const {
  // Each setting is paired with the tree it belongs in. The two marked true are the plug-in
  // directories, which the help text says are left as they are when they lie outside the domain's
  // trees; the database and log directories have no such exception.
  return {domain,
          DomainFile(domain),
          "veltorProbeConfig.xml",
          "   * Transferring context ",
          {{"//App/DBRoot", ContextTree::kData, false},
           {"//Logging/Logdir", ContextTree::kLog, false},
           {"//App/PluginsConfDirectory", ContextTree::kConfig, true},
           {"//App/PluginsDataDirectory", ContextTree::kData, true}},
          state->prefix,
          "veltor-probe",
          Trees(domain)};
}

bool Cmd_ChuserDomain::execute(const char* line) {
  // The callbacks capture this and steps is a local, so they are meant for use within this call
  // only.
  ChangeUserSteps steps;
  steps.tree = "etc/veltor-probe";
  steps.nodeWord = "probe";
  steps.redAccountError = true;
  steps.connect = [this](const std::string& domain) {
    // The domain name alone is not enough: connecting can succeed through the hub's file when no
    // probe file is found, and probe_cfg is then not set.
    if (state->domain == domain && !state->probe_cfg.empty()) return;
    RunConnectDomain<Cmd_ConnDomain>(state, domain, true);
  };
  // The status command comes with a pointer to its any_running member, so that the shared code can
  // read the outcome from the command object.
  SetDomainCommands<Cmd_DomStatus, Cmd_DomStart, Cmd_DomStop>(steps, state, &Cmd_DomStatus::any_running);
  steps.discover = [this](const std::string& domain, DomainLayout& layout) { DiscoverProbeDomainLayout(domain, layout); };
  steps.domainSteps = [this](const std::string& domain) { return DomainSteps(domain); };
  steps.nodeHandOver = [this](const std::string& domain, const std::string& node) { return Node(domain, node); };
  steps.contextHandOver = [this](const std::string& domain) { return Context(domain); };
  steps.stopLocal = [this](const std::string& domain, const DomainLayout& layout) {
    return StopContextProcesses(domain, layout);
  };
  SetTransfers(steps, this, &Cmd_ChuserDomain::TransferProbeOwner);
  return RunChangeUser(*this, line, steps);
}

bool Cmd_ChuserDomain::DiscoverProbeDomainLayout(const std::string& domain, DomainLayout& layout) {
  // The two groups give the probe and what follows "context": a path ending in
  // /probe0/context0/veltorProbeConfig.xml yields probe0 and 0. At least one character must follow
  // each word, and names with blanks do not match.
  return DiscoverDomainLayout(proc::MkPath({state->prefix, "/etc/veltor-probe/", domain}), "veltorProbeConfig.xml",
                              "/(probe\\S+)/context(\\S+)/veltorProbeConfig.xml", layout);
}

// Works in two passes: first it collects the processes of the whole layout, then it stops them
// program by program. With two contexts on probe0, both veltor engines are dealt with before the
// first snort. An empty layout stops nothing and gives true.
bool Cmd_ChuserDomain::StopContextProcesses(const std::string& domain, const DomainLayout& layout) {
  const std::string configRoot = config::GetString(DomainFile(domain), "//Node/ConfigRoot");
  std::vector<std::pair<std::string, ContextProcess>> found;  // where, what
  for (const auto& [probe, contexts] : layout) {
    for (const std::string& context : contexts) {
      // The layout holds only the part after "context", so the directory name is put together
      // again here, both for the path and for the "of" part of the messages.
      const std::string dir = LayoutContextDir(context);
      const std::string file = proc::MkPath({configRoot, probe, dir, "veltorProbeConfig.xml"});
      // The layout was searched below the prefix but this path starts at the domain file's
      // ConfigRoot, so a context may have no file here; it is then passed over.
      if (!MiscUtils::ValidFile(file)) continue;
      try {
        for (const ContextProcess& p : ProbeContextProcesses(file)) found.emplace_back(dir + "@" + probe, p);
      } catch (const std::exception& e) {
        std::cerr << kRed << "   x Error: " << e.what() << kReset << std::endl;
      }
    }
  }
  // The engines found by their command lines, whatever their PID files hold (an engine run by hand on another
  // spelling of its file, which the agent's stop does not know, would go on under the old owner), the tools by
  // their PID files; each only when it runs the context's program on the context as the domain's account.
  std::optional<uid_t> uid;
  // The account is settled before the first signal is sent. If that fails, the method gives false
  // with every process still untouched.
  try {
    uid = DomainSignalUid(state->prefix, "veltor-probe", domain);
  } catch (const std::exception& e) {
    std::cerr << kRed << "   x Error: " << e.what() << kReset << std::endl;
    return false;
  }
  for (const char* program : {"veltor", "veltor_bulkping", "snort"}) {
    std::cout << "   * Ensuring all local " << program << " contexts have stopped " << std::endl;
    for (const auto& [where, p] : found) {
      if (p.program != program) continue;
      // One entry can stand for several running processes, so each PID is stopped and reported by
      // itself.
      for (const pid_t pid : ContextProcessIds(p, uid)) {
        std::string failed;
        // False means there is nothing to report for this PID, and the loop goes on. True with a
        // text in failed means it would not stop.
        if (!StopContextProcessAt(p, pid, uid, failed)) continue;
        if (!failed.empty()) {
          std::cout << kRed << "  X error stopping " << program << " instance e=" << failed << kReset << std::endl;
          // The first failure ends the whole method, so the remaining programs are not tried and
          // the caller learns that something still runs.
          return false;
        }
        std::cout << "   * stopped " << program << " pid=" << pid << " of " << where << std::endl;
      }
    }
    std::cout << "   * Stopped " << program << " contexts.  OK" << std::endl;
  }
  return true;
}

bool Cmd_ChuserDomain::TransferDomainOwner(const std::string& domain, const std::string& account) {
  const std::string cfg = DomainFile(domain);
  const std::string old = config::GetString(cfg, "//Node/User");
  std::cout << kGreen << "   + Transferring domain owner from " << old << " to " << account << kReset << std::endl;
  // The full list is made before any step runs, so an exception raised while a path is being
  // checked leaves owners and domain files as they were.
  const HandOverSteps steps = DomainSteps(domain);
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    RunSteps(perms, steps);
    std::cout << "   * Change domain.xml Node>User to " << account << std::endl;
    // Written after the steps: if one of them throws, the domain file goes on naming the old
    // account.
    WriteAccount(cfg, "//Node/User", account);
    // The geo node has a domain file with its own Node>User, and DomainSteps handed its tree over
    // too, so both files must name the same account.
    if (const std::string geoCfg = FindGeoDomainConfig(state, domain); !geoCfg.empty()) {
      std::cout << "   * Change the geo node's domain.xml Node>User to " << account << std::endl;
      WriteAccount(geoCfg, "//Node/User", account);
    }
  }
  std::cout << "   * Success: All domain resources transferred to new owner " << account << std::endl;
  return true;
}

bool Cmd_ChuserDomain::TransferProbeOwner(const std::string& domain, const std::string& probe,
                                          const std::string& previous, const std::string& account) {
  // The previous account is passed on as well, which the context transfer below does without.
  return TransferNodeDirs(Node(domain, probe), probe, previous, account);
}

bool Cmd_ChuserDomain::TransferContextOwner(const std::string& domain, const std::string& probe,
                                            const std::string& context, const std::string& account) {
  return TransferContextTrees(Context(domain), probe, context, account);
}

void Cmd_ChuserDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  changeuser  domain <domain-name> <user-name>

Description
-----------
  Changes the Unix user.group of all processes and databases of this domain node. It is needed only to run
  the node under an account other than the default 'veltor.veltor' user. The command:
    1. stops all running *contexts*
       on all probes of the node,
    2. stops the domain process,
    3. changes the ownership of all files, directories and configuration,
    4. restarts the domain process under the new user.
  Only this domain's own directories are handed over: a path that the domain file or a context file names
  elsewhere, or through a symbolic link, is refused by name before anything changes (a plug-in directory
  outside them is left as it is). Restart the wanted contexts by hand afterwards with *start context*.

Example
-------
  changeuser domain  domain0  darv.darv            Change user of *domain0* to *darv.darv*

See also
--------
)") << std::flush;
}

}  // namespace veltor::cli::probe
