/*
 * Hands a domain, its nodes and its contexts over to another account, and finds and stops the
 * context processes that have to end first. Settings in the domain and context files are turned
 * into HandOverSteps, each path admitted inside given roots, and RunSteps later changes the owners
 * through directories it opens anew. RunChangeUser drives the whole: it builds the plans once only
 * to see whether a path is refused, asks for confirmation, stops contexts and domain, transfers
 * domain, nodes and contexts in that order, and starts the domain again. What differs between
 * kinds of domain comes in through the callbacks of ChangeUserSteps.
 */
#include "cli/DomainOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <re2/re2.h>

#include "cli/AgentControl.h"
#include "cli/ContextCommands.h"
#include "cli/DomainLaunch.h"
#include "cli/NodeInstall.h"
#include "cli/ProcessControl.h"
#include "cli/RelocatedContexts.h"
#include "cli/ShellFramework.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/Platform.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

const std::string kRule = std::string(61, '-') + " ";

// Turns a refusal into false for callers that want to ask without failing; an exception of another
// type still passes through.
bool Admitted(const std::string& value, const std::string& file, const char* key, const std::vector<std::string>& roots) {
  try {
    AdmitPath(value, file, key, roots);
    return true;
  } catch (const PathRefused&) {
    return false;
  }
}

// Compares device and inode after following links, so two different paths to one file are equal.
// If either path cannot be read, the answer is false.
bool SameEntry(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

bool DiscoverDomainLayout(const std::string& dir, const char* namePattern, const char* pathPattern,
                          DomainLayout& layout) {
  const RE2 contextPath(pathPattern);
  return proc::L_files_in_directory(dir, namePattern, 5, [&](const std::string& path) {
    std::string node, context;
    // `pathPattern` needs two capture groups, the node first and the context second; with fewer,
    // PartialMatch fails and nothing is recorded. Contexts are kept as captured, and
    // LayoutContextDir or LayoutContextName turns them into a directory or a display name.
    // `layout` is added to, not cleared.
    if (RE2::PartialMatch(path, contextPath, &node, &context)) layout[node].push_back(context);
    return true;
  });
}

std::string LayoutContextDir(const std::string& name) {
  // The captured part is what follows "context" in the directory name: "0" gives "context0" and
  // "_web" gives "context_web". The two spelled-out names of the default context are mapped to the
  // same "context0".
  return name == "default" || name == "context0" ? "context0" : "context" + name;
}

std::string LayoutContextName(const std::string& name) {
  if (name == "0" || name == "default" || name == "context0") return "default";
  // "_web" is shown as "web"; a lone "_" stays as it is, since cutting it would leave an empty
  // name.
  return name.size() > 1 && name[0] == '_' ? name.substr(1) : name;
}

bool ConfirmLayout(const DomainLayout& layout, const std::string& nodeWord, const std::string& account) {
  std::cout << std::endl
            << kRed << kRule << std::endl
            << "THE FOLLOWING LAYOUT WILL BE CHANGED TO THE NEW USER " << account << std::endl
            << kReset << kRule << std::endl;
  for (const auto& [node, contexts] : layout) {
    std::cout << "+  " << nodeWord << " : " << node << std::endl;
    for (const std::string& context : contexts)
      std::cout << "   +--- context : " << LayoutContextName(context) << std::endl;
  }
  std::cout << kRule << std::endl
            << kRed << "Do you want to transfer the above layout to the new user [" << account << "] ? " << std::endl
            << "Enter YES to continue : " << kReset << std::flush;
  std::string word;
  // Reads one word, so "YES please" counts as YES and "yes" does not. At end of input the word
  // stays empty and the answer is no.
  std::cin >> word;
  // The rest of the answer's line is not left for the next command.
  if (std::cin) std::cin.ignore(1 << 20, '\n');
  // An end of input or failed read would otherwise leave std::cin unusable for whatever reads it
  // next.
  std::cin.clear();
  return word == "YES";
}

void AddStep(HandOverSteps& steps, const std::string& value, HandOverStep::Kind kind,
             const std::vector<std::string>& roots, const std::string& file, const std::string& key) {
  // A setting that is absent or empty plans nothing. Otherwise AdmitPath throws for a path outside
  // `roots`, so the caller's whole plan ends there. The roots are kept in the step because
  // RunSteps needs them again when it opens the path.
  if (value.empty()) return;
  steps.push_back({AdmitPath(value, file, key, roots), kind, roots});
}

void AddDomainSteps(HandOverSteps& steps, const DomainTrees& trees, const std::string& domainFile) {
  const std::vector<std::string> all = trees.All();
  // The directories shared by all domains (P/etc/veltor-probe and the like) stay root's.
  AddStep(steps, trees.config, HandOverStep::kShallow, all, domainFile, "the domain's tree");
  const std::string domainRoot = config::GetString(domainFile, "//Node/DomainRoot");
  AddStep(steps, domainRoot, HandOverStep::kShallow, all, domainFile, "//Node/DomainRoot");
  AddStep(steps, domainRoot + "/run", HandOverStep::kShallow, all, domainFile, "//Node/DomainRoot");
  // kItself changes the owner of this directory alone and leaves its entries as they are; the
  // setting may be missing, in which case no step is added.
  AddStep(steps, OptionalSetting(domainFile, "//Node/DomainRun"), HandOverStep::kItself, all, domainFile,
          "//Node/DomainRun");
  AddStep(steps, config::GetString(domainFile, "//Logging/Logdir"), HandOverStep::kShallow, all, domainFile,
          "//Logging/Logdir");
}

void AddAgentSteps(HandOverSteps& steps, const std::string& domainFile, const std::string& id,
                   const std::vector<std::string>& roots) {
  // With a DomainRoot of /srv/d and the id n1 the steps are /srv/d/n1 and /srv/d/n1/run, then the
  // directory n1 below Logdir.
  const std::string root = proc::MkPath({config::GetString(domainFile, "//Node/DomainRoot"), id});
  AddStep(steps, root, HandOverStep::kShallow, roots, domainFile, "//Node/DomainRoot");
  AddStep(steps, root + "/run", HandOverStep::kShallow, roots, domainFile, "//Node/DomainRoot");
  AddStep(steps, proc::MkPath({config::GetString(domainFile, "//Logging/Logdir"), id}), HandOverStep::kShallow, roots,
          domainFile, "//Logging/Logdir");
}

void AddSocketSteps(HandOverSteps& steps, const std::string& domainFile, const char* key,
                    const std::vector<std::string>& suffixes, const std::vector<std::string>& roots) {
  const std::string endpoint = OptionalSetting(domainFile, key);
  // Only an ipc endpoint has a socket in the file system; a tcp endpoint or a missing setting adds
  // nothing.
  if (endpoint.rfind("ipc://", 0) != 0) return;
  for (const std::string& suffix : suffixes)
    AddStep(steps, endpoint.substr(6) + suffix, HandOverStep::kSocket, roots, domainFile, key);
}

void RunSteps(CResourcePerms& perms, const HandOverSteps& steps) {
  for (const HandOverStep& step : steps) {
    const bool socket = step.kind == HandOverStep::kSocket;
    // The path was admitted when the plan was made, but the tree may have changed since, so it is
    // opened within the step's roots and the change made through the descriptor. For a socket the
    // directory around it is opened, and the socket is then named relative to that.
    const veltor::platform::UniqueFd dir(OpenDirInside(step.roots, socket ? proc::Dirname(step.path) : step.path));
    if (!dir.valid()) {
      // A directory that does not exist has nothing to hand over and is passed in silence. Other
      // errors are printed, and the remaining steps still run.
      if (errno != ENOENT)
        std::cerr << kRed << "   x Not handed over: " << step.path << ": " << std::strerror(errno) << kReset << std::endl;
      continue;
    }
    switch (step.kind) {
      case HandOverStep::kItself:
        if (fchown(dir.get(), perms.uid(), perms.gid()) != 0)
          std::cerr << kRed << "   x Not handed over: " << step.path << ": " << std::strerror(errno) << kReset
                    << std::endl;
        break;
      case HandOverStep::kShallow:
      case HandOverStep::kTree:
        perms.TransferDirOwnerAt(dir.get(), step.path, step.kind == HandOverStep::kTree);
        break;
      case HandOverStep::kSocket:
        perms.TransferSocketOwnerAt(dir.get(), proc::Basename(step.path), step.path);
        break;
    }
  }
}

std::vector<ContextProcess> ProbeContextProcesses(const std::string& contextFile) {
  const std::string pidFile = config::GetString(contextFile, "//App/PidFile", "");
  // The pid file's directory is where the other two programs' pid files are looked for, so without
  // this setting no process can be named.
  if (pidFile.empty()) return {};
  const std::string pidDir = proc::Dirname(pidFile);
  // The third value is the mark, the path that must appear among the process's arguments: the
  // context file for the first two, the pid directory for snort. The last one, true for veltor
  // alone, lets ContextProcessIds search by command line instead of by pid file.
  return {{"veltor", pidFile, contextFile, true},
          {"veltor_bulkping", pidDir + "/veltor_bulkping.pid", contextFile},
          {"snort", pidDir + "/snort.pid", pidDir}};
}

namespace {

// An argument that names the mark, by any absolute path to it.
bool NamesMark(const std::string& arg, const ContextProcess& p) {
  // A relative argument is not considered: it would be resolved against this process's working
  // directory, not that of the process being looked at.
  return !arg.empty() && arg[0] == '/' && SameEntry(arg, p.mark);
}

bool RunsContextProgram(pid_t pid, const ContextProcess& p) {
  // A pid file can outlive its process and the number can be given to another one, so the program
  // and an argument naming the mark must both fit before the pid counts as the context's.
  return !ProcessGone(pid) &&
         proc::RunsProgramWith(pid, p.program, [&](const std::string& arg) { return NamesMark(arg, p); });
}

}  // namespace

pid_t ContextProcessPid(const ContextProcess& p) {
  const pid_t pid = proc::PidFromFile(p.pidFile);
  // Returns 0 when there is no such process. Values up to 1 are dropped first, since 1 is init and
  // 0 or a negative number means a group of processes to kill().
  return pid > 1 && RunsContextProgram(pid, p) ? pid : 0;
}

bool StopContextProcess(const ContextProcess& p, const std::optional<uid_t>& uid, pid_t& pid, std::string& failed) {
  // `pid` is set before the attempt, so the caller has the number to report even when the result
  // is false.
  pid = AccountPid(p.pidFile, uid);
  return StopContextProcessAt(p, pid, uid, failed);
}

std::vector<pid_t> ContextProcessIds(const ContextProcess& p, const std::optional<uid_t>& uid) {
  // The search by command line needs no pid file and can return several processes; `uid` is used
  // only in the pid file branch, which returns one at most.
  if (p.byCommandLine)
    return proc::ProcessesRunningOn(p.program, [&](const std::string& arg) { return NamesMark(arg, p); });
  const pid_t pid = AccountPid(p.pidFile, uid);
  return pid > 1 ? std::vector<pid_t>{pid} : std::vector<pid_t>{};
}

bool StopContextProcessAt(const ContextProcess& p, pid_t pid, const std::optional<uid_t>& uid, std::string& failed) {
  // The checks run as part of obtaining the handle, and the termination goes through that handle
  // and not the number, so a pid reused in between is not hit. Without a `uid` the owner of the
  // process is not checked.
  const veltor::platform::UniqueFd handle(proc::AdmitProcess(
      pid, [&](pid_t q) { return RunsContextProgram(q, p) && (!uid || proc::ProcessRunsAs(q, *uid)); }));
  if (!handle.valid()) return false;
  // True says only that a matching process was found and its termination tried; `failed` then
  // holds what the attempt reported. False means that no process was admitted, and `failed` is
  // left untouched.
  failed = proc::TerminateProcessByHandle(handle.get());
  return true;
}

bool DomainCertificateFound(const std::string& prefix, const char* tree, const std::string& domain) {
  // The certificate of a domain d1 may lie in its own directory, as d1/d1.cert below the tree, or
  // directly in the tree as d1.cert; either one is enough.
  return MiscUtils::ValidFile(proc::MkPath({prefix, tree, domain, domain + ".cert"})) ||
         MiscUtils::ValidFile(proc::MkPath({prefix, tree, domain + ".cert"}));
}

void WriteAccount(const std::string& file, const char* xpath, const std::string& account) {
  struct stat st {};
  // lstat sees a link as a link, so a link in the file's place is refused even when it leads to a
  // regular file.
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("not a regular file, the account is not written: " + file);
  if (!CResourcePerms::Root()) {
    config::SetString(file, xpath, account.c_str());
    return;
  }
  // The file lies in the trees just handed to the account: written as that account, so that a link or a
  // rename there reaches nothing the account could not write itself.
  const CResourcePerms to(account);
  std::string error;
  // An exception from SetString stays in the child; its text comes back in `error` and is thrown
  // again here, so callers see a failure the same way with and without root.
  if (!RunAsAccount(veltor::platform::AccountIdentity(static_cast<uid_t>(to.uid()), static_cast<gid_t>(to.gid())),
                    [&] { config::SetString(file, xpath, account.c_str()); }, error))
    throw std::runtime_error("the account is not written to " + file + ": " + error);
}

std::string OptionalSetting(const std::string& file, const char* xpath) { return config::GetString(file, xpath, ""); }

HandOverSteps NodeSteps(const NodeHandOver& node, const std::string& id) {
  // Building the steps changes nothing but throws for a path outside the domain's trees.
  // RunChangeUser relies on that for its check, and TransferNodeDirs builds the same steps again
  // to run them.
  const std::vector<std::string> roots = node.trees.All();
  HandOverSteps steps;
  AddStep(steps, node.nodeConfigDir, HandOverStep::kShallow, roots, node.domainFile, "the node's directory");
  AddAgentSteps(steps, node.domainFile, id, roots);
  return steps;
}

bool TransferNodeDirs(const NodeHandOver& node, const std::string& id, const std::string& previous,
                      const std::string& account) {
  const std::string nodeDir = proc::MkPath({config::GetString(node.domainFile, "//Node/DomainRoot"), id});
  if (!MiscUtils::ValidDir(nodeDir)) {
    std::cerr << "Error: Invalid " << node.kindLower << "  cant find " << node.kindLower << " '" << id
              << "' config in " << nodeDir << std::endl;
    return false;
  }
  // Built before the first change, so a refused path ends this node's hand-over with none of its
  // directories touched.
  const HandOverSteps steps = NodeSteps(node, id);
  std::cout << kGreen << "   * Transferring " << node.kindUpper << " " << id << "  owner from " << previous << " to "
            << account << kReset << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    RunSteps(perms, steps);
  }
  std::cout << "   * Success: All " << node.kindLower << " resources transferred to new owner " << account << std::endl;
  return true;
}

// Works out what handing over one context involves without changing any of it. False means the
// context file is not there; a path that must be handed over but lies outside its roots throws
// instead. Optional trees that exist elsewhere end up in `plan.skipped`, for the caller to report.
bool PlanContext(const ContextHandOver& what, const std::string& node, const std::string& context, ContextPlan& plan) {
  const std::vector<std::string> all = what.trees.All();
  const std::string configRoot = AdmittedSetting(what.domainFile, "//Node/ConfigRoot", all);
  const std::string C = LayoutContextDir(context);
  const std::string dir = proc::MkPath({configRoot, node, C});
  // The caller may reuse one plan for several contexts, as RunChangeUser does; without the reset
  // the steps of the previous one would stay in it.
  plan = ContextPlan{};
  plan.file = proc::MkPath({dir, what.fileName});
  if (!MiscUtils::ValidFile(plan.file)) return false;
  // Its account is rewritten as root: the file itself is admitted like a tree.
  AdmitPath(plan.file, what.domainFile, "//Node/ConfigRoot", all);
  AddStep(plan.steps, dir, HandOverStep::kShallow, all, what.domainFile, "//Node/ConfigRoot");
  // A context relocate moved out of the domain's trees lies where its root-owned record says.
  std::vector<RelocatedPlace> places;
  // The names become part of the record's path, so the record is looked up only for a well-formed
  // node id and context directory. Otherwise `places` stays empty and only the domain's own trees
  // are accepted below.
  if (IsNodeId(node) && IsContextDir(C)) places = RelocatedPlacesOf(what.prefix, what.tree, what.domain, node, C);
  // Data and log roots are kept apart: a recorded data place does not make a path acceptable for a
  // log setting, nor the other way round.
  std::vector<std::string> dataRoots = {what.trees.data}, logRoots = {what.trees.log};
  for (const RelocatedPlace& place : places) {
    dataRoots.push_back(place.data);
    logRoots.push_back(place.log);
  }
  const std::vector<std::string> installed = {proc::MkPath({what.prefix, "lib", what.tree})};
  for (const ContextTree& t : what.treeSettings) {
    // The setting's kind picks its roots; one that is neither data nor log must lie in the
    // domain's configuration tree.
    const std::vector<std::string>& roots = t.kind == ContextTree::kData  ? dataRoots
                                            : t.kind == ContextTree::kLog ? logRoots
                                                                          : std::vector<std::string>{what.trees.config};
    const std::string value = t.optional ? OptionalSetting(plan.file, t.xpath) : config::GetString(plan.file, t.xpath);
    // The installation's own plug-in directories, which a new context names, are all domains' and root's.
    if (t.optional && Admitted(value, plan.file, t.xpath, installed)) continue;
    try {
      AddStep(plan.steps, value, HandOverStep::kTree, roots, plan.file, t.xpath);
    } catch (const PathRefused& e) {
      // A required tree that is refused fails the whole plan, which in RunChangeUser's check stops
      // the command before anything is changed.
      if (!t.optional) throw;
      // An optional tree that is not there has nothing to hand over; one elsewhere is named and left.
      struct stat st;
      std::string why = e.what();
      // The 8 characters are the prefix "Error : ", dropped because the text is later printed
      // after "Not handed over: ".
      if (why.rfind("Error : ", 0) == 0) why.erase(0, 8);
      if (lstat(value.c_str(), &st) == 0) plan.skipped.push_back(why);
    }
  }
  // Every recorded place is the context's, also one the context file no longer names (a move cut short).
  if (!places.empty()) {
    const std::string record = RelocatedRecordPath(what.prefix, what.tree, what.domain, node, C);
    for (const RelocatedPlace& place : places)
      for (const std::string& tree : {place.data, place.log}) {
        struct stat st;
        // The place serves as its own root, since it may lie outside all the domain's trees. One
        // that no longer exists is left out. A tree also named by the context file is planned
        // twice, which only sets the same owner again.
        if (lstat(tree.c_str(), &st) == 0) AddStep(plan.steps, tree, HandOverStep::kTree, {tree}, record, "place");
      }
  }
  return true;
}

bool TransferContextTrees(const ContextHandOver& what, const std::string& node, const std::string& context,
                          const std::string& account) {
  ContextPlan plan;
  // Planned afresh rather than taken from RunChangeUser's check, so that the steps fit the files
  // as they are now that the domain and nodes have been handed over.
  if (!PlanContext(what, node, context, plan)) {
    std::cerr << "Error: Invalid context  cant find " << what.fileName << " for " << LayoutContextDir(context)
              << std::endl;
    return false;
  }
  // Must be read before WriteAccount replaces it.
  const std::string old = config::GetString(plan.file, "//App/User");
  std::cout << kGreen << what.lead << what.domain << " context " << LayoutContextDir(context) << "@" << node
            << " owner from " << old << " to " << account << kReset << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    RunSteps(perms, plan.steps);
    for (const std::string& why : plan.skipped)
      std::cerr << kRed << "   x Not handed over: " << why << kReset << std::endl;
    // Comes after RunSteps because as root the write is done under the new account, which may have
    // no access to the file until its directory has been handed over.
    WriteAccount(plan.file, "//App/User", account);
  }
  std::cout << "   * Success: All context resources transferred to new owner " << account << std::endl;
  return true;
}

bool RunChangeUser(CHandlerBase& command, const char* line, const ChangeUserSteps& steps) {
  std::string word, D, account;
  // The whole line must match: "changeuser domain d1 joe.staff" gives the domain d1 and the
  // account joe.staff, while a missing or extra word prints the usage.
  if (!RE2::FullMatch(line, R"(\s*changeuser\s+(domain)\s+(\S+)\s+(\S+)\s*)", &word, &D, &account)) {
    std::cerr << "Usage : changeuser domain <domain-name> username " << std::endl;
    return false;
  }
  if (!CResourcePerms::Root()) {
    std::cerr << "Error : changeuser command needs to be run as root " << std::endl;
    return false;
  }
  // The name becomes a path element of trees changed as root.
  if (!IsDomainId(D) || !DomainCertificateFound(command.state->prefix, steps.tree, D)) {
    std::cerr << "Error: Invalid domain (cant find domain certificate file) " << D << std::endl;
    return false;
  }
  try {
    // Constructed only for its check: it throws for an account it does not accept, before anything
    // is stopped or started.
    CResourcePerms check(account);
  } catch (const std::exception& e) {
    if (steps.redAccountError)
      std::cerr << kRed << "Error: in supplied user name " << account << " err=" << e.what() << std::endl
                << "       new user name must be in user.group format. Try " << account << "." << account << std::endl
                << kReset;
    else
      std::cerr << "Error: in supplied user name " << account << " err=" << e.what() << std::endl
                << "Error: new user name must be in user.group format. Try " << account << "." << account << std::endl;
    return false;
  }

  // The files name what is handed over, and the domain's account writes them: every path is admitted inside
  // the domain's own trees before anything changes, the domain's start included.
  DomainLayout layout;
  steps.discover(D, layout);
  try {
    // The steps returned here and in the loop are thrown away; the calls are made for the
    // exception a refused path raises. A context whose file is missing makes PlanContext return
    // false, which does not refuse the command.
    steps.domainSteps(D);
    const ContextHandOver context = steps.contextHandOver(D);
    for (const auto& [node, contexts] : layout) {
      NodeSteps(steps.nodeHandOver(D, node), node);
      ContextPlan plan;
      for (const std::string& name : contexts) PlanContext(context, node, name, plan);
    }
  } catch (const std::exception& e) {
    std::cerr << kRed << e.what() << kReset << std::endl
              << "Error : changeuser refused, nothing was changed" << std::endl;
    return false;
  }

  // The contexts are stopped through the domain's agents, so they must run.
  steps.connect(D);
  if (steps.agentsRunning(D)) {
    std::cout << "   ✓ " << D << " up and running" << std::endl;
  } else {
    std::cout << "   * " << D << " not running, starting domain" << std::endl;
    steps.startDomain("start domain " + D);
  }

  // The domain has been started by now if it was down, so a "no" leaves it running, with contexts
  // and owners as they were.
  if (!ConfirmLayout(layout, steps.nodeWord, account)) {
    std::cout << "Cancelled due to user request" << std::endl;
    return false;
  }

  for (const auto& entry : layout) {
    const std::string& node = entry.first;
    std::cout << kGreen << "   * Stopping all context processes at : " << node << kReset << std::endl;
    Cmd_CtxStop stop(command.state);
    const bool stopped = RunCommand(stop, ("stop context all@" + node).c_str());
    // Cleared before the result is looked at, so that the node addressed here does not remain the
    // target of later commands, after a failure either.
    command.state->node_target.clear();
    if (!stopped) {
      std::cerr << kRed << "   * ERROR : unable to stop running context " << std::endl << kReset;
      // No owner has changed yet, but contexts on nodes earlier in the layout have already been
      // stopped and are not started again here.
      return false;
    }
  }
  // The last point at which the command gives up; from here on errors are printed and the sequence
  // runs through to the domain's start.
  if (!steps.stopLocal(D, layout)) return false;

  std::cout << kGreen << "   * Stopping domain : " << D << kReset << std::endl;
  steps.stopDomain("stop domain " + D);
  // A file that cannot be read or written ends that part of the hand-over only; the domain still starts.
  auto guarded = [](const std::function<void()>& part) {
    try {
      part();
    } catch (const std::exception& e) {
      std::cerr << kRed << "   x Error: " << e.what() << kReset << std::endl;
    }
  };
  // The nodes' lines name the account the domain had: its hand-over rewrites the domain file they read it from.
  std::string previous;
  // Any node will do, as only its domain file is needed, but with an empty layout begin() could
  // not be dereferenced. If the read fails, `previous` stays empty and the transfer goes on.
  if (!layout.empty())
    guarded([&] { previous = OptionalSetting(steps.nodeHandOver(D, layout.begin()->first).domainFile, "//Node/User"); });
  guarded([&] { steps.transferDomain(D, account); });
  // Each node, and each context below, is guarded separately, so a failure in one does not keep
  // the others from being handed over.
  for (const auto& entry : layout) guarded([&] { steps.transferNode(D, entry.first, previous, account); });
  for (const auto& [node, contexts] : layout)
    for (const std::string& context : contexts) guarded([&] { steps.transferContext(D, node, context, account); });
  std::cout << kGreen << "   * Starting domain under new user : " << D << kReset << std::endl;
  steps.startDomain("start  domain " + D);
  std::cout << kGreen << "   ✓ SUCCESS " << kReset << std::endl;
  return true;
}

}  // namespace veltor::cli
