#pragma once
// "changeuser" in the hub shell: hands a hub node's domain, its hubs and their contexts, the configuration
// store and the router's and configuration agent's own directories to another account. The contexts are
// stopped through the domain, then the agents; the trees are handed over (only inside the domain's own
// trees, every path admitted before anything changes) and the domain starts again under the account, which
// the domain file (for the router and the agents alike) and every hub context file then name.

#include <string>

#include "cli/DomainOwner.h"
#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_ChuserDomain : public CHandlerBase {
 public:
  explicit Cmd_ChuserDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*changeuser\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool DiscoverHubDomainLayout(const std::string& domain, DomainLayout& layout);
  // Each true when its subject exists; each prints its own lines.
  bool TransferDomainOwner(const std::string& domain, const std::string& account);
  bool TransferHubOwner(const std::string& domain, const std::string& hub, const std::string& previous,
                        const std::string& account);
  bool TransferContextOwner(const std::string& domain, const std::string& hub, const std::string& context,
                            const std::string& account);

 private:
  std::string DomainFile(const std::string& domain) const;
  // The domain's trees as root computes them, and what the domain's own hand-over changes.
  veltor::cli::DomainTrees Trees(const std::string& domain) const;
  HandOverSteps DomainSteps(const std::string& domain) const;
  NodeHandOver Node(const std::string& domain, const std::string& hub) const;
  ContextHandOver Context(const std::string& domain) const;
  // Where the configuration agent keeps the domain's store: below //ConfigDB/RootDir, under the domain's
  // name and under "domain0", the name the agent uses whatever the domain is called.
  std::vector<std::string> ConfigStores(const std::string& domain) const;
};

}  // namespace veltor::cli::hub
