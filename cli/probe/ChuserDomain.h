#pragma once
// "changeuser": hands a probe node's domain, its probes and their contexts to another account. The contexts
// are stopped through the domain, what is left of them as the probe agent finds them (the engines by their
// command lines, the tools by their PID files), then the agents; the trees are handed over (only inside the
// domain's own trees, every path admitted before anything changes) and the domain starts again under the
// account, which the domain file and every context file then name.

#include <string>

#include "cli/DomainOwner.h"
#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_ChuserDomain : public CHandlerBase {
 public:
  explicit Cmd_ChuserDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*changeuser\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool DiscoverProbeDomainLayout(const std::string& domain, DomainLayout& layout);
  // Each true when its subject exists; each prints its own lines.
  bool TransferDomainOwner(const std::string& domain, const std::string& account);
  bool TransferProbeOwner(const std::string& domain, const std::string& probe, const std::string& previous,
                          const std::string& account);
  bool TransferContextOwner(const std::string& domain, const std::string& probe, const std::string& context,
                            const std::string& account);

 private:
  std::string DomainFile(const std::string& domain) const;
  // The domain's trees as root computes them, and what the domain's own hand-over changes.
  veltor::cli::DomainTrees Trees(const std::string& domain) const;
  HandOverSteps DomainSteps(const std::string& domain) const;
  NodeHandOver Node(const std::string& domain, const std::string& probe) const;
  ContextHandOver Context(const std::string& domain) const;
  // The engines and tools of the layout's contexts still running on this machine; false when one would
  // not stop.
  bool StopContextProcesses(const std::string& domain, const DomainLayout& layout);
};

}  // namespace veltor::cli::probe
