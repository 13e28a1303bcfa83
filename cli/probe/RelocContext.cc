#include "cli/probe/RelocContext.h"

#include <iostream>

namespace veltor::cli::probe {

namespace {

const RelocNodeKind kProbe = {
    "probe",
    "veltor-probe",
    "veltorProbeConfig.xml",
    "caps",
    "** Relocate context : Move probe packet captures to another volume ",
    "WARNING ! Please review the following carefully ",
    ".(wait calculating workload)..",
    "moving config and setting perms    : ",
    "Error moving PCAP  slices ",
    ".done!",
    false,
};

}  // namespace

Cmd_RelocContext::Cmd_RelocContext(Cmd_State* s) : CRelocContext(s, kProbe) {}

void Cmd_RelocContext::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  relocate context <domain> <probe> <context> 

Description
-----------
  Relocates the probe's database (packet captures, configuration) to another disk volume.
  The context is stopped first, and the new volume must exist.
)") << kRed << "  This operation can take time: use a 'screen' or 'tmux' terminal, progress is shown while the data moves."
            << kReset << FormatHelpText(R"(
  On single-node installations also run 'relocate context' on the hub node with veltorctl_hub.

Example
-------
  relocate context domain0 probe0 default        Move the default probe database to the new location
  relocate context domain0 probe0 nf1            Move the nf1 probe database to the new location

See also
--------
  veltorctl_hub help relocate context 
)") << std::flush;
}

}  // namespace veltor::cli::probe
