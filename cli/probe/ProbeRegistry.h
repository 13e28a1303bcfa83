#pragma once
// The probe shell's commands in the order of their slots (dispatch takes the first that matches), and the
// words Tab completes.

#include <string>
#include <vector>

#include "cli/CommandRegistry.h"

namespace veltor::cli::probe {

// The 48 slots; slot 1 (the alias command) is used only when HOME is set.
const std::vector<CommandSlot>& Registry();

const std::vector<std::string>& CompletionWords();

}  // namespace veltor::cli::probe
