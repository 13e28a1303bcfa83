#pragma once
// The daemon's stop: a SIGTERM (or SIGINT) makes the signal thread call RequestStop, which shuts down every
// registered ZeroMQ context so that each flusher's blocking receive returns; the flushers then end in order
// (dispatchers hand what they hold to their layer threads, which store it and roll back an open group).

namespace flushd {

void RequestStop();
bool StopRequested();
// A context whose receives the stop must interrupt; one registered after the stop is shut down at once.
// Unregister before zmq_ctx_term.
void RegisterContext(void* context);
void UnregisterContext(void* context);

}  // namespace flushd
