#pragma once
// The process log of the probe-side tools that keep one per run (veltor_ixmgtool, veltor_greptool,
// veltor_dpitool, veltor_cft): a new file from "/tmp/Velt.log.XXXXXX" at DEBUG.

namespace veltor::packetpipe {

// Opens the process logger on a new temporary file, level DEBUG. At exit the file is closed, and removed when
// nothing was written to it (a run refused before it logged anything); a file with lines stays. Without a
// file (mkstemp failed) nothing is logged.
void OpenToolLog();

}  // namespace veltor::packetpipe
