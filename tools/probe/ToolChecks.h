#pragma once
// What the probe tools check before they read or write anything, said the same way by each: a context
// configuration that does not load, an output that cannot be made, and the seconds of a window.

#include <cstdint>
#include <string>

namespace veltor::packetpipe {

// Why the configuration file cannot serve a tool, naming it ("the configuration /x.xml cannot be loaded:
// Failed to load XML file: ..."); empty when it loads.
std::string ConfigurationProblem(const std::string& config);

// Why the output `path` cannot be made, given the system's reason `why`: "its directory /d does not exist"
// when that is so (the one reason the user mends at once), else `why` itself.
std::string OutputProblem(const std::string& path, const std::string& why);

// A window end of the command line: whole decimal seconds the store's unsigned ones hold, 0 (1970) to
// 4294967295 (2106). False after `what` and the refusal on standard error.
bool ReadWindowSeconds(const char* text, const char* what, uint32_t& out);

}  // namespace veltor::packetpipe
