#pragma once
// What both shells' programs do around their commands: the interrupt flag, the installation prefix found
// from where the program lies, the inline run of ";"-separated command lines, and the interactive loop.

#include <functional>
#include <string>
#include <vector>

#include "cli/Interrupt.h"
#include "cli/ShellFramework.h"

namespace veltor::cli {

// P when the running program is P/bin/<program> and P/share/<shareDir> exists; "" otherwise.
std::string InstalledPrefix(const std::string& program, const std::string& shareDir);

// The host's name as gethostname gives it (at most 63 bytes).
std::string HostName();

struct ShellLoop {
  std::string program;                // argv[0]'s name, for the line editor
  std::vector<std::string> completions;
  std::string historyFile;            // "" keeps no history file
  std::function<void()> banner;
  // The start-up connect ("connect domain <name>" on a command of the shell's own); "" connects nothing.
  std::function<void(const std::string& domain)> connect;
  // Every typed line goes into the history, an alias line too (the probe shell keeps alias lines out).
  bool recordEveryLine = false;
  // Each inline piece starts with the per-command fields cleared, as a typed line does.
  bool resetBeforePiece = false;
};

// Joins the arguments (each followed by a blank), sets quiet for "quiet=true", connects to `domain` unless it
// is empty, and runs the pieces between ";" while each succeeds. The exit status: 0 when all did.
int RunInline(Cmd_State& state, const ShellLoop& shell, const std::vector<std::string>& args, const std::string& domain);

// The interactive loop until the end of input; its exit status.
int RunInteractive(Cmd_State& state, const ShellLoop& shell, const std::string& domain);

}  // namespace veltor::cli
