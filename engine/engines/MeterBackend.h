#pragma once
// What a meter pipe uses of its back-end engine: the traffic database its records run against, and the
// final-flush flag and the due time its groups read during a global flush. The engines build the traffic
// stats engine (TrafficStatsBackends); tests give a factory over a traffic database of their own.

#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/messaging/PMSQueue.h"

class CXTrafDB;

class IMeterBackend {
 public:
  virtual ~IMeterBackend() = default;
  // The back end's traffic database; lives as long as the back end.
  virtual CXTrafDB& TrafDB() = 0;
  // Marks the next global flush as the last one of the run.
  virtual void SetFinalFlush() = 0;
  virtual bool FinalFlush() const = 0;
  // Marks the next global flush as the last one of the input: no packet reaches the back end after it, only
  // what the feedback brings back of its own flushes.
  virtual void SetInputEnded() {}
  // What falls due by `due` goes with the next global flush (ITrafDBOwner::FlushDueTime).
  virtual void SetFlushDue(const timeval& due) { (void)due; }
};

// Builds back end `id` (decimal text) on the engine's configuration file and feedback queue (may be null);
// throws when the back end cannot be built, so that the meter pipe is not built.
using MeterBackendFactory =
    std::function<std::unique_ptr<IMeterBackend>(const std::string& configFile, const std::string& id, CPMSQueue* feedback)>;

// The back ends of the running engine: a CTrafficStatsEngine (hub link, traffic database) per back end.
MeterBackendFactory TrafficStatsBackends();
