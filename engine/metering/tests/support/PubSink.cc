/*
 * Binds a PULL socket to the in-process publication endpoint and reads it under a poll, so a
 * missing message gives a test a result instead of a hang.
 */
#include "engine/metering/tests/support/PubSink.h"

#include <zmq.h>

#include <vector>

namespace veltor::test {

PubSink::PubSink() : m_pull(m_ctx.get(), ZMQ_PULL) {
  m_pull.SetOption(ZMQ_LINGER, 0);
  m_pull.Bind("inproc://enginepub");
}

PubSink::~PubSink() {
  // Ending a ZeroMQ context waits for its open sockets, so they go first.
  IFlushable::ReleasePublisher();
  m_pull.Close();
}

std::string PubSink::Next(int timeoutMs) {
  zmq_pollitem_t item{m_pull.get(), 0, ZMQ_POLLIN, 0};
  if (zmq_poll(&item, 1, timeoutMs) != 1) return "(none)";
  std::vector<char> buf(1 << 20);
  const int n = zmq_recv(m_pull.get(), buf.data(), buf.size(), ZMQ_DONTWAIT);
  return n < 0 ? "(none)" : std::string(buf.data(), static_cast<size_t>(n));
}

bool PubSink::Empty() {
  zmq_pollitem_t item{m_pull.get(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, 0) == 0;
}

}  // namespace veltor::test
