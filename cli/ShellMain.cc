#include "cli/ShellMain.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli/LineEditor.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/StrTokenizer.h"

namespace veltor::cli {

std::string InstalledPrefix(const std::string& program, const std::string& shareDir) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  const std::string exe(buffer, n);
  const std::string tail = "/bin/" + program;
  if (exe.size() <= tail.size() || exe.compare(exe.size() - tail.size(), tail.size(), tail) != 0) return "";
  const std::string prefix = exe.substr(0, exe.size() - tail.size());
  return MiscUtils::ValidDir(veltor::utils::proc::MkPath({prefix, "share", shareDir})) ? prefix : "";
}

std::string HostName() {
  char name[64] = {0};
  gethostname(name, 63);
  return name;
}

int RunInline(Cmd_State& state, const ShellLoop& shell, const std::vector<std::string>& args, const std::string& domain) {
  std::string text;
  for (const std::string& arg : args) {
    text += arg + " ";
    if (arg.find("quiet=true") != std::string::npos) state.quiet = true;
  }
  if (!domain.empty() && shell.connect) shell.connect(domain);
  bool ok = true;
  StrTokenizer pieces(text.c_str(), ";");
  pieces.each_token([&](const char* piece) {
    if (!ok) return;
    if (shell.resetBeforePiece) state.ResetContext();
    // A typo given on the command line is said as the interactive loop says it, not only by the status.
    if (std::none_of(state.handlers.begin(), state.handlers.end(), [&](CHandlerBase* h) { return h->match(piece); })) {
      std::string typed;
      RE2::FullMatch(piece, R"(\s*(.*?)\s*)", &typed);
      std::cout << std::flush;
      std::cerr << (typed.empty() ? "(empty command)" : typed) << ": not found" << std::endl;
      ok = false;
      return;
    }
    ok = state.Dispatch(piece);
  });
  std::cout << std::flush;
  return ok ? 0 : 1;
}

int RunInteractive(Cmd_State& state, const ShellLoop& shell, const std::string& domain) {
  std::cout << kReset << std::flush;
  CLineEditor editor(shell.program.c_str(), shell.completions);
  editor.UseHistoryFile(shell.historyFile);
  if (shell.banner) shell.banner();
  if (shell.connect) shell.connect(domain);
  for (;;) {
    std::string line;
    const CLineEditor::Result got = editor.ReadLine(state.prompt, line);
    if (got == CLineEditor::Result::kDiscarded) continue;
    if (got == CLineEditor::Result::kEnd) break;
    if (RE2::FullMatch(line, R"(\s*)")) continue;
    CHandlerBase* taker = nullptr;
    bool recorded = false;
    for (size_t i = 0; i < state.handlers.size() && !taker; ++i) {
      if ((i > 0 || shell.recordEveryLine) && !recorded) {
        editor.AddHistory(line);
        recorded = true;
      }
      if (state.handlers[i]->match(line.c_str())) taker = state.handlers[i];
    }
    if (taker) {
      state.ResetContext();
      // An answer that an earlier command's interrupt or end of input cut short leaves no mark on this one.
      std::cin.clear();
      RunCommand(*taker, line.c_str());
      if (Interrupted()) {
        std::cout << "<interrupted>" << std::endl;
        ClearInterrupt();
      }
    } else {
      std::cerr << line << ": not found" << std::endl;
    }
    std::cout << std::flush;
    std::cerr << std::flush;
  }
  std::cout << std::flush;
  return 0;
}

int RunShellProgram(Cmd_State& state, const ShellProgram& program, int argc, char** argv) {
  if (const char* home = std::getenv("HOME")) state.home = home;
  std::vector<std::unique_ptr<CHandlerBase>> commands;
  RegisterSlots(state, *program.slots, commands);
  InstallSignalHandlers();

  ShellLoop shell = program.loop;
  if (!state.home.empty())
    shell.historyFile = veltor::utils::proc::MkPath({state.home, "." + shell.program + "_history"});
  shell.connect = [&state, &program](const std::string& domain) { program.connect(state, domain); };

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cout << program.connecting << std::endl;
    return RunInteractive(state, shell, "domain0");
  }
  if (args.size() == 1) {
    if (args[0] == "--version") {
      std::cout << program.version << std::endl;
      return 0;
    }
    if (args[0] == "--help") {
      program.usage();
      return 0;
    }
  }
  const std::string domain = program.inlineDomain(args);
  if (args.size() == 1 && !domain.empty() && RE2::PartialMatch(args[0], "^domain"))
    return RunInteractive(state, shell, args[0]);
  return RunInline(state, shell, args, domain);
}

}  // namespace veltor::cli
