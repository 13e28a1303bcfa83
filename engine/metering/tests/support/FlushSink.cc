/*
 * Loops flusher messages back inside the process, so a test can read what was sent on the push
 * socket as a list.
 */
#include "engine/metering/tests/support/FlushSink.h"

#include <zmq.h>

#include <stdexcept>

#include "idl/FlusherFraming.h"
#include "idl/tests/support/ZmqEndpoints.h"

namespace veltor::test {

FlushSink::FlushSink() : m_pull(m_ctx.get(), ZMQ_PULL), m_push(m_ctx.get(), ZMQ_PUSH) {
  Bounded(m_pull);
  Bounded(m_push);
  const std::string endpoint = BindFresh(m_pull, Transport::kInproc, "", "flushsink");
  m_push.Connect(endpoint.c_str());
}

// ZeroMQ keeps order on a single connection, so the marker arrives after everything sent earlier
// on m_push and ends the loop without a timeout.
std::vector<FLUSHER::Message> FlushSink::Collect() {
  FLUSHER::Message marker;
  marker.set_command(FLUSHER::Message::NOOP);
  marker.set_probe_id("flush-sink-marker");
  marker.mutable_noop();
  FLUSHER::Send(m_push.get(), marker);
  std::vector<FLUSHER::Message> msgs;
  for (;;) {
    FLUSHER::Message msg;
    FLUSHER::Recv(m_pull.get(), msg);
    // Both fields are compared, so a NOOP with another probe id is still collected.
    if (msg.command() == FLUSHER::Message::NOOP && msg.probe_id() == "flush-sink-marker") return msgs;
    msgs.push_back(std::move(msg));
  }
}

std::vector<int> Commands(const std::vector<FLUSHER::Message>& msgs) {
  std::vector<int> out;
  for (const auto& m : msgs) out.push_back(m.command());
  return out;
}

}  // namespace veltor::test
