#pragma once
// The publish/subscribe manager's end of "inproc://enginepub" for the publication tests: a context with a
// PULL socket bound there, and a group whose PublishStabber publishes into it. The calling thread's
// publishing socket is released before the context ends.

#include <string>

#include "engine/metering/Flushable.h"
#include "idl/ZmqSocket.h"

namespace veltor::test {

class PubGroup : public IFlushable {
 public:
  PubGroup() : IFlushable(nullptr) {}
  bool GlobalFlush(const timeval&) override { return true; }
};

class PubSink {
 public:
  PubSink();
  ~PubSink();
  void* context() const { return m_ctx.get(); }
  // The next publication, or "(none)" after `timeoutMs`.
  std::string Next(int timeoutMs = 5000);
  // True when no publication is waiting.
  bool Empty();

 private:
  VRP::CZmqContext m_ctx;
  VRP::CZmqSocket m_pull;
};

}  // namespace veltor::test
