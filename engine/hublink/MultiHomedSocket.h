#pragma once
// The multi-homed push socket of one back-end engine: a thread that takes the engine's FLUSHER messages on a
// PULL socket and forwards each one to every hub (hub 0 the context's hub, hub 1 its partner) through a PUSH
// socket per hub, so that every hub gets every message, in order. A hub that does not take a message within
// the retry budget, or refuses it, is blackballed: its messages go to its buffer file (FlushBuffer.h)
// instead. At a flush start, at most every //Domain/HealthCheckSeconds, a blackballed hub whose connection
// is up and that takes a NOOP gets its buffer file replayed and returns to data flow. The engine never
// learns of hub failures; it only feels back-pressure while the thread spends a retry budget.
//
// A hub counts as reachable only while a connection to it is up: the thread follows each connection through
// the socket monitor and reads it before every hand-over, and a hub whose connection went down is blackballed
// at its next message (the PUSH sockets also take messages only for a live connection, ZMQ_IMMEDIATE, but
// they learn of a connection's end later than the monitor). A message that reaches neither a hub nor a buffer
// file is counted in an ERROR line. What PUSH cannot protect are the messages a connection already holds when
// its hub dies: those the socket handed over since its last look at the monitor are counted as at risk in a
// WARN line.
//
// Log tag "[MULTIHOME]" followed by the name (the engine number).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/hublink/HubSend.h"
#include "idl/ZmqSocket.h"

enum HUBSTATE_T {
  HUB_DATAFLOW,     // messages are sent to the hub
  HUB_BLACKBALLED,  // messages go to the hub's buffer file
};

// A copyable thread object. Construction reads //Domain/HealthCheckSeconds (default 300) of the engine's
// configuration file (g_strConfigFile) and makes the ZeroMQ context; the thread runs operator() on a copy,
// and every copy shares the context and the stop request. The context ends with the last copy, after the
// thread has closed its sockets.
class CMultiHomedSocket {
 public:
  // Throws the ZeroMQ error form when no context can be made.
  CMultiHomedSocket(std::string name, std::string pullEndpoint, std::vector<std::string> endpoints);
  CMultiHomedSocket(std::string name, std::string pullEndpoint, std::string primary, std::string backup);

  // The thread body. Binds the PULL endpoint and connects the hubs, replays the buffer files left by an
  // earlier run, then forwards until Stop(). A PULL endpoint that cannot be bound ends it at once with an
  // ERROR line.
  void operator()();

  // Asks the thread to end, from any thread and any copy. The thread first forwards (or buffers) every
  // message that reaches its PULL socket up to the engine's CLOSE_ENGINE, its last one (at once when that
  // came in already), or, from an engine that never sends it, until the socket has been quiet for
  // kDrainQuietMs; the engine should close its flush socket before. Then it closes the hub sockets one after
  // the other, each through its drained close (DrainedClose.h): the close waits until the hub has read all
  // its socket holds, giving up after kStopLingerMs without progress, and logs how many messages each
  // blackballed hub has left unsent in its file.
  void Stop() const { m_pStop->Raise(); }

  // "<//App/RunStateDirectory>/zmq-flush-buffer-<name>-<hub>.dat"; throws the configuration reader's
  // std::invalid_argument when the key is missing.
  std::string BufferFileName(int hub) const;

  const std::string& name() const { return m_strName; }

  static constexpr int kStopLingerMs = 2000;
  static constexpr int kDrainQuietMs = 200;

 private:
  friend class CMultiHomedRun;

  std::string m_strName;
  std::shared_ptr<VRP::CZmqContext> m_pContext;
  std::shared_ptr<veltor::hublink::CStopSignal> m_pStop;
  std::string m_strPullEndpoint;
  std::vector<std::string> m_vecEndpoints;
  int32_t m_nHealthCheckSeconds;
};
