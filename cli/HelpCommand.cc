/*
 * Builds the help data: a titled group of general command lines, and a table that pairs command
 * patterns with the functions printing their help.
 */
#include "cli/HelpCommand.h"

#include "cli/ContextCommands.h"
#include "cli/StateCommands.h"

namespace veltor::cli {

HelpGroup GeneralHelpGroup() {
  return {" General commands ",
          {" help                                           : this output                         ",
           " quit                                           : exit veltorctl tool                 ",
           " alias                                          : create shortcuts for CLI ",
           " log ctx@node level= log= tail lastrun          : view log files across nodes and contexts "}};
}

HelpTopics SharedHelpTopicsThen(void (*relocateHelp)(), const HelpTopics& own) {
  // `\s+` accepts any run of whitespace between the words. "reset context" shares the help of
  // "delete context", and both relocate patterns lead to the function the caller passed in.
  HelpTopics topics = {
      {R"(set\s+state)", Cmd_SetState::PrintHelp},
      {R"(create\s+context)", Cmd_CtxCreate::PrintHelp},
      {R"(delete\s+context)", Cmd_CtxDelete::PrintHelp},
      {R"(reset\s+context)", Cmd_CtxDelete::PrintHelp},
      {R"(info\s+context)", Cmd_CtxInfo::PrintHelp},
      {R"(set\s+config)", Cmd_CtxSetConfig::PrintHelp},
      {R"(start\s+context)", Cmd_CtxStart::PrintHelp},
      {R"(stop\s+context)", Cmd_CtxStop::PrintHelp},
      {R"(relocate\s+context)", relocateHelp},
      {R"(relocate)", relocateHelp},
      {R"(show\s+config)", Cmd_CtxConfig::PrintHelp},
  };
  // Appended, not merged: an own topic with a pattern already listed stands after the shared entry
  // and does not replace it.
  topics.insert(topics.end(), own.begin(), own.end());
  return topics;
}

}  // namespace veltor::cli
