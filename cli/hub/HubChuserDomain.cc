#include "cli/hub/HubChuserDomain.h"

#include <iostream>

#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubDomainControl.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

std::string Optional(const std::string& file, const char* xpath) { return config::GetString(file, xpath, ""); }

void TransferDirs(CResourcePerms& perms, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs)
    if (!dir.empty() && MiscUtils::ValidDir(dir)) perms.TransferDirOwner(dir, false);
}

}  // namespace

std::string Cmd_ChuserDomain::DomainFile(const std::string& domain) const {
  return proc::MkPath({state->prefix, "/etc/veltor-hub/", domain, "domain.xml"});
}

std::vector<std::string> Cmd_ChuserDomain::ConfigStores(const std::string& domain) const {
  const std::string root = config::GetString(DomainFile(domain), "//ConfigDB/RootDir");
  std::vector<std::string> stores = {proc::MkPath({root, domain})};
  if (domain != "domain0") stores.push_back(proc::MkPath({root, "domain0"}));
  return stores;
}

OwnTrees Cmd_ChuserDomain::DomainTrees(const std::string& domain) const {
  const std::string& P = state->prefix;
  const std::string cfg = DomainFile(domain);
  OwnTrees trees;
  for (const char* tree : {"etc/veltor-hub", "var/lib/veltor-hub", "var/log/veltor-hub", "var/run/veltor"})
    trees.Add(proc::MkPath({P, tree, domain}));
  trees.Add(Optional(cfg, "//Node/DomainRoot"));
  trees.Add(Optional(cfg, "//Logging/Logdir"));
  for (const std::string& store : ConfigStores(domain)) trees.Add(store);
  return trees;
}

bool Cmd_ChuserDomain::execute(const char* line) {
  ChangeUserSteps steps;
  steps.tree = "etc/veltor-hub";
  steps.nodeWord = "hub";
  steps.redAccountError = false;
  steps.connect = [this](const std::string& domain) {
    if (state->domain == domain && !state->hub_cfg.empty()) return;
    Cmd_ConnDomain connect(state);
    RunCommand(connect, ("connect domain " + domain).c_str());
  };
  steps.agentsRunning = [this](const std::string& domain) {
    Cmd_DomStatus status(state);
    status.quiet = true;
    RunCommand(status, ("status domain " + domain).c_str());
    return status.agent_running;
  };
  steps.startDomain = [this](const std::string& line) {
    Cmd_DomStart start(state);
    RunCommand(start, line.c_str());
  };
  steps.stopDomain = [this](const std::string& line) {
    Cmd_DomStop stop(state);
    RunCommand(stop, line.c_str());
  };
  steps.discover = [this](const std::string& domain, DomainLayout& layout) { DiscoverHubDomainLayout(domain, layout); };
  // A hub context's daemons are stopped by its hub agent; nothing else on the machine is signalled.
  steps.stopLocal = [](const std::string&, const DomainLayout&) { return true; };
  steps.transfer = [this](const std::string& domain, const DomainLayout& layout, const std::string& account) {
    auto guarded = [](const std::function<void()>& part) {
      try {
        part();
      } catch (const std::exception& e) {
        std::cerr << kRed << "   x Error: " << e.what() << kReset << std::endl;
      }
    };
    guarded([&] { TransferDomainOwner(domain, account); });
    for (const auto& entry : layout) guarded([&] { TransferHubOwner(domain, entry.first, account); });
    for (const auto& [hub, contexts] : layout)
      for (const std::string& context : contexts) guarded([&] { TransferContextOwner(domain, hub, context, account); });
  };
  return RunChangeUser(*this, line, steps);
}

bool Cmd_ChuserDomain::DiscoverHubDomainLayout(const std::string& domain, DomainLayout& layout) {
  return DiscoverDomainLayout(proc::MkPath({state->prefix, "/etc/veltor-hub/", domain}), "veltorHubConfig.xml$",
                              "/(hub\\S+)/context(\\S+)/veltorHubConfig.xml$", layout);
}

bool Cmd_ChuserDomain::TransferDomainOwner(const std::string& domain, const std::string& account) {
  const std::string& P = state->prefix;
  const std::string cfg = DomainFile(domain);
  const std::string old = config::GetString(cfg, "//Node/User");
  std::cout << kGreen << "   * Transferring domain owner from " << old << " to " << account << kReset << std::endl;
  const std::string domainRoot = config::GetString(cfg, "//Node/DomainRoot");
  const std::string logDir = config::GetString(cfg, "//Logging/Logdir");
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    TransferDirs(perms, {proc::MkPath({P, "/etc/veltor-hub/"}), proc::MkPath({P, "/etc/veltor-hub/", domain}), domainRoot,
                         domainRoot + "/run", Optional(cfg, "//Node/DomainRun")});
    const OwnTrees trees = DomainTrees(domain);
    for (const std::string& store : ConfigStores(domain)) trees.HandOverTree(perms, store);
    TransferDirs(perms, {logDir});
    // The router and the configuration agent write their PID files and logs in directories of their own,
    // as the new account once started again.
    const std::string configRoot = config::GetString(cfg, "//Node/ConfigRoot");
    for (size_t kind = 0; kind < 2; ++kind) {
      for (const AgentCert& agent : AgentCertificates(configRoot, AgentTable()[kind])) {
        std::cout << "   * Transferring " << AgentTable()[kind].program << " " << agent.id << " directories to "
                  << account << std::endl;
        const std::string agentDir = proc::MkPath({domainRoot, agent.id});
        TransferDirs(perms, {agentDir, agentDir + "/run", proc::MkPath({logDir, agent.id})});
      }
    }
    for (const char* socket : {"//Domain/LocalReq", "//Domain/LocalRep"}) {
      const std::string endpoint = Optional(cfg, socket);
      if (!endpoint.empty()) perms.TransferSocketOwner(endpoint);
    }
    std::cout << "   * Change domain.xml Node>User to " << account << std::endl;
    WriteAccount(cfg, "//Node/User", account);
    // The router takes its account from the server section: the same account, so that it does not stay
    // under the old one.
    if (config::GetNumChildren(cfg, "//Server/User") > 0) {
      std::cout << "   * Change domain.xml Server>User to " << account << std::endl;
      WriteAccount(cfg, "//Server/User", account);
    } else {
      std::cerr << kRed << "   x " << cfg << " has no Server>User: the router runs as veltor.veltor" << kReset
                << std::endl;
    }
  }
  std::cout << "   * Success: All domain resources transferred to new owner " << account << std::endl;
  return true;
}

bool Cmd_ChuserDomain::TransferHubOwner(const std::string& domain, const std::string& hub, const std::string& account) {
  const std::string cfg = DomainFile(domain);
  const std::string hubDir = proc::MkPath({config::GetString(cfg, "//Node/DomainRoot"), hub});
  const std::string old = config::GetString(cfg, "//Node/User");
  if (!MiscUtils::ValidDir(hubDir)) {
    std::cerr << "Error: Invalid hub  cant find hub '" << hub << "' config in " << hubDir << std::endl;
    return false;
  }
  std::cout << kGreen << "   * Transferring HUB " << hub << "  owner from " << old << " to " << account << kReset
            << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    TransferDirs(perms, {proc::MkPath({state->prefix, "/etc/veltor-hub/", domain, hub}), hubDir, hubDir + "/run",
                         proc::MkPath({config::GetString(cfg, "//Logging/Logdir"), hub})});
  }
  std::cout << "   * Success: All hub resources transferred to new owner " << account << std::endl;
  return true;
}

bool Cmd_ChuserDomain::TransferContextOwner(const std::string& domain, const std::string& hub,
                                            const std::string& context, const std::string& account) {
  const std::string cfg = DomainFile(domain);
  const std::string C = LayoutContextDir(context);
  const std::string contextDir = proc::MkPath({config::GetString(cfg, "//Node/ConfigRoot"), hub, C});
  const std::string file = proc::MkPath({contextDir, "veltorHubConfig.xml"});
  if (!MiscUtils::ValidFile(file)) {
    std::cerr << "Error: Invalid context  cant find veltorHubConfig.xml for " << C << std::endl;
    return false;
  }
  const std::string old = config::GetString(file, "//App/User");
  std::cout << kGreen << "   * Transferring domain " << domain << " context " << C << "@" << hub << " owner from " << old
            << " to " << account << kReset << std::endl;
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    TransferDirs(perms, {contextDir});
    const OwnTrees trees = DomainTrees(domain);
    trees.HandOverTree(perms, config::GetString(file, "//App/DBRoot"));
    trees.HandOverTree(perms, config::GetString(file, "//Logging/Logdir"));
    WriteAccount(file, "//App/User", account);
  }
  std::cout << "   * Success: All context resources transferred to new owner " << account << std::endl;
  return true;
}

void Cmd_ChuserDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  changeuser  domain <domain-name> <user-name>

  Changes the user.group of all processes and databases on this HUB node.

Description
-----------
  Changes the Linux user name of the processes, databases and log files of the domain on this node. It is
  only needed to run under an account other than the default 'veltor.veltor'. To get only a login shell for
  the default account, add one with usermod instead. Data trees that a context names outside this domain's
  own directories are not handed over; the command names each one.

Example
-------
  changeuser domain domain0 darv.darv        Change user of all contexts on all hubs  to darv.darv

See also
--------
)") << std::flush;
}

}  // namespace veltor::cli::hub
