#pragma once
// The orderly stop of a live run. A live capture head never runs out of input by itself, so a termination
// signal asks every head to end its input: at its next return each hands on its slab marked as the end of
// input and null after it, the pipe's output sends "End of pipeline", the back ends run their last flush and
// the engine's Wait returns. A second signal ends the process at once.

#include <cstdint>

namespace veltor::packetpipe {

// Async-signal-safe: lock-free stores.
void RequestLiveStop();
bool LiveStopRequested();
// Milliseconds since the stop was first asked for; -1 while it was not.
int64_t LiveStopAgeMs();
// For a process (or test) that runs a second live pipe after a stop.
void ClearLiveStop();
// SIGTERM and SIGINT ask for the stop; the second one exits with status 128 + its number. SIGPIPE is
// ignored.
void InstallLiveStopHandlers();

}  // namespace veltor::packetpipe
