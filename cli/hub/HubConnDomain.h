#pragma once
// "connect domain" in the hub shell: the hub tree's domain file, a new REQ socket to the hub agent's request
// socket (found by listing the directory of //Domain/LocalReq, else named after the hub certificate), and the
// hub0 check while the domain's agents run.

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

class Cmd_ConnDomain : public CHandlerBase {
 public:
  // "connect domain" alone is taken too, for its usage line.
  explicit Cmd_ConnDomain(Cmd_State* s) : CHandlerBase(s, R"(\s*connect\s*domain(\s.*)?$)") {}
  bool execute(const char* line) override;

  // Whether the connect asks hub0 for an answer while the domain's agents run (not when the session only needs a
  // fresh socket after a failed exchange).
  bool hub_check = true;

 private:
  bool Connect(const std::string& name);
};

// The endpoint of the hub agent behind `localReq` (//Domain/LocalReq): the last entry of its directory named
// after it with ".hub<id>" or ".probe<id>"; while no agent has bound one, the endpoint the agent of the first
// hub certificate of `configRoot` binds ("<localReq>.<id>"), so that the session reaches it once start domain
// runs it; `localReq` itself only without a hub certificate.
std::string FindAgentEndpoint(const std::string& localReq, const std::string& configRoot);

}  // namespace veltor::cli::hub
