#pragma once
// The backup ("backup-ha") router and configuration agent of a domain on its backup hub node: "ha start
// domain" starts one agent per harouter* and haconfig* certificate of the configuration root, "ha stop
// domain" stops them. The node id drops the "ha", so a backup agent shares the PID file of a primary agent
// of that id; only processes whose command line ends in "backup-ha" are taken for backup agents.

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_DomHAStart : public CHandlerBase {
 public:
  explicit Cmd_DomHAStart(Cmd_State* s) : CHandlerBase(s, R"(\s*ha\s+start\s+domain.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool StartAgent(const std::string& cfg, const std::string& program, const std::string& id, const std::string& cert);
};

class Cmd_DomHAStop : public CHandlerBase {
 public:
  explicit Cmd_DomHAStop(Cmd_State* s) : CHandlerBase(s, R"(\s*ha\s+stop\s+domain.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  bool do_stop(const std::string& cfg, const std::string& program, const std::string& id);
};

}  // namespace veltor::cli::hub
