#include "engine/alerts/TCAFactories.h"

#include "engine/alerts/TCACounterItem.h"
#include "engine/alerts/TCASessTracker.h"

CTrafficStatsEngine::ItemTCAFactory CounterItemTCAFactory() {
  return [] { return std::make_unique<CXTCACounterItem>(); };
}

CTrafficStatsEngine::SessTrackerTCAFactory SessTrackerTCAFactory() {
  return [] { return std::make_unique<CXTCASessTracker>(); };
}
