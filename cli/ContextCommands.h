#pragma once
// The context commands both shells register: start and stop context, info context, show config and set
// config. Each sends one request per node of the domain (or the one node named by "<ctx>@<node>", which
// stays the session's node target for the rest of the typed command) and prints one result per node.

#include <set>
#include <string>
#include <vector>

#include "cli/ShellFramework.h"

namespace veltor::cli {

// The context text of a command line: "<ctx>@<node>" names the node target (the last "@" splits) and
// answers the context part; otherwise the text itself.
std::string ApplyContextArgument(Cmd_State* state, const std::string& text);

class Cmd_CtxStart : public CHandlerBase {
 public:
  explicit Cmd_CtxStart(Cmd_State* s) : CHandlerBase(s, R"(\s*start\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Nodes that said they do not hold the context: skipped, not failed (set by the start of all contexts).
  std::set<std::string> lacking;
};

class Cmd_CtxStop : public CHandlerBase {
 public:
  explicit Cmd_CtxStop(Cmd_State* s) : CHandlerBase(s, R"(\s*stop\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Nodes that said they do not hold the context: skipped, not failed (set by the stop of all contexts).
  std::set<std::string> lacking;
};

class Cmd_CtxInfo : public CHandlerBase {
 public:
  explicit Cmd_CtxInfo(Cmd_State* s) : CHandlerBase(s, R"(\s*info\s*context.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Rows any node returned, over every run of this object.
  int rows = 0;
  // Whether every row of the last run was running.
  bool all_running = true;
};

class Cmd_CtxConfig : public CHandlerBase {
 public:
  explicit Cmd_CtxConfig(Cmd_State* s) : CHandlerBase(s, R"(\s*show\s*config\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxSetConfig : public CHandlerBase {
 public:
  explicit Cmd_CtxSetConfig(Cmd_State* s) : CHandlerBase(s, R"(\s*set\s*config.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

class Cmd_CtxCreate : public CHandlerBase {
 public:
  explicit Cmd_CtxCreate(Cmd_State* s) : CHandlerBase(s, R"(\s*create\s*context\s*.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// delete context and reset context (which keeps the configuration). A node that answers an error, or nothing
// within the session's time-out, has its row say so and makes the command answer false.
class Cmd_CtxDelete : public CHandlerBase {
 public:
  explicit Cmd_CtxDelete(Cmd_State* s) : CHandlerBase(s, R"(\s*(reset|delete)\s*context\s*.*$)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // For a caller that must stop the context first (importpcap): the question asked ahead (what each node
  // would erase, then the YES), true with `confirmed` set when the operator agreed; where this command may not
  // ask, whether it may go on unasked (a debug context) or refuses, said now, before anything is stopped.
  bool AgreeAhead(const std::string& name);
  // The operator agreed already: execute asks nothing and lists nothing again.
  bool confirmed = false;

 private:
  // Whether the context of the typed text may lose its data without a question; the refusal said when not.
  static bool MayGoUnasked(const std::string& text);
  // What each node would erase (when `show`, under the review's heading with `header`), a node of this machine
  // that holds the context but is not listed, and a node whose data could not be listed (with why), included;
  // false when the node list failed, when a node other than config0 runs the context and `runningAborts`, or
  // when every node answered and none holds it (not_found, said by the caller).
  bool Review(const std::string& name, bool runningAborts, bool show, bool header = false);
  bool AskToProceed();
  // The logrotate files of this machine's hubs that no longer hold the context (a delete whose part on a hub was
  // not known left them), removed; whether there were any.
  bool ClearLeftovers(const std::string& name);
  static void PrintNotFound(const std::string& name);
  bool not_found = false;
  // The nodes whose answer to the review listed none of the context: the delete skips them.
  std::set<std::string> not_held;
};

// The hub tasks' logrotate file of one hub context of the installation at `prefix`:
// "/etc/logrotate.d/veltor-hubtasks.<domain>_<hub>_<suffix>-<digest>", the suffix being what follows "context"
// in the context directory's name ("0", "_nf1") and the digest the first 8 hex digits of the SHA-1 of the
// installation's canonical prefix, so that two installations on one machine never share a file. Its name has
// no dot after the first, so logrotate never takes it for a file to skip. Throws std::invalid_argument unless
// the domain, hub and context directory have their id forms. Every command that writes or removes the file
// names it by this.
std::string HubTasksLogrotateFile(const std::string& prefix, const std::string& domain, const std::string& hub,
                                  const std::string& contextDir);

// Writes the hub context's logrotate file (when /etc/logrotate.d is a directory): the template
// hubtasks.logrotate of the context's //App/DataDirectory with "VXLOGDIR" replaced by its //Logging/Logdir.
// logrotate runs the file as root and the context file is the domain account's, so the data directory must
// lie in the installation's share/veltor-hub, the template must be one only root may change, and the log
// directory must be one plain absolute path (letters, digits and / . _ + @ = , : -) inside the domain's log
// tree or the context's recorded place (RelocatedContexts.h); anything else is refused (PathRefused names
// the file, the key and the value). A file an earlier release wrote for the same logs under the name
// "veltor-hubtasks.<hub>_<suffix>" goes. Throws on a missing key, a refused value, an untrusted or missing
// template, or a write failure.
void WriteHubTasksLogrotate(const std::string& prefix, const std::string& domain, const std::string& hub,
                            const std::string& contextDir);

// Removes the hub context's logrotate file, and one an earlier release wrote for this context's logs, each
// with a "Removed logrotate.d file" line; nothing when there is none.
void RemoveHubTasksLogrotate(const std::string& prefix, const std::string& domain, const std::string& hub,
                             const std::string& contextDir);

// The hub ids of the domain's hub directories on this installation (none for a name that is no domain id).
std::vector<std::string> LocalHubsOf(const std::string& prefix, const std::string& domain);

}  // namespace veltor::cli
