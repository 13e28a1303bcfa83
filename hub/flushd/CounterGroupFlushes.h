#pragma once
// The handlers of a counter group's four flush kinds (interval records, toppers, keys seen, key labels), set
// into the handler table by MakeFlushHandlers.

#include "hub/flushd/FlushHandlers.h"

void AddCounterGroupHandlers(CFlushHandlers& table);
