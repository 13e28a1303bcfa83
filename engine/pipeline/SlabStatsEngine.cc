/*
 * Keeps one process-wide set of factories, created empty on first use; the setter replaces it
 * whole and the getter hands out a reference, without a lock.
 */
#include "engine/pipeline/SlabStatsEngine.h"

namespace veltor::packetpipe {

namespace {
SlabStatsEngineFactories& Factories() {
  static SlabStatsEngineFactories factories;
  return factories;
}
}  // namespace

void SetSlabStatsEngineFactories(SlabStatsEngineFactories factories) { Factories() = std::move(factories); }
const SlabStatsEngineFactories& GetSlabStatsEngineFactories() { return Factories(); }

}  // namespace veltor::packetpipe
