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
  trees.Add(OptionalSetting(cfg, "//Node/DomainRoot"));
  trees.Add(OptionalSetting(cfg, "//Logging/Logdir"));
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
  SetDomainCommands<Cmd_DomStatus, Cmd_DomStart, Cmd_DomStop>(steps, state, &Cmd_DomStatus::agent_running);
  steps.discover = [this](const std::string& domain, DomainLayout& layout) { DiscoverHubDomainLayout(domain, layout); };
  // A hub context's daemons are stopped by its hub agent; nothing else on the machine is signalled.
  steps.stopLocal = [](const std::string&, const DomainLayout&) { return true; };
  SetTransfers(steps, this, &Cmd_ChuserDomain::TransferHubOwner);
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
    HandOverDirs(perms, {proc::MkPath({P, "/etc/veltor-hub/"}), proc::MkPath({P, "/etc/veltor-hub/", domain}), domainRoot,
                         domainRoot + "/run", OptionalSetting(cfg, "//Node/DomainRun")});
    const OwnTrees trees = DomainTrees(domain);
    for (const std::string& store : ConfigStores(domain)) trees.HandOverTree(perms, store);
    HandOverDirs(perms, {logDir});
    // The router and the configuration agent write their PID files and logs in directories of their own,
    // as the new account once started again.
    const std::string configRoot = config::GetString(cfg, "//Node/ConfigRoot");
    for (size_t kind = 0; kind < 2; ++kind) {
      for (const AgentCert& agent : AgentCertificates(configRoot, AgentTable()[kind])) {
        std::cout << "   * Transferring " << AgentTable()[kind].program << " " << agent.id << " directories to "
                  << account << std::endl;
        HandOverAgentDirs(perms, cfg, agent.id);
      }
    }
    for (const char* socket : {"//Domain/LocalReq", "//Domain/LocalRep"}) {
      const std::string endpoint = OptionalSetting(cfg, socket);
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
  return TransferNodeDirs({DomainFile(domain), proc::MkPath({state->prefix, "/etc/veltor-hub/", domain, hub}), "HUB", "hub"},
                          hub, account);
}

bool Cmd_ChuserDomain::TransferContextOwner(const std::string& domain, const std::string& hub,
                                            const std::string& context, const std::string& account) {
  // A hub context has no plug-in directories.
  const ContextHandOver what{domain,
                             DomainFile(domain),
                             "veltorHubConfig.xml",
                             "   * Transferring domain ",
                             {{"//App/DBRoot", false}, {"//Logging/Logdir", false}}};
  return TransferContextTrees(what, DomainTrees(domain), hub, context, account);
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
