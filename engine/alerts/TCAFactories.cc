/*
 * Supplies the makers of threshold alerts: each factory's function builds one new, unconfigured
 * alert per call and hands over its ownership.
 */
#include "engine/alerts/TCAFactories.h"

#include "engine/alerts/TCACounterItem.h"
#include "engine/alerts/TCASessTracker.h"

ITrafDBOwner::ItemTCAFactory CounterItemTCAFactory() {
  return [] { return std::make_unique<CXTCACounterItem>(); };
}

ITrafDBOwner::SessTrackerTCAFactory SessTrackerTCAFactory() {
  return [] { return std::make_unique<CXTCASessTracker>(); };
}
