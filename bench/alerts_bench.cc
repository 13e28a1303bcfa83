// Alert items through an alert group: threshold records added with CXAlertGroup::Update, then the group's
// flush of those items to the socket.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/FlushDrain.h"
#include "common/KeyTexts.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/AlertGroup.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"

namespace {

// One threshold record is built up front and fed to the group repeatedly, then a flush sends what
// the group gathered to the drain's PUSH socket, whose other end a thread empties. The drain is
// declared first so that it outlives the engine and group using its socket.
void BM_AlertGroupUpdateAndFlush(benchmark::State& state) {
  g_strProbeID = "bench";
  veltor::bench::FlushDrain drain("inproc://alerts-bench");
  CTrafficStatsEngine::Settings s;
  s.flushSocket = drain.push;
  CTrafficStatsEngine engine(s);
  CXAlertGroup group(&engine);
  const GUID g = MiscUtils::ParseGUIDString(CXAlertGroup::kThresholdGroup);
  group.Init(g, "Thresholds", "");
  const timeval t{1700000000, 0};
  PMS_BASE* rec = NewPMS_AL_TCA(&t, &g, 1, 1, "ALARM",
                                "Item [{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86},0A.00.00.01,0] is now 1000  Hi=500, Lo=0[a| 10.0.0.1]");
  // A view into rec, not a copy, so rec is freed only after the loop.
  const auto* tca = reinterpret_cast<const PMS_ALERT_UPDATE_TCA*>(rec);
  const int items = static_cast<int>(state.range(0));
  // Each flush falls on the next whole minute: the first is at 28333335 * 60 = 1700000100.
  long minute = 1700000040 / 60;
  for (auto _ : state) {
    for (int i = 0; i < items; ++i) group.Update(tca);
    group.GlobalFlush({++minute * 60, 0});
  }
  state.SetItemsProcessed(state.iterations() * items);
  FreePMS(rec);
}
BENCHMARK(BM_AlertGroupUpdateAndFlush)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
