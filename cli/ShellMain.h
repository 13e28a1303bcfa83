#pragma once
// What both shells' programs do around their commands: the interrupt flag, the installation prefix found
// from where the program lies, the inline run of ";"-separated command lines, the interactive loop, and the
// program's start from its arguments.

#include <functional>
#include <string>
#include <vector>

#include "cli/CommandRegistry.h"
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

// What a shell's main hands RunShellProgram besides its session.
struct ShellProgram {
  // program, completions, banner and the line flags; the history file (".<program>_history" in HOME) and the
  // start-up connect are filled in from the session.
  ShellLoop loop;
  const std::vector<CommandSlot>* slots = nullptr;
  const char* version = "";
  void (*usage)() = nullptr;         // --help
  const char* connecting = "";       // the line before the interactive connect to domain0
  // Runs the shell's own "connect domain <name>".
  void (*connect)(Cmd_State& state, const std::string& domain) = nullptr;
  // The domain the inline run of `args` connects to first: "domain0", or "" for lines that need none.
  std::string (*inlineDomain)(const std::vector<std::string>& args) = nullptr;
};

// The program: HOME, the commands of the slots, the signal handlers; then with no arguments the interactive
// loop on domain0, with "--version" or "--help" alone their text, with one argument that begins with "domain"
// (and is no line that needs no domain) the interactive loop on it, else the inline run. Its exit status.
int RunShellProgram(Cmd_State& state, const ShellProgram& program, int argc, char** argv);

}  // namespace veltor::cli
