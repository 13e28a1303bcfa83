#pragma once
// The threshold-alert factories a back end hands to its counter groups and session trackers.

#include "engine/metering/TrafDBOwner.h"

ITrafDBOwner::ItemTCAFactory CounterItemTCAFactory();
ITrafDBOwner::SessTrackerTCAFactory SessTrackerTCAFactory();
