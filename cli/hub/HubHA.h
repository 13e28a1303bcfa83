#pragma once
// The high-availability commands that go to the domain's nodes through the hub agent: "ha check" (each node's
// reachability of the primary and the backup router pair) and "ha switch primary|backup" (every node moved
// to the other pair, the node the shell is connected through last).

#include <string>

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_DomHACheck : public CHandlerBase {
 public:
  explicit Cmd_DomHACheck(Cmd_State* s) : CHandlerBase(s, R"(ha\s+check\s*.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_DomHASwitch : public CHandlerBase {
 public:
  explicit Cmd_DomHASwitch(Cmd_State* s) : CHandlerBase(s, R"(ha\s+switch\s+(primary|backup)\s*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();

  void SwitchNode(const std::string& nodeId, const std::string& mode);
};

// The hub node the session's endpoint leads to: the word after the endpoint's last dot when a hub
// certificate of the configuration root has that id, else the first hub certificate's id; empty when the
// root has none.
std::string ConnectedHubNode(const std::string& endpoint, const std::string& configRoot);

}  // namespace veltor::cli::hub
