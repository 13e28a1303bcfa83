// veltorctl_hub: the hub node's command shell, interactive or running the command lines of its arguments.

#include <iostream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/ConnectDomain.h"
#include "cli/ShellMain.h"
#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubRegistry.h"
#include "cli/hub/HubState.h"

namespace {

using namespace veltor::cli;
using namespace veltor::cli::hub;

void PrintUsage() {
  std::cout << "veltorctl [HUB] command line interface to Veltor framework " << std::endl
            << "Version  : " << kVersion << std::endl
            << "Usage    : veltorctl_hub   <domainname>   " << std::endl
            << "Example  : veltorctl_hub domain0" << std::endl;
}

// "install domain" alone lays out a domain that is not there yet.
std::string InlineDomain(const std::vector<std::string>& args) {
  // The pattern is not anchored, so a sole argument "install domain domain0" matches too. "install
  // ha-domain" does not, because blanks must stand directly before "domain". Two or more arguments
  // give domain0 whatever they say.
  return args.size() == 1 && RE2::PartialMatch(args[0], R"(install\s+domain)") ? "" : "domain0";
}

}  // namespace

int main(int argc, char** argv) {
  CHubState state(InstalledPrefix("veltorctl_hub", "veltor-hub"));
  ShellProgram program;
  program.loop.program = "veltorctl_hub";
  program.loop.completions = CompletionWords();
  program.loop.recordEveryLine = true;
  program.loop.resetBeforePiece = true;
  program.loop.banner = [] {
    std::cout << "Veltor version " << kVersion << std::endl << "Hub Node Management tool" << std::endl;
  };
  // Only the address is kept, which is enough because the registry is a static that outlives the
  // program object.
  program.slots = &Registry();
  program.version = kVersion;
  program.usage = PrintUsage;
  program.connecting = "Connecting to domain0 ";
  // Names the hub shell's own connect command, so that the shared shell code connects without
  // knowing which shell it serves.
  program.connect = [](Cmd_State& s, const std::string& domain) { RunConnectDomain<Cmd_ConnDomain>(&s, domain); };
  program.inlineDomain = InlineDomain;
  // Up to here the program was only filled in; the work starts with this call, and its result is
  // the exit status.
  return RunShellProgram(state, program, argc, argv);
}
