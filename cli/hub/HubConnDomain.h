#pragma once
// "connect domain" in the hub shell: the hub tree's domain file, a new REQ socket to the hub agent's request
// socket (found by listing the directory of //Domain/LocalReq), and the hub0 check while the domain's agents
// run.

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_ConnDomain : public CHandlerBase {
 public:
  explicit Cmd_ConnDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*connect\s*domain\s.*$)") {}
  bool execute(const char* line) override;

 private:
  bool Connect(const std::string& name);
};

// The endpoint of the hub agent behind `localReq` (//Domain/LocalReq): the last entry of its directory named
// after it with ".hub<id>" or ".probe<id>", else `localReq` itself.
std::string FindAgentEndpoint(const std::string& localReq);

}  // namespace veltor::cli::hub
