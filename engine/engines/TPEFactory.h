#pragma once
// Builds the processing engine for a run mode. Runs once, on the main thread, while the process still holds
// the rights it was started with (engine constructors open capture devices and sockets).

#include <memory>
#include <string>

#include "engine/engines/HubBackendPoints.h"
#include "engine/engines/TPE.h"

class CTPEFactory {
 public:
  // The engine for `runMode` (compared exactly), with as many back-end engines as the hub reports for the
  // context (the partner hub's count when the hub reports none). `inputPath` is the capture file or
  // directory of the offline modes and the script of the lua mode; `engineArgs` goes to the Lua engine;
  // `outputPath` and `keyPass` are accepted and not used.
  // Returns null after logging why (no back-end engines, empty configuration path, unknown run mode,
  // missing input). Throws std::runtime_error for a run mode this build cannot make, and lets through the
  // errors of the partner-hub lookup and of the engines' constructors (std::domain_error when an engine
  // refuses its parameters).
  static std::unique_ptr<CTPE> Create(const std::string& runMode, const std::string& configFile,
                                      const std::string& inputPath, const std::string& outputPath,
                                      const std::string& engineArgs, const std::string& keyPass);
  // The same with the hub's endpoints taken from `hub`.
  static std::unique_ptr<CTPE> Create(const std::string& runMode, const std::string& configFile,
                                      const std::string& inputPath, const std::string& outputPath,
                                      const std::string& engineArgs, const std::string& keyPass,
                                      const IHubBackendPoints& hub);
};
