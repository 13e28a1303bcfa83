#pragma once
// When a message read from a ZeroMQ socket may have arrived, for the deadline a request carries (idl/Deadline.h):
// a thread that waits for its sockets through Wait learns, with Earliest, the earliest moment a message it
// reads next can have come.
//
// A message already waiting when the thread looks is counted from the thread's last look that found none, so a
// request that queued while the thread served others is charged that time. One that wakes the thread's wait
// is counted from then, unless the process has just stood still (SIGSTOP, a paused machine: the request lay
// in the kernel's buffer): a watchdog thread of the process ticks every kTickMs and takes a gap of more than
// kStallMs as a stall, and a message that wakes a wait within kSettleMs of a stall's end is counted from the
// stall's start. Within kSettleMs of a stall a look that finds nothing proves nothing either, since ZeroMQ's
// I/O thread is still taking in what the kernel held. A request that comes that soon after a stall is refused
// as late even when it is not: the safe side, and one the caller is told of.
//
// One clock per thread, over the sockets that thread polls; not thread-safe (the watchdog behind it is).

#include <zmq.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltor::cplane {

class CArrivalClock {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr long kTickMs = 100;
  static constexpr long kStallMs = 600;
  static constexpr long kSettleMs = 100;

  CArrivalClock();

  // zmq_poll over the items for at most `timeoutMs` (-1: until one has input; 0: a look); its result (the
  // number with input, 0 when the time ran out, -1 with errno for zmq_poll's own failures).
  int Wait(zmq_pollitem_t* items, int count, long timeoutMs);

  // The earliest moment a message that one of the polled sockets has now may have arrived.
  Clock::time_point Earliest() const { return m_mark; }

 private:
  Clock::time_point m_mark;
};

// A thread that hands a request to another of the same process labels it with the moment it sent it, from
// which it counted the time left: the receiver, when it comes to the request only after serving another,
// cannot tell whether it came before or after its last look, and would charge it time it was not there.
std::string HandOverLabel(CArrivalClock::Clock::time_point sent);
// The moment a hand-over label among `labels` names; nothing without one.
std::optional<CArrivalClock::Clock::time_point> HandedOverAt(const std::vector<std::string>& labels);

}  // namespace veltor::cplane
