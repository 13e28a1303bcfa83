#pragma once
// The threshold-alert factories a back end hands to its counter groups and session trackers.

#include "engine/engines/TrafficStatsEngine.h"

CTrafficStatsEngine::ItemTCAFactory CounterItemTCAFactory();
CTrafficStatsEngine::SessTrackerTCAFactory SessTrackerTCAFactory();
