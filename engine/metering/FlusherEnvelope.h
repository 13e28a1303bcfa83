#pragma once
// FLUSHER envelopes as the engine's groups send them: the command, the engine's probe id and the one
// sub-message the command names.

#include "idl/flusher.pb.h"

namespace veltor::metering {

// Clears `msg` for reuse and sets its command and probe id (g_strProbeID). Returns msg.
FLUSHER::Message& StartEnvelope(FLUSHER::Message& msg, FLUSHER::Message::Command command);

// Sends with FLUSHER::Send (which throws on failure) and clears the message, keeping its memory.
void SendEnvelope(void* socket, FLUSHER::Message& msg);
// Sends like SendEnvelope but leaves the message as it is, so that the records of a batch share one
// envelope: each sets its sub-message's fields anew (every one of them, as nothing clears them) and keeps
// the command and probe id.
void SendRecord(void* socket, const FLUSHER::Message& msg);

// The envelopes this thread has sent; a back end sends its flushes from one thread, so the difference over
// one engine flush is what that flush sent.
uint64_t EnvelopesSent();

}  // namespace veltor::metering
