#pragma once
// The probe shell's session: the shared state with its reconnect (a quiet "connect domain" of the probe
// shell's own) and its start values.

#include "cli/ShellFramework.h"

namespace veltor::cli::probe {

extern const char* const kVersion;

class CProbeState : public Cmd_State {
 public:
  // Start values; `installedPrefix` (InstalledPrefix) replaces /usr/local in the prefix and the search path.
  explicit CProbeState(const std::string& installedPrefix);
  void Reconnect() override;
  void ReconnectNoDriftCheck() override;
};

}  // namespace veltor::cli::probe
