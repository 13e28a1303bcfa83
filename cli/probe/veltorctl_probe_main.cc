// veltorctl_probe: the probe node's command shell, interactive or running the command lines of its arguments.

#include <iostream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/ConnectDomain.h"
#include "cli/ShellMain.h"
#include "cli/probe/ConnDomain.h"
#include "cli/probe/ProbeRegistry.h"
#include "cli/probe/ProbeState.h"

namespace {

using namespace veltor::cli;
using namespace veltor::cli::probe;

void PrintUsage() {
  std::cout << "Veltor network traffic analytics" << std::endl
            << "veltorctl_probe command line interface to manage PROBE nodes" << std::endl
            << "Version  : " << kVersion << std::endl
            << "Usage    : veltorctl_probe <domainname>  <inline command> " << std::endl
            << "Example  : veltorctl_probe domain0" << std::endl;
}

// checkxml reads a file and needs no domain.
std::string InlineDomain(const std::vector<std::string>& args) {
  // The match is unanchored, so a first argument merely containing checkxml counts. At least one
  // more argument is needed: checkxml alone still gets domain0.
  return args.size() > 1 && RE2::PartialMatch(args[0], "checkxml") ? "" : "domain0";
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the program and passed to it by reference, so the state outlives the whole
  // run.
  CProbeState state(InstalledPrefix("veltorctl_probe", "veltor-probe"));
  ShellProgram program;
  program.loop.program = "veltorctl_probe";
  program.loop.completions = CompletionWords();
  program.loop.banner = [] {
    std::cout << "Veltor network traffic analytics version " << kVersion << std::endl
              << "Probe management tool" << std::endl;
  };
  // Only the address is stored, so the registry must stay alive until RunShellProgram returns.
  program.slots = &Registry();
  program.version = kVersion;
  program.usage = PrintUsage;
  program.connecting = "Connecting to domain0";
  // This binds the generic connect step to the probe's own Cmd_ConnDomain.
  program.connect = [](Cmd_State& s, const std::string& domain) { RunConnectDomain<Cmd_ConnDomain>(&s, domain); };
  program.inlineDomain = InlineDomain;
  // Every field must be set by now, because the program description is read from here on.
  return RunShellProgram(state, program, argc, argv);
}
