#pragma once
// The probe shell's "relocate context": the context's packet captures, configuration directory and the rest
// of its data tree, and its log directory, moved to another volume.

#include "cli/RelocContext.h"

namespace veltor::cli::probe {

class Cmd_RelocContext : public CRelocContext {
 public:
  explicit Cmd_RelocContext(Cmd_State* s);
  static void PrintHelp();
};

}  // namespace veltor::cli::probe
