#pragma once
// The seam between a slab and its local stats engine, the engine object through which meters count a
// datagram and which the back-end objects provide. The slab asks the process-wide factories for one engine
// bound to itself and, for the feedback stage's group sets, for a temporary one bound to a single datagram.
// Until the engine's start-up registers factories, slabs have no stats engine: the meter stage then counts
// packets but runs no meters, and group sets cannot be metered (counted as lost by the feedback stage).

#include <functional>
#include <memory>

#include "sdk/VeltorEngine.h"

class CXDatagram;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CPipeContext;

// A local stats engine as the pipeline drives it: the meters' IVeltorStatsEngine plus the current datagram.
class ISlabStatsEngine : public IVeltorStatsEngine {
 public:
  ~ISlabStatsEngine() override = default;
  // Makes the datagram the target of the following meter calls.
  virtual void SetDatagram(CXDatagram* datagram) = 0;
};

struct SlabStatsEngineFactories {
  // An engine bound to a slab, named after it, whose broadcasts go to the front-end queue array.
  std::function<std::unique_ptr<ISlabStatsEngine>(CPipeContext& slab, CPMSQueueArray* frontEnd)> forSlab;
  // A temporary engine whose records go with one datagram.
  std::function<std::unique_ptr<ISlabStatsEngine>(CXDatagram& datagram, const char* name)> forDatagram;
};

// Set once by the engine's start-up before any capture stage builds its slabs; slabs built earlier keep what
// they got.
void SetSlabStatsEngineFactories(SlabStatsEngineFactories factories);
const SlabStatsEngineFactories& GetSlabStatsEngineFactories();

}  // namespace veltor::packetpipe
