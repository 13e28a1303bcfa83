#pragma once
// Priming of the context's configuration database during start-up: the running configuration is fetched
// from the domain's configuration node, the plug-ins register their groups and protocols in the copy, and
// the primed database goes back to the node. The start-up runs it twice on one primer, once with the rights
// the engine was started with and once after the privilege drop.

#include <memory>
#include <string>

class IConfigDBPrimer {
 public:
  virtual ~IConfigDBPrimer() = default;
  // Before the processing engine is created: makes the database root's directories and downloads the
  // running configuration. False when no domain node answers. Configuration errors throw.
  virtual bool PrimePrivileged() = 0;
  // After the privilege drop: downloads again unless the privileged run of this primer downloaded and
  // handed over the configuration, primes the database through a plug-in context, applies the context's
  // preset and uploads the result. False when no domain node answers or the plug-ins fail. Configuration
  // errors throw.
  virtual bool PrimeUnprivileged() = 0;
};

// The primer for a context configuration file.
std::unique_ptr<IConfigDBPrimer> MakeConfigDBPrimer(const std::string& configFile);
