// The local stats engine's per-packet paths: a meter update into the datagram's accumulator (text key, the
// caller's hash word, a flow key with two meters), and a report that becomes a pipeline record. Each
// iteration meters one datagram as a meter plug-in would: several updates, then the datagram is reset.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

namespace {

const GUID kHosts = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
const GUID kApps = {0xC51B48D4, 0x7876, 0x479E, {0xB0, 0xD9, 0xBD, 0x9E, 0xFF, 0x03, 0xCE, 0x2E}};
const GUID kFlows = {0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
constexpr char kFlowKey[] = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";

struct Rig {
  Rig() {
    table.AddGuids({kHosts, kApps}, CActiveGuidTable::kCounterKind);
    table.AddGuids({kFlows}, CActiveGuidTable::kSessionKind);
    table.ResolveTies();
    datagram = std::make_unique<CXDatagram>(&table);
    datagram->SetWireLength(1514);
    engine.SetDatagram(datagram.get());
  }
  CActiveGuidTable table;
  std::unique_ptr<CXDatagram> datagram;
  CLocalStatsEngine engine{nullptr, "bench"};
};

// Per datagram: both hosts and the port into Hosts and Apps (bytes and packets), the flow's two meters.
void BM_MeterOneDatagram(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.engine.UpdateCounterBytes(kHosts, "0A.00.00.01", 0);
    rig.engine.UpdateCounter(kHosts, "0A.00.00.01", 1, 1);
    rig.engine.UpdateCounterBytes(kHosts, "0A.00.00.02", 0);
    rig.engine.UpdateCounter(kHosts, "0A.00.00.02", 1, 1);
    rig.engine.UpdateCounterBytes(kApps, "p-0050", 0);
    rig.engine.UpdateFlowBytes(kFlows, kFlowKey, 0, 1);
    rig.datagram->Meters().Reset();
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_MeterOneDatagram);

void BM_HashedUpdate(benchmark::State& state) {
  Rig rig;
  const uint32_t word = veltor::KeyHashWord("0A.00.00.01", 11);
  for (auto _ : state) {
    rig.engine.UpdateCounterHashed2(kHosts, word, "0A.00.00.01", 0, 1514, 1, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashedUpdate);

// A report that is not a plain meter value: one record built and appended, freed with the datagram's list.
void BM_RecordReport(benchmark::State& state) {
  Rig rig;
  int n = 0;
  for (auto _ : state) {
    rig.engine.UpdateCounterRaw(kHosts, "0A.00.00.01", 0, 1);
    if (++n == 64) {
      rig.datagram->FreeRecords();
      n = 0;
    }
  }
  rig.datagram->FreeRecords();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordReport);

}  // namespace

BENCHMARK_MAIN();
