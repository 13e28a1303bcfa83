#include "cli/hub/HubChuserDomain.h"

#include <iostream>

#include "cli/ConnectDomain.h"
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

DomainTrees Cmd_ChuserDomain::Trees(const std::string& domain) const {
  return DomainTreesOf(state->prefix, "veltor-hub", domain);
}

HandOverSteps Cmd_ChuserDomain::DomainSteps(const std::string& domain) const {
  const std::string cfg = DomainFile(domain);
  const DomainTrees trees = Trees(domain);
  const std::vector<std::string> all = trees.All();
  HandOverSteps steps;
  AddDomainSteps(steps, trees, cfg);
  for (const std::string& store : ConfigStores(domain))
    AddStep(steps, store, HandOverStep::kTree, all, cfg, "//ConfigDB/RootDir");
  // Every agent writes its PID file and logs in directories of its own, as the new account once started
  // again, and binds its sockets under the endpoints' names followed by its id: of the sockets in the run
  // directory the probe agent shares, only these.
  std::vector<std::string> suffixes = {""};
  for (const AgentKind& kind : AgentTable()) {
    for (const AgentCert& agent : AgentCertificates(AdmittedSetting(cfg, "//Node/ConfigRoot", all), kind)) {
      AddAgentSteps(steps, cfg, agent.id, all);
      suffixes.push_back("." + agent.id);
    }
  }
  for (const char* socket : {"//Domain/LocalReq", "//Domain/LocalRep"}) AddSocketSteps(steps, cfg, socket, suffixes, all);
  return steps;
}

NodeHandOver Cmd_ChuserDomain::Node(const std::string& domain, const std::string& hub) const {
  return {DomainFile(domain), proc::MkPath({state->prefix, "/etc/veltor-hub/", domain, hub}), "HUB", "hub",
          Trees(domain)};
}

ContextHandOver Cmd_ChuserDomain::Context(const std::string& domain) const {
  // A hub context has no plug-in directories.
  return {domain,
          DomainFile(domain),
          "veltorHubConfig.xml",
          "   * Transferring domain ",
          {{"//App/DBRoot", ContextTree::kData, false}, {"//Logging/Logdir", ContextTree::kLog, false}},
          state->prefix,
          "veltor-hub",
          Trees(domain)};
}

bool Cmd_ChuserDomain::execute(const char* line) {
  ChangeUserSteps steps;
  steps.tree = "etc/veltor-hub";
  steps.nodeWord = "hub";
  steps.redAccountError = false;
  steps.connect = [this](const std::string& domain) {
    if (state->domain == domain && !state->hub_cfg.empty()) return;
    RunConnectDomain<Cmd_ConnDomain>(state, domain);
  };
  SetDomainCommands<Cmd_DomStatus, Cmd_DomStart, Cmd_DomStop>(steps, state, &Cmd_DomStatus::agent_running);
  steps.discover = [this](const std::string& domain, DomainLayout& layout) { DiscoverHubDomainLayout(domain, layout); };
  steps.domainSteps = [this](const std::string& domain) { return DomainSteps(domain); };
  steps.nodeHandOver = [this](const std::string& domain, const std::string& node) { return Node(domain, node); };
  steps.contextHandOver = [this](const std::string& domain) { return Context(domain); };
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
  const std::string cfg = DomainFile(domain);
  const std::string old = config::GetString(cfg, "//Node/User");
  std::cout << kGreen << "   * Transferring domain owner from " << old << " to " << account << kReset << std::endl;
  const HandOverSteps steps = DomainSteps(domain);
  if (CResourcePerms::Root()) {
    CResourcePerms perms(account);
    RunSteps(perms, steps);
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

bool Cmd_ChuserDomain::TransferHubOwner(const std::string& domain, const std::string& hub,
                                        const std::string& previous, const std::string& account) {
  return TransferNodeDirs(Node(domain, hub), hub, previous, account);
}

bool Cmd_ChuserDomain::TransferContextOwner(const std::string& domain, const std::string& hub,
                                            const std::string& context, const std::string& account) {
  return TransferContextTrees(Context(domain), hub, context, account);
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
  the default account, add one with usermod instead. Only this domain's own directories are handed over: a
  path that the domain file or a context file names elsewhere, or through a symbolic link, is refused by
  name before anything changes.

Example
-------
  changeuser domain domain0 darv.darv        Change user of all contexts on all hubs  to darv.darv

See also
--------
)") << std::flush;
}

}  // namespace veltor::cli::hub
