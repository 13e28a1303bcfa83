#pragma once
// The run tests' import into the built flush daemon.

#include <functional>
#include <string>

#include "engine/app/tests/support/ContextTree.h"
#include "hub/flushd/tests/support/HubTree.h"

namespace veltor::test {

// Writes `hub` for the context tree's probe ("probe7", engine 0), starts the built flush daemon on it, runs
// `import` with the hub's endpoint, waits until the engine has closed at the hub and stops the daemon, so its
// stores are whole when the caller reads them. Failures are gtest assertions: check HasFatalFailure().
void ImportIntoFlushd(HubTree& hub, const ContextTree& tree,
                      const std::function<RunResult(const std::string& endpoint)>& import);

// The Hosts group's stored toppers of the newest slice (the run's last flush carries them), per host
// "key|sum\n" of the topper table `table` ("TOPS_00" bytes, "TOPS_03" packets), read with sqlite3; group
// totals left out.
std::string StoredHostToppers(const HubTree& hub, const char* table);
// Expects the Hosts group's toppers of the hub's newest slice (its topper file, read with sqlite3) to rank each
// host by the bytes (meter 0) and packets (meter 3) that tshark counts for it over `pcap`.
void ExpectHostToppersAsTsharkCounts(const HubTree& hub, const std::string& pcap);

}  // namespace veltor::test
