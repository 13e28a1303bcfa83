#pragma once
// The hub shell's commands in the order of their slots (dispatch takes the first that matches), and the words
// Tab completes.

#include <memory>
#include <string>
#include <vector>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

struct Slot {
  const char* className;
  // Makes the slot's command for a session.
  std::unique_ptr<CHandlerBase> (*make)(Cmd_State*);
};

// The 46 slots; slot 1 (the alias command) is used only when HOME is set.
const std::vector<Slot>& Registry();

// Builds and registers the commands of the registry; the objects live in `owned`.
void RegisterCommands(Cmd_State& state, std::vector<std::unique_ptr<CHandlerBase>>& owned);

const std::vector<std::string>& CompletionWords();

}  // namespace veltor::cli::hub
