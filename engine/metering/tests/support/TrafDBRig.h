#pragma once
// A traffic database on a real configuration database in a scratch directory, flushing into a FlushSink,
// with the engine's feedback queue drained back into it as the meter pipeline would.

#include <functional>
#include <memory>
#include <string>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/TrafficDB.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/tests/support/FlushSink.h"

namespace veltor::test {

class TrafDBRig {
 public:
  // `rows` go into a fresh configuration database. The traffic database is built and initialised; Init's
  // result is in `initialised`. `beforeInit` registers group kinds.
  explicit TrafDBRig(const std::string& rows, const std::string& instanceId = "0",
                     CTrafficStatsEngine::ItemTCAFactory tcas = {}, const std::string& xmlExtra = "",
                     const std::function<void(CXTrafDB&)>& beforeInit = {});
  // Executes every record the groups and the flush posted to the feedback queue; returns their number.
  int DrainFeedback();
  // Drops what the feedback queue holds.
  void DiscardFeedback();

  TempDir dir;
  std::string configDb;
  std::string configFile;
  FlushSink sink;
  CPMSQueue feedback;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXTrafDB> trafdb;
  bool initialised = false;
};

}  // namespace veltor::test
