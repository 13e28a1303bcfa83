#pragma once
// The hub shell's session: the shared state with the hub's prompt forms, its reconnect (a "connect domain" of
// the hub shell's own that reports what it does) and its start values.

#include "cli/ShellFramework.h"

namespace veltor::cli::hub {

extern const char* const kVersion;

class CHubState : public Cmd_State {
 public:
  // Start values; `installedPrefix` (InstalledPrefix) replaces /usr/local in the prefix and the search path.
  explicit CHubState(const std::string& installedPrefix);
  void Prompt() override;
  void Reconnect() override;
};

}  // namespace veltor::cli::hub
