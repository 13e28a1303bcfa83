/*
 * Gathers the handlers of all group kinds into one table, which FlushHandlers hands out by const
 * reference.
 */
#include "hub/flushd/FlushHandlers.h"

#include "hub/flushd/CounterGroupFlushes.h"
#include "hub/flushd/EdgeFlushes.h"
#include "hub/flushd/EventFlushes.h"
#include "hub/flushd/FlowFlushes.h"
#include "hub/flushd/FlushScheduler.h"

namespace {

CFlushHandlers MakeFlushHandlers() {
  CFlushHandlers table;
  AddCounterGroupHandlers(table);
  AddFlowHandlers(table);
  AddEdgeHandlers(table);
  AddEventHandlers(table);
  table.makeScheduler = [](const std::string& configFile) -> std::unique_ptr<IPostFlushEvents> {
    return std::make_unique<CFlushScheduler>(configFile);
  };
  return table;
}

}  // namespace

// Initialisation of a local static runs once even when several threads call together, and the
// const table needs no lock afterwards.
const CFlushHandlers& FlushHandlers() {
  static const CFlushHandlers table = MakeFlushHandlers();
  return table;
}
