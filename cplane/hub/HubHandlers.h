#pragma once
// The hub agent's domain command handlers and the helpers they share. Every handler takes the request and
// the task context, returns the whole reply and throws a std::exception whose text becomes the error reply.
// They keep no state: the context tree, the configuration files and the process table are the state.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cplane/TaskContext.h"
#include "idl/vrp.pb.h"

namespace veltor::domain::hub {

// Fills the table with the hub's nine handlers.
void InstallHandlers(DomainHandlerTable& table);

// The path of the named context's veltorHubConfig.xml ("", "default" and "context0": the default context).
// Throws std::runtime_error "Not found context [<name>]  " when it does not exist or the name is not one.
std::string GetContextConfigFile(const std::string& name, const task_context_t& context);
// The context's flow-block compressor code is an IP-call-log code. Throws the configuration reader's errors.
bool HasIPCallLogCompressor(const std::string& configFile);
// Letters, digits, '-' and '_' only (the empty name stands for the default context).
bool ValidContextName(const std::string& name);

// The (ProbeID, Layer) pairs of the context file's Probes list, in document order.
std::vector<std::pair<std::string, int>> GetProbeLayerMappping(const std::string& configFile);

VRP::Message CreateContext(const VRP::Message& request, const task_context_t& context);
VRP::Message DeleteContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StartContext(const VRP::Message& request, const task_context_t& context);
VRP::Message StopContext(const VRP::Message& request, const task_context_t& context);
VRP::Message ConfigContext(const VRP::Message& request, const task_context_t& context);
VRP::Message InfoContext(const VRP::Message& request, const task_context_t& context);
VRP::Message LogRequest(const VRP::Message& request, const task_context_t& context);
VRP::Message NodeConfig(const VRP::Message& request, const task_context_t& context);
VRP::Message Hello(const VRP::Message& request, const task_context_t& context);

}  // namespace veltor::domain::hub
