#pragma once
// What the tests that run the built engine on a context tree share: the stand-in node agent's answers and
// a tree whose built plug-ins have registered their groups, every group active.

#include <optional>
#include <string>
#include <vector>

#include "engine/app/tests/support/ContextTree.h"
#include "idl/flusher.pb.h"
#include "idl/vrp.pb.h"

namespace veltor::test {

class CStandInHub;

// The context runs everywhere, and its flush endpoints are the given ones (back end i flushes to the i-th).
std::optional<VRP::Message> AgentAnswer(const VRP::Message& request, const std::vector<std::string>& flushEndpoints);

// The built plug-ins, root as the run-as user, one-minute flush slices, a sponge window of 0 (no packet after
// a minute mark is stamped into the minute before it, so per-minute buckets compare exactly with tshark's),
// INFO logging; the configuration database made, the plug-ins' groups registered and activated.
void PrepareMeteringTree(ContextTree& tree);

// Every FLUSHER frame the stand-in hub took, once CLOSE_ENGINE, the engine's last message, is among them
// (the socket delivers in the background); a test failure with `log` when it does not come.
std::vector<FLUSHER::Message> FramesUntilClosed(CStandInHub& hub, const std::string& log);

}  // namespace veltor::test
