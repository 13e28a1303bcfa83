// veltorctl_hub: the hub node's command shell, interactive or running the command lines of its arguments.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/ShellMain.h"
#include "cli/hub/HubConnDomain.h"
#include "cli/hub/HubRegistry.h"
#include "cli/hub/HubState.h"
#include "common/ProcUtils.h"

namespace {

using namespace veltor::cli;
using namespace veltor::cli::hub;

void PrintUsage() {
  std::cout << "veltorctl [HUB] command line interface to Veltor framework " << std::endl
            << "Version  : " << kVersion << std::endl
            << "Usage    : veltorctl_hub   <domainname>   " << std::endl
            << "Example  : veltorctl_hub domain0" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CHubState state(InstalledPrefix("veltorctl_hub", "veltor-hub"));
  if (const char* home = std::getenv("HOME")) state.home = home;
  std::vector<std::unique_ptr<CHandlerBase>> commands;
  RegisterCommands(state, commands);
  InstallSignalHandlers();

  ShellLoop shell;
  shell.program = "veltorctl_hub";
  shell.completions = CompletionWords();
  shell.recordEveryLine = true;
  shell.resetBeforePiece = true;
  if (!state.home.empty()) shell.historyFile = veltor::utils::proc::MkPath({state.home, ".veltorctl_hub_history"});
  shell.banner = [] {
    std::cout << "Veltor version " << kVersion << std::endl << "Hub Node Management tool" << std::endl;
  };
  shell.connect = [&state](const std::string& domain) {
    Cmd_ConnDomain connect(&state);
    RunCommand(connect, ("connect domain " + domain).c_str());
  };

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cout << "Connecting to domain0 " << std::endl;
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
    if (RE2::PartialMatch(args[0], R"(install\s+domain)")) return RunInline(state, shell, args, "");
    if (RE2::PartialMatch(args[0], "^domain")) return RunInteractive(state, shell, args[0]);
  }
  return RunInline(state, shell, args, "domain0");
}
