#pragma once
// The log command both shells register: a log of a context's program, or of a domain process, as one node's
// agent reads it, once or followed ("tail") until the operator interrupts it.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli {

// The filter a "level=" value (DEBUG, INFO, WARN, ERROR, ALERT, FATAL) sends: every label the logger writes
// that is at least as severe (most severe first: EMERG, FATAL, ALERT, CRIT, ERROR, WARN, NOTIC, INFO, DEBUG);
// ".*" for none; any other text itself, so that the agent greps for it.
std::string LevelFilter(const std::string& level);

class Cmd_NodeLog : public CHandlerBase {
 public:
  explicit Cmd_NodeLog(Cmd_State* s) : CHandlerBase(s, R"(\s*log\s.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Log lines printed, over every run of this object.
  int lines = 0;
  // The "Log from" header comes with the first line read, and none without lines (the start's check).
  bool headerWithLines = false;
  // When set, the lines this pattern (RE2) finds, in place of those of the line's "level=": a caller's own
  // choice of lines (the import's summary).
  std::string filter;
};

}  // namespace veltor::cli
