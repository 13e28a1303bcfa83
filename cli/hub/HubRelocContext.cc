/*
 * Fits the shared context relocation to the hub node. A constant table supplies the hub's names
 * and messages, and one hook adds a step of the hub's own once a context has been relocated.
 */
#include "cli/hub/HubRelocContext.h"

#include <iostream>

#include "cli/hub/HubInstall.h"

namespace veltor::cli::hub {

namespace {

// Filled by position, so the strings must keep the order of RelocNodeKind's fields: two neighbours
// swapped would still compile and show up only in wrong paths or messages.
const RelocNodeKind kHub = {
    "hub",
    "veltor-hub",
    "veltorHubConfig.xml",
    "meters",
    "** Relocate context : Move backend databases to another volume ",
    "WARNING ! Please check the following before confirmation",
    ".(wait calculating hub workload)..",
    "moving config                      : ",
    "Error moving database slices ",
    ".done.",
    true,
};

}  // namespace

Cmd_RelocContext::Cmd_RelocContext(Cmd_State* s) : CRelocContext(s, kHub) {}

// Runs the hub shell's install command on the same session instead of writing files here; for hub0
// the line is "install logrotate hub0". Its result is not looked at, so this method does not
// report a failed install to its caller.
void Cmd_RelocContext::Relocated(const std::string& hubId) {
  Cmd_InstLogRotate logrotate(state);
  RunCommand(logrotate, ("install logrotate " + hubId).c_str());
}

void Cmd_RelocContext::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  relocate context <domain> <hub> <context>  [target=path] 

Description
-----------
  Relocates the database on the hub node (the main database node) to a different disk volume.
)") << kRed << "  This operation can take time: use a 'screen' or 'tmux' terminal, progress is shown while the data moves."
            << kReset << FormatHelpText(R"(
  On single-node installations also run 'relocate context' on the probe node with veltorctl_probe.

Example
-------
  relocate context domain0 hub0 default            Move the default hub database to the new location
  relocate context domain0 hub0 nf1                Move the nf1 hub database to the new location
  relocate context domain0 hub0 nf target=/opt/nf  Specify location on cmd line itself 
)") << kRed << "  To run from bash script without confirmation prompt " << kReset << FormatHelpText(R"(
  veltorctl_hub 'set state ask_confirm=false; relocate context domain0 hub0 nf target=/opt/nf'

See also
--------
  veltorctl_hub help relocate context 
)") << std::flush;
}

}  // namespace veltor::cli::hub
