#pragma once
// "help": the summary of the hub shell's commands, and "help <topic>" through the topic table to the help
// printer of the command the topic names.

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_DomHelp : public CHandlerBase {
 public:
  explicit Cmd_DomHelp(Cmd_State* s) : CHandlerBase(s, R"(\s*help\s*.*$)") {}
  bool execute(const char* line) override;
  bool ShowTopic(const std::string& topic);
};

}  // namespace veltor::cli::hub
