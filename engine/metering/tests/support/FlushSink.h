#pragma once
// The receiving end of a flush socket for the metering tests: a PULL socket on a fresh inproc endpoint and
// the PUSH socket the code under test sends on. Collect() reads every message sent so far, in order, by
// sending a NOOP marker behind them and reading up to it.

#include <string>
#include <vector>

#include "idl/ZmqSocket.h"
#include "idl/flusher.pb.h"

namespace veltor::test {

class FlushSink {
 public:
  FlushSink();
  // The socket to hand to flushers.
  void* socket() const { return m_push.get(); }
  void* context() const { return m_ctx.get(); }
  std::vector<FLUSHER::Message> Collect();

 private:
  VRP::CZmqContext m_ctx;
  VRP::CZmqSocket m_pull;
  VRP::CZmqSocket m_push;
};

// The command numbers of a sequence of messages.
std::vector<int> Commands(const std::vector<FLUSHER::Message>& msgs);

}  // namespace veltor::test
