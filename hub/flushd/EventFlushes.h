#pragma once
// The flush handlers of alert, resource and full-text document groups, set into the handler table by
// MakeFlushHandlers. Documents run under the //StatsEngine/FTSFlushBudget time budget.

#include "hub/flushd/FlushHandlers.h"

void AddEventHandlers(CFlushHandlers& table);
