// veltorctl_probe: the probe node's command shell, interactive or running the command lines of its arguments.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/ShellMain.h"
#include "cli/probe/ConnDomain.h"
#include "cli/probe/ProbeRegistry.h"
#include "cli/probe/ProbeState.h"
#include "common/ProcUtils.h"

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

}  // namespace

int main(int argc, char** argv) {
  CProbeState state(InstalledPrefix("veltorctl_probe", "veltor-probe"));
  if (const char* home = std::getenv("HOME")) state.home = home;
  std::vector<std::unique_ptr<CHandlerBase>> commands;
  RegisterCommands(state, commands);
  InstallSignalHandlers();

  ShellLoop shell;
  shell.program = "veltorctl_probe";
  shell.completions = CompletionWords();
  if (!state.home.empty()) shell.historyFile = veltor::utils::proc::MkPath({state.home, ".veltorctl_probe_history"});
  shell.banner = [] {
    std::cout << "Veltor network traffic analytics version " << kVersion << std::endl
              << "Probe management tool" << std::endl;
  };
  shell.connect = [&state](const std::string& domain) {
    Cmd_ConnDomain connect(&state);
    RunCommand(connect, ("connect domain " + domain).c_str());
  };

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cout << "Connecting to domain0" << std::endl;
    return RunInteractive(state, shell, "domain0");
  }
  if (args.size() == 1) {
    if (args[0] == "--version") {
      std::cout << kVersion << std::endl;
      return 0;
    }
    if (args[0] == "--help") {
      PrintUsage();
      return 0;
    }
    if (RE2::PartialMatch(args[0], "^domain")) return RunInteractive(state, shell, args[0]);
    return RunInline(state, shell, args, "domain0");
  }
  const bool noDomain = RE2::PartialMatch(args[0], "checkxml");
  return RunInline(state, shell, args, noDomain ? "" : "domain0");
}
