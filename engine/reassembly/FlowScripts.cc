/*
 * Keeps the process-wide script discovery in one atomic pointer, null until set and never deleted
 * here.
 */
#include "engine/reassembly/FlowScripts.h"

#include <atomic>

namespace veltor::packetpipe {

namespace {
std::atomic<IFlowScriptDiscovery*> g_discovery{nullptr};
}

void SetFlowScriptDiscovery(IFlowScriptDiscovery* discovery) { g_discovery.store(discovery); }
IFlowScriptDiscovery* FlowScriptDiscovery() { return g_discovery.load(); }

}  // namespace veltor::packetpipe
