#include "cli/DomainOwner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include <re2/re2.h>

#include "cli/ContextCommands.h"
#include "cli/NodeInstall.h"
#include "cli/ProcessControl.h"
#include "cli/ShellFramework.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

const std::string kRule = std::string(61, '-') + " ";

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
    if (RE2::PartialMatch(path, contextPath, &node, &context)) layout[node].push_back(context);
    return true;
  });
}

std::string LayoutContextDir(const std::string& name) {
  return name == "default" || name == "context0" ? "context0" : "context" + name;
}

bool ConfirmLayout(const DomainLayout& layout, const std::string& nodeWord, const std::string& account) {
  std::cout << std::endl
            << kRed << kRule << std::endl
            << "THE FOLLOWING LAYOUT WILL BE CHANGED TO THE NEW USER " << account << std::endl
            << kReset << kRule << std::endl;
  for (const auto& [node, contexts] : layout) {
    std::cout << "+  " << nodeWord << " :" << node << std::endl;
    for (const std::string& context : contexts) std::cout << "   +--- context :" << context << std::endl;
  }
  std::cout << kRule << std::endl
            << kRed << "Do you want to transfer the above layout to the new user [" << account << "] ? " << std::endl
            << "Enter YES to continue : " << kReset << std::flush;
  std::string word;
  std::cin >> word;
  // The rest of the answer's line is not left for the next command.
  if (std::cin) std::cin.ignore(1 << 20, '\n');
  std::cin.clear();
  return word == "YES";
}

void OwnTrees::Add(const std::string& path) {
  if (path.empty() || !MiscUtils::ValidDir(path)) return;
  try {
    roots_.push_back(proc::RealPath(path));
  } catch (const std::exception&) {
    // gone between the two looks: nothing of it to hand over
  }
}

bool OwnTrees::Holds(const std::string& path, std::string& canonical) const {
  try {
    canonical = proc::RealPath(path);
  } catch (const std::exception&) {
    canonical = path;
    return false;
  }
  for (const std::string& root : roots_) {
    if (canonical == root) return true;
    // Canonical paths: a whole component follows the root, never a longer name that begins with it.
    if (canonical.size() > root.size() && canonical.compare(0, root.size(), root) == 0 &&
        (root == "/" || canonical[root.size()] == '/'))
      return true;
  }
  return false;
}

bool OwnTrees::HandOverTree(CResourcePerms& perms, const std::string& path) const {
  if (path.empty() || !MiscUtils::ValidDir(path)) return true;
  std::string canonical;
  if (!Holds(path, canonical)) {
    std::cerr << kRed << "   x Not handed over: " << path
              << (canonical != path ? " (" + canonical + ")" : std::string())
              << " lies outside this node's domain trees" << kReset << std::endl;
    return false;
  }
  // The resolved path, so that the walk starts where the check looked; below it no link is followed.
  perms.TransferDirOwner(canonical, true);
  return true;
}

std::vector<ContextProcess> ProbeContextProcesses(const std::string& contextFile) {
  const std::string pidFile = config::GetString(contextFile, "//App/PidFile", "");
  if (pidFile.empty()) return {};
  const std::string pidDir = proc::Dirname(pidFile);
  return {{"veltor", pidFile, contextFile},
          {"veltor_bulkping", pidDir + "/veltor_bulkping.pid", contextFile},
          {"snort", pidDir + "/snort.pid", pidDir}};
}

pid_t ContextProcessPid(const ContextProcess& p) {
  if (!MiscUtils::ValidFile(p.pidFile)) return 0;
  const std::string text = MiscUtils::File2String(p.pidFile.c_str());
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0 || ProcessGone(static_cast<pid_t>(pid))) return 0;
  const std::vector<std::string> args = ProcessCommandLine(static_cast<pid_t>(pid));
  if (args.empty() || proc::Basename(args[0]) != p.program) return 0;
  for (size_t i = 1; i < args.size(); ++i)
    if (!args[i].empty() && args[i][0] == '/' && SameEntry(args[i], p.mark)) return static_cast<pid_t>(pid);
  return 0;
}

bool DomainCertificateFound(const std::string& prefix, const char* tree, const std::string& domain) {
  return MiscUtils::ValidFile(proc::MkPath({prefix, tree, domain, domain + ".cert"})) ||
         MiscUtils::ValidFile(proc::MkPath({prefix, tree, domain + ".cert"}));
}

void WriteAccount(const std::string& file, const char* xpath, const std::string& account) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("not a regular file, the account is not written: " + file);
  config::SetString(file, xpath, account.c_str());
}

std::string OptionalSetting(const std::string& file, const char* xpath) { return config::GetString(file, xpath, ""); }

void HandOverDirs(CResourcePerms& perms, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs)
    if (!dir.empty() && MiscUtils::ValidDir(dir)) perms.TransferDirOwner(dir, false);
}

void HandOverAgentDirs(CResourcePerms& perms, const std::string& domainFile, const std::string& id) {
  const std::string agentDir = proc::MkPath({config::GetString(domainFile, "//Node/DomainRoot"), id});
  HandOverDirs(perms, {agentDir, agentDir + "/run", proc::MkPath({config::GetString(domainFile, "//Logging/Logdir"), id})});
}

bool TransferNodeDirs(const NodeHandOver& node, const std::string& id, const std::string& account) {
  const std::string old = config::GetString(node.domainFile, "//Node/User");
  const std::string nodeDir = proc::MkPath({config::GetString(node.domainFile, "//Node/DomainRoot"), id});
  if (!MiscUtils::ValidDir(nodeDir)) {
    std::cerr << "Error: Invalid " << node.kindLower << "  cant find " << node.kindLower << " '" << id
              << "' config in " << nodeDir << std::endl;
    return false;
  }
  std::cout << kGreen << "   * Transferring " << node.kindUpper << " " << id << "  owner from " << old << " to "
            << account << kReset << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    HandOverDirs(perms, {node.nodeConfigDir});
    HandOverAgentDirs(perms, node.domainFile, id);
  }
  std::cout << "   * Success: All " << node.kindLower << " resources transferred to new owner " << account << std::endl;
  return true;
}

bool TransferContextTrees(const ContextHandOver& what, const OwnTrees& trees, const std::string& node,
                          const std::string& context, const std::string& account) {
  const std::string C = LayoutContextDir(context);
  const std::string contextDir = proc::MkPath({config::GetString(what.domainFile, "//Node/ConfigRoot"), node, C});
  const std::string file = proc::MkPath({contextDir, what.fileName});
  if (!MiscUtils::ValidFile(file)) {
    std::cerr << "Error: Invalid context  cant find " << what.fileName << " for " << C << std::endl;
    return false;
  }
  const std::string old = config::GetString(file, "//App/User");
  std::cout << kGreen << what.lead << what.domain << " context " << C << "@" << node << " owner from " << old << " to "
            << account << kReset << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    HandOverDirs(perms, {contextDir});
    for (const auto& [xpath, optional] : what.treeSettings)
      trees.HandOverTree(perms, optional ? OptionalSetting(file, xpath) : config::GetString(file, xpath));
    WriteAccount(file, "//App/User", account);
  }
  std::cout << "   * Success: All context resources transferred to new owner " << account << std::endl;
  return true;
}

bool RunChangeUser(CHandlerBase& command, const char* line, const ChangeUserSteps& steps) {
  std::string word, D, account;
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

  // The contexts are stopped through the domain's agents, so they must run.
  steps.connect(D);
  if (steps.agentsRunning(D)) {
    std::cout << "   ✓ " << D << " up and running" << std::endl;
  } else {
    std::cout << "   * " << D << " not running, starting domain" << std::endl;
    steps.startDomain("start domain " + D);
  }

  DomainLayout layout;
  steps.discover(D, layout);
  if (!ConfirmLayout(layout, steps.nodeWord, account)) {
    std::cout << "Cancelled due to user request" << std::endl;
    return false;
  }

  for (const auto& entry : layout) {
    const std::string& node = entry.first;
    std::cout << kGreen << "   * Stopping all context processes at : " << node << kReset << std::endl;
    Cmd_CtxStop stop(command.state);
    const bool stopped = RunCommand(stop, ("stop context all@" + node).c_str());
    command.state->node_target.clear();
    if (!stopped) {
      std::cerr << kRed << "   * ERROR : unable to stop running context " << std::endl << kReset;
      return false;
    }
  }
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
  guarded([&] { steps.transferDomain(D, account); });
  for (const auto& entry : layout) guarded([&] { steps.transferNode(D, entry.first, account); });
  for (const auto& [node, contexts] : layout)
    for (const std::string& context : contexts) guarded([&] { steps.transferContext(D, node, context, account); });
  std::cout << kGreen << "   * Starting domain under new user : " << D << kReset << std::endl;
  steps.startDomain("start  domain " + D);
  std::cout << kGreen << "   ✓ SUCCESS " << kReset << std::endl;
  return true;
}

}  // namespace veltor::cli
