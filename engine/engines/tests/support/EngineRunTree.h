#pragma once
// What the tests that run the built engine on a context tree share: the stand-in node agent's answers, a
// tree whose built plug-ins have registered their groups, every group active, and the reading of what a
// stand-in hub took.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/tests/support/ContextTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "idl/flusher.pb.h"
#include "idl/vrp.pb.h"

namespace veltor::test {

// The context runs everywhere, and its flush endpoints are the given ones (back end i flushes to the i-th).
std::optional<VRP::Message> AgentAnswer(const VRP::Message& request, const std::vector<std::string>& flushEndpoints);

// The built plug-ins, root as the run-as user, one-minute flush slices, a sponge window of 0 (no packet after
// a minute mark is stamped into the minute before it, so per-minute buckets compare exactly with tshark's),
// INFO logging; the configuration database made, the plug-ins' groups registered and activated. Throws
// std::runtime_error when the registration's log cannot be opened.
void PrepareMeteringTree(ContextTree& tree);

// The packet store on, keyed by the pass phrase `pass` (its file beside the configuration, mode 0600); a cheap
// key derivation and enough slices that a test's capture is never wrapped. Other Ring keys are the caller's.
void EnablePacketStore(ContextTree& tree, const std::string& pass);

// A directory of Lua plug-in scripts in `tree`, for VELTOR_LUA_PATHS, made as the code-file trust check wants
// it (the caller's, written by nobody else): one file per `scripts` entry (file name, then the VeltorPlugin
// fields after its id), where put(format, ...) appends one line to `log`. Returns the directory.
std::string WriteLoggingScripts(const ContextTree& tree, const std::string& log,
                                const std::map<std::string, std::string>& scripts);

// The counters of the statistics pages whose name begins with `page`, summed over the slab statistics files
// of a run-state directory.
std::map<std::string, uint64_t> StatsPageCounters(const std::string& runStateDir, const std::string& page);

// The IDS alert group active (10-second commits, no syslog), an empty flow-marker table, and the Hosts
// group's alert meters (5, 12) plain counts: an engine's alert pipe runs, and its alerts are kept, counted
// and flushed.
void AddIdsAlertGroup(const std::string& configDB);

// The alerts flushed among `messages`, one "source destination signature" line each, sorted.
std::vector<std::string> FlushedAlerts(const std::vector<FLUSHER::Message>& messages);
// Per host, the sum of one meter of the Hosts group over the buckets flushed among `messages` (hosts whose
// sum is 0 left out).
std::map<std::string, long> FlushedHostMeter(const std::vector<FLUSHER::Message>& messages, int meter);
// The same for any counter group, by its GUID text; `withTotals` keeps the group's "SYS:" keys.
std::map<std::string, long> FlushedGroupMeter(const std::vector<FLUSHER::Message>& messages, const std::string& guid,
                                              int meter, bool withTotals = false);
// What the IDS sender (tests/data/ids_sender.py) sends, as FlushedAlerts and FlushedHostMeter give it back:
// its alerts, and per host the alerts from it (meter 5) and to it (meter 12).
extern const std::vector<std::string> kSentAlerts;
extern const std::map<std::string, long> kSentAlertSources, kSentAlertDestinations;

// The built engine's import of `pcap` (run mode "offline") on `tree`, flushing to `hub`, with a stand-in node
// agent that answers for the context while it runs.
RunResult ImportOffline(const ContextTree& tree, const std::string& pcap, const CStandInHub& hub);

// The FLUSHER messages the hub took, once its engine's CLOSE_ENGINE, the last message, is among them
// (bounded wait; the socket delivers in the background). Without it the last message is another.
std::vector<FLUSHER::Message> UntilClosed(const CStandInHub& hub);

}  // namespace veltor::test
