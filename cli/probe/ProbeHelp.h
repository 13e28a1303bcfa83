#pragma once
// "help": the summary of the probe shell's commands, and "help <topic>" through the topic table to the help
// printer of the command the topic names.

#include "cli/HelpCommand.h"

namespace veltor::cli::probe {

class Cmd_DomHelp : public CHelpCommand {
 public:
  explicit Cmd_DomHelp(Cmd_State* s);
};

}  // namespace veltor::cli::probe
