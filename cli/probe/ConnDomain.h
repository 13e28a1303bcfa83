#pragma once
// "connect domain": the probe tree's domain file, a new REQ socket to the node's own agent at
// //Domain/LocalReq, and the hub clock check while the node's agents run.

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_ConnDomain : public CHandlerBase {
 public:
  // "connect domain" alone is taken too, for its usage line.
  explicit Cmd_ConnDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*connect\s*domain(\s.*)?$)") {}
  bool execute(const char* line) override;

 private:
  bool Connect(const std::string& name, bool driftCheck);
  // One HELLO to hub0; false, with its cause said once, when it got no answer (the session is then connected
  // without the check).
  bool ClockCheck(const std::string& name);
};

}  // namespace veltor::cli::probe
