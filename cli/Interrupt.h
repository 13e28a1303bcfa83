#pragma once
// The operator's interrupt (Ctrl-C, SIGINT; and SIGTERM): the signal handler only sets a flag, which the
// interactive loop reports after the command ("<interrupted>") and clears. It also writes a byte into a
// self-pipe, so that every wait of the shell polls the pipe beside what it waits for and ends at once: a
// request's reply (the REQ socket), an answer on standard input, a pause between two looks.

#include <csignal>
#include <vector>

namespace veltor::cli {

extern volatile std::sig_atomic_t g_interrupted;

// The handlers of SIGINT and SIGTERM with their self-pipe, and standard input read through the same waits
// (std::cin: an interrupted question reads as the end of input, so its word is empty and nothing is done).
void InstallSignalHandlers();

bool Interrupted();
// Clears the flag and empties the pipe.
void ClearInterrupt();

enum class WaitResult { kReady, kTimeout, kInterrupted, kEnded };
// Until the ZeroMQ socket (or, with a null socket, the file descriptor) has input, the operator interrupts,
// `milliseconds` passed (negative: no bound), or one of `ends` turns readable (kEnded): descriptors readable
// once what they watch has ended, such as the handle of a process the shell started.
WaitResult WaitForInput(void* socket, int fd, int milliseconds, const std::vector<int>& ends = {});

// Sleeps; false as soon as the operator interrupts.
bool PauseUnlessInterrupted(int milliseconds);

}  // namespace veltor::cli
