#pragma once
// The probe agent's domain command handlers and the table that binds them. Every handler takes the whole
// request and the executor's task context, returns the whole reply or throws (the executor answers the
// text in an ERROR_RESPONSE); they keep no state of their own and may run on several threads at once.

#include <string>

#include "cplane/TaskContext.h"
#include "idl/vrp.pb.h"

namespace veltor::domain::probe {

// The pass phrase written into every new context's "ringpass.txt" when the node's configuration has no
// "//Node/ContextRingPass".
extern const char* const kDefaultRingPass;

VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context);
VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context);
VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context);
VRP::Message ContextConfig(const VRP::Message& request, const task_context_t& context);
VRP::Message StartContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StopContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StopBulkping(const VRP::Message& request, const task_context_t& context);

// Fills the executor's table with the probe's commands. Commands whose handlers this agent does not have
// get no entry, so the executor answers them with its unknown-command error.
void InstallHandlers(DomainHandlerTable& table);

}  // namespace veltor::domain::probe
