#pragma once
// The probe agent's domain command handlers and the table that binds them. Every handler takes the whole
// request and the executor's task context, returns the whole reply or throws (the executor answers the
// text in an ERROR_RESPONSE); they keep no state of their own and may run on several threads at once.

#include <string>
#include <vector>

#include "cplane/TaskContext.h"
#include "idl/vrp.pb.h"

namespace veltor::domain::probe {

VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context);
VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context);
VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context);
VRP::Message ContextConfig(const VRP::Message& request, const task_context_t& context);
VRP::Message StartContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StopContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StopBulkping(const VRP::Message& request, const task_context_t& context);
VRP::Message StartSnort(const VRP::Message& request, const task_context_t& context);
VRP::Message SendPipeEOF(const VRP::Message& request, const task_context_t& context);
VRP::Message StartBulkping(const VRP::Message& request, const task_context_t& context);
VRP::Message ProbeStatsRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message LogRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message PcapSlices(const VRP::Message& request, const task_context_t& context);
VRP::Message SubscribeCtl(const VRP::Message& request, const task_context_t& context);
VRP::Message PcapRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message GrepRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message FileRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message RunTool(const VRP::Message& request, const task_context_t& context);
VRP::Message InfoToolRequest(const VRP::Message& request, const task_context_t& context);

// A feed refresh (field 3): downloads the feed's files from config0 through the agent's own requester into
// a private directory, compiles them (ThreatFeeds.h) and removes the directory. A refresh whose files did
// not all arrive compiles nothing; a failed download or compile is answered with an error naming it.
VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context);
// Whether the agent serves the backup router pair ("backup-ha"); its HELLO says so. Set once at start-up.
void SetBackupMode(bool backup);
// The capabilities an engine needs to capture live (CAP_NET_RAW, CAP_NET_ADMIN): the agent keeps them when it
// leaves root and hands them to the engines it starts, nothing else.
std::vector<int> CaptureCapabilities();

// At the agent's start: the engine each context's PID file names, when it runs that context's file (an engine an
// earlier agent started and left running), is watched by the reaper (CEngineReaper::Adopt), so that its end
// without a stop of this agent is said as that of an engine the agent started. `configFile` and `nodeId` are the
// agent's.
void WatchRunningEngines(const std::string& configFile, const std::string& nodeId);

// Fills the executor's table with the probe's commands. A command without an entry is answered with the
// executor's unknown-command error.
void InstallHandlers(DomainHandlerTable& table);

}  // namespace veltor::domain::probe
