#pragma once
// Importing into a context of the local probe node: importpcap (a capture file or a directory of them),
// importlua (any data through a Lua input-filter script) and importpcap_ids (importpcap, then the IDS alerts
// of the same traffic). None of them sends a request itself: each runs the other commands of the shell on the
// spot (status and start domain, hello, info, create, stop and reset context, set config, start context, probe
// stats, log) against domain0, hub0 and probe0.
//
// Every wait of theirs ends: by the engine's end seen, by a bound, or by Ctrl-C. An engine counts as ended
// only once it was seen: running, or its context's PID file written anew since the start.

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

class Cmd_ImpPcap : public CHandlerBase {
 public:
  explicit Cmd_ImpPcap(Cmd_State* s) : CHandlerBase(s, R"(\s*importpcap\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
  // Follow the engine's log at the end ("tail"), until Ctrl-C.
  bool tail_log = true;
  // Add an overlay layer for IDS alerts to the context before the engine starts.
  bool ids_overlay = false;
};

class Cmd_ImpLua : public CHandlerBase {
 public:
  explicit Cmd_ImpLua(Cmd_State* s) : CHandlerBase(s, R"(\s*importlua\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// Registered ahead of importpcap, whose pattern takes these lines too.
class Cmd_ImpPcapIDS : public CHandlerBase {
 public:
  explicit Cmd_ImpPcapIDS(Cmd_State* s) : CHandlerBase(s, R"(\s*importpcap_ids\s*.*)") {}
  bool execute(const char* line) override;
  static void PrintHelp();
};

// Runs a command object on the line as one step of a sequence (through RunCommand). "<ctx>@<node>" makes that
// node the target of the step only: the steps after it go to every node again.
bool RunStep(CHandlerBase& command, const std::string& line);

// "status domain domain0" (starting the domain when no agent runs) and "hello hub0"; false, with the red lines,
// when hub0 does not answer.
bool DomainAndHubUp(CHandlerBase& self);

// "create context <context>", then the wait until probe0 reports the context's initialization engine run and
// ended (bounded, ended by Ctrl-C); false when either fails.
bool CreateAndInitialize(CHandlerBase& self, const std::string& context);

// The local probe0's configuration file of context `context` ("default" is context0), from the ConfigRoot of
// the session's probe domain file; throws the configuration reader's errors.
std::string LocalContextConfig(Cmd_State* state, const std::string& context);

}  // namespace veltor::cli::probe
