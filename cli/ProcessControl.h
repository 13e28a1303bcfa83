#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltor::cli {

// Gone, or a zombie that its parent has yet to reap (a detached agent's parent may never reap it).
bool ProcessGone(pid_t pid);
// SIGTERM, a bounded wait (5 s), then SIGKILL and a shorter one (2 s); "" once the process is gone, else why not.
std::string TerminateProcess(pid_t pid);
// The arguments of a running process as /proc holds them; empty when it has none or is gone.
std::vector<std::string> ProcessCommandLine(pid_t pid);

}  // namespace veltor::cli
