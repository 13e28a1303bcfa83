#pragma once
// Where the engine factory learns how many back-end engines the hub runs for this context: the hub's flush
// endpoints of the context, one per back-end engine, in engine order. The default source asks the node agent
// through the domain client; tests pass their own.

#include <string>
#include <vector>

class IHubBackendPoints {
 public:
  virtual ~IHubBackendPoints() = default;
  // Endpoints of the context's hub (//Domain/Hub of the configuration file). Never throws: a failed lookup
  // gives an empty list.
  virtual std::vector<std::string> GetHubBackendPoints(const std::string& configFile) const = 0;
  // Endpoints of the high-availability partner hub (//Domain/HAPair/Hub); empty when none is configured.
  // Errors of the lookup reach the caller.
  virtual std::vector<std::string> GetHAPairHubBackendPoints(const std::string& configFile) const = 0;
};

// The process's source, shared and stateless.
const IHubBackendPoints& DefaultHubBackendPoints();
