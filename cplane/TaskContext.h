#pragma once
// What a node's domain command handlers receive and return, and the table that binds them to commands.
// Every agent fills one table through its InstallHandlers; the command executor (CmdExecThread.h) runs it.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "idl/Deadline.h"
#include "idl/vrp.pb.h"

// The execution context handed to every handler, by const reference: a handler reads the node's settings
// and may leave actions in postReplyActions, which the executor runs once the reply has gone out (work that
// must not delay the caller, or must happen after it was answered, such as restarting the agent itself).
struct task_context_t {
  std::string configFile;        // the agent's control-plane configuration file
  std::string nodeId;            // this node's id, such as probe0
  std::string internalEndpoint;  // the endpoint the executor's REP socket binds
  std::string logPrefix;         // "[CFGEXC][" + node id + "]"
  mutable std::vector<std::function<void()>> postReplyActions;
};

// A handler returns the whole reply (command and sub-message set), or throws a std::exception whose text
// the executor answers in an ERROR_RESPONSE. It may run on the executor's thread or, for a request with
// run_async set, on a thread of its own with its own copies of the request and the context.
using DomainCommandHandler = std::function<VRP::Message(const VRP::Message&, const task_context_t&)>;
// At most one handler per command code.
using DomainHandlerTable = std::map<VRP::Message_Command, DomainCommandHandler>;
// The agent's InstallHandlers: called once, on the executor's thread, before the first request.
using DomainHandlerInstaller = std::function<void(DomainHandlerTable&)>;

// How long a handler may watch the start of a program it starts before it answers `request`: until shortly
// before its caller stops waiting (a quarter second is left for the answer's way back), or 30 s for a request
// that names no deadline, and for an asynchronous one, whose deadline is that of its first answer (the token)
// while its caller then polls for the final one.
inline std::chrono::milliseconds StartWatchTime(const VRP::Message& request) {
  if (request.run_async()) return std::chrono::seconds(30);
  return VRP::TimeToAnswer(request, std::chrono::seconds(30), std::chrono::milliseconds(250));
}
