#include "engine/metering/FlusherEnvelope.h"

#include "engine/EngineGlobals.h"
#include "idl/FlusherFraming.h"

namespace veltor::metering {

FLUSHER::Message& StartEnvelope(FLUSHER::Message& msg, FLUSHER::Message::Command command) {
  msg.Clear();
  msg.set_command(command);
  msg.set_probe_id(g_strProbeID);
  return msg;
}

namespace {
thread_local uint64_t t_sent = 0;
}  // namespace

void SendRecord(void* socket, const FLUSHER::Message& msg) {
  FLUSHER::Send(socket, msg);
  ++t_sent;
}

void SendEnvelope(void* socket, FLUSHER::Message& msg) {
  SendRecord(socket, msg);
  msg.Clear();
}

uint64_t EnvelopesSent() { return t_sent; }

}  // namespace veltor::metering
