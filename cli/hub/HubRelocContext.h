#pragma once
// The hub shell's "relocate context": the hub context's metering database, configuration directory and the
// rest of its data tree, and its log directory, moved to another volume; the hub's logrotate files then
// follow the new log directory.

#include "cli/RelocContext.h"

namespace veltor::cli::hub {

class Cmd_RelocContext : public CRelocContext {
 public:
  explicit Cmd_RelocContext(Cmd_State* s);
  static void PrintHelp();

 protected:
  void Relocated(const std::string& hubId) override;
};

}  // namespace veltor::cli::hub
