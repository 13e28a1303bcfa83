// The local stats engine's per-packet paths: a meter update into the datagram's accumulator (text key, the
// caller's hash word, a flow key with two meters), and a report that becomes a pipeline record. Each
// iteration meters one datagram as a meter plug-in would: several updates, then the datagram is reset.

#include <benchmark/benchmark.h>

#include <cstdio>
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

// A datagram as the engine's context meters it: fifteen updates into eight of forty active groups (both hosts
// twice each, the ports, the protocol, the flow, the country and ASN pairs), key lengths 1 to 41 bytes,
// each datagram a different host pair. The accumulator's per-update path: group lookup, key find, meters.
void BM_MeterContextDatagram(benchmark::State& state) {
  std::vector<GUID> groups;
  for (uint32_t i = 0; i < 37; ++i)
    groups.push_back(GUID{0x10000000u + i * 0x01010101u, static_cast<uint16_t>(0x1000 + 7 * i),
                          static_cast<uint16_t>(0x4000 + 13 * i), {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                                                    static_cast<uint8_t>(i)}});
  CActiveGuidTable table;
  std::vector<GUID> counters = groups;
  counters.push_back(kHosts);
  counters.push_back(kApps);
  table.AddGuids(counters, CActiveGuidTable::kCounterKind);
  table.AddGuids({kFlows}, CActiveGuidTable::kSessionKind);
  table.ResolveTies();
  auto datagram = std::make_unique<CXDatagram>(&table);
  datagram->SetWireLength(1514);
  CLocalStatsEngine engine{nullptr, "bench"};
  engine.SetDatagram(datagram.get());
  constexpr int kPairs = 64;
  std::vector<std::string> a, b, flows;
  for (int i = 0; i < kPairs; ++i) {
    char x[16], y[16], f[64];
    snprintf(x, sizeof x, "0A.00.%02X.%02X", i / 16, i % 16 + 1);
    snprintf(y, sizeof y, "C0.A8.%02X.%02X", i % 7, i + 2);
    snprintf(f, sizeof f, "06A:%s:p-%04X_%s:p-0050", x, 0x9C40 + i, y);
    a.emplace_back(x);
    b.emplace_back(y);
    flows.emplace_back(f);
  }
  const GUID& ports = groups[3];
  const GUID& protocols = groups[11];
  const GUID& countries = groups[20];
  const GUID& asns = groups[29];
  const uint32_t tcp = veltor::KeyHashWord("6", 1);
  int n = 0;
  for (auto _ : state) {
    const char* src = a[n].c_str();
    const char* dst = b[n].c_str();
    engine.UpdateCounterBytes(kHosts, src, 0);
    engine.UpdateCounter(kHosts, src, 1, 1);
    engine.UpdateCounterBytes(kHosts, dst, 2);
    engine.UpdateCounter(kHosts, dst, 3, 1);
    engine.UpdateCounterOne(kApps, 6, "p-0050", 0);
    engine.UpdateCounter(kApps, "p-0050", 1, 1);
    engine.UpdateCounterOne(ports, 6, "p-0050", 0);
    engine.UpdateCounterOne(ports, 6, "p-9C40", 1);
    engine.UpdateCounterBytesHashed(protocols, tcp, "6", 0);
    engine.UpdateFlowBytes(kFlows, flows[n].c_str(), 0, 1);
    engine.UpdateCounterBytes(countries, "US", 0);
    engine.UpdateCounterBytes(countries, "DE", 1);
    engine.UpdateCounterBytes(asns, "AS15169", 0);
    engine.UpdateCounterBytes(asns, "AS3320", 1);
    engine.UpdateCounter(groups[36], src, 4, 1);
    datagram->Meters().Reset();
    n = (n + 1) % kPairs;
  }
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_MeterContextDatagram);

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
