// The derived-group generator stages and the marker stages per datagram, each with 10 definitions of its kind
// (remote offices: 100 branches; flow markers: 10 markers), beside the meter stage (`CFilterGCU` with the
// built plug-in libraries) and the sponge, on the same slabs in the same run. A slab of 64 datagrams, built
// from 4096 generated Ethernet frames (a client in 10.0.0.0/8 with one of 16 servers, TCP to port 80 or UDP
// to port 53) as a capture stage builds them, is parsed by the plug-ins' handlers (not timed), metered by
// the meter stage (timed: "meter_ns") and then handed to the stage (timed: the benchmark's time, and
// "ns/datagram"). "allocs/datagram" counts the heap allocations the stage makes, records included;
// "records/datagram" the records it appends to the datagrams, "keys/datagram" the keys it adds to their
// accumulators.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/FlowCapture.h"
#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pluginhost/Datagram.h"

namespace {

constexpr int kDatagrams = 4096;
constexpr int kSlab = 64;
const char* const kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const char* const kApps = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";

std::string Q(const std::string& s) { return "'" + s + "'"; }
std::string Derived(int kind, int i) {
  char g[40];
  std::snprintf(g, sizeof g, "{%04X%04X-00%02X-4000-8000-0000000000%02X}", 0xD000 + kind * 16 + i, kind, i, kind);
  return g;
}
std::string HostKey(uint32_t a) {
  char k[16];
  std::snprintf(k, sizeof k, "%02X.%02X.%02X.%02X", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return k;
}

// The groups every datagram meters (the plug-ins' MAC, aggregates, network, link-layer and VLAN groups) and
// their keys per datagram: 2, 2, 1, 1 and 1.
const char* const kMac = "{4B09BD22-3B99-40FC-8215-94A430EA0A35}";
const char* const kAggregates = "{393B5EBC-AB41-4387-8F31-8077DB917336}";
const char* const kNetwork = "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}";
const char* const kLinkLayer = "{9F5AD3A9-C74D-46D8-A8A8-DCDD773730BA}";
const char* const kVlan = "{0EC72E9E-3AD2-43FD-8173-74693EEA08D0}";

// Two sets of 10 cross-key definitions, 30 joins per datagram each. Distinct: every definition over its own
// pair of groups, as an operator defines them (5 pairs of two-key groups, 4 joins each by the pairs rule, and
// 5 of a two-key group with a one-key group). Repeated: 5 x Hosts x Hosts and 5 x Hosts x Apps, where the
// later definitions over the same groups copy the first one's joins.
enum CrossKeySet { kDistinctPairs, kRepeatedPairs };
std::string CrossKeyRows(CrossKeySet set) {
  const char* const distinct[10][2] = {{kHosts, kHosts},     {kHosts, kMac},      {kMac, kHosts},
                                       {kHosts, kAggregates}, {kMac, kMac},        {kHosts, kApps},
                                       {kHosts, kNetwork},    {kHosts, kLinkLayer}, {kHosts, kVlan},
                                       {kMac, kApps}};
  std::string sql = "DELETE FROM VELTOR_COUNTER_GROUP_CROSSKEYS;\n";
  for (int i = 0; i < 10; ++i) {
    const char* parent = set == kDistinctPairs ? distinct[i][0] : kHosts;
    const char* crosskey = set == kDistinctPairs ? distinct[i][1] : (i % 2 ? kHosts : kApps);
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, CrosskeyCounterGUID) VALUES (" +
           Q(Derived(4, i)) + "," + Q(parent) + "," + Q(crosskey) + ");\n";
  }
  return sql;
}

std::string Rows() {
  std::string sql = "BEGIN;\n";
  auto group = [&](const std::string& g) {
    sql += "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (" + Q(g) + ",'g','Active');\n";
  };
  for (int kind = 0; kind < 6; ++kind)
    for (int i = 0; i < 10; ++i) group(Derived(kind, i));
  const std::string hosts = kHosts;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID, StatID, Operator, StatVal) "
           "VALUES (" + Q(Derived(0, i)) + "," + Q(hosts) + ",0,'>'," + std::to_string(100 * i) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSETS (id, CounterGUID, ParentCounterGUID, MeterOnlyKeysets) VALUES (" +
           n + "," + Q(Derived(1, i)) + "," + Q(hosts) + ",'true');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSET_KEYS (veltor_counter_group_keyset_id, KeysetKey, KeyFrom) VALUES (" +
           n + ",'NET" + n + "','0A." + HostKey(i << 24).substr(0, 2) + ".00.00~0A." + HostKey((i + 1) << 24).substr(0, 2) +
           ".00.00,C0.A8');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESETS (id, CounterGUID, ParentCounterGUID) VALUES (" + n + "," +
           Q(Derived(2, i)) + "," + Q(hosts) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESET_RULES (veltor_counter_group_ruleset_id, TargetKey, TargetRule) "
           "VALUES (" + n + ",'WEB'," + Q(std::string(kApps) + "=p-00" + std::to_string(50 + i)) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID, FilterCounterGUID, FilterKeyList) "
           "VALUES (" + Q(Derived(3, i)) + "," + Q(hosts) + "," + Q(hosts) + "," + Q(HostKey(0xC0A80001 + i)) + ");\n";
    sql += "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardinalCounterGUID, CardID) VALUES (" +
           Q(i % 2 ? hosts : Derived(4, i)) + "," + Q(i % 2 ? std::string(kApps) : hosts) + "," + n + ");\n";
    sql += "INSERT INTO VELTOR_SESS_TAGGER_POLICIES (TaggerName, TaggerRule, TaggerTag, TaggerGroup, RowStatus) "
           "VALUES ('m" + n + "'," + Q(hosts + "=" + HostKey(0xC0A80001 + i)) + "," +
           Q(i % 2 ? "AUTO:h" : "Server" + n) + ",'Hosts','Active');\n";
  }
  for (int o = 0; o < 10; ++o) {
    sql += "INSERT INTO RO_ORGS (id, code) VALUES (" + std::to_string(o) + ",'ORG" + std::to_string(o) + "');\n";
    sql += "INSERT INTO RO_WHITELISTS (ro_org_id, ips, apps) VALUES (" + std::to_string(o) + ",'192.168.0.0/28','80,443');\n";
    for (int b = 0; b < 10; ++b)
      sql += "INSERT INTO RO_BRANCHES (ro_org_id, code, ips) VALUES (" + std::to_string(o) + ",'B" + std::to_string(b) +
             "','10." + std::to_string(o) + "." + std::to_string(b) + ".0/24');\n";
  }
  return sql + CrossKeyRows(kDistinctPairs) + "COMMIT;\n";
}

// Heap allocations while `g_countAllocs` is set (the timed stage only).
std::atomic<bool> g_countAllocs{false};
std::atomic<uint64_t> g_allocs{0};

// A probe context with the three plug-in libraries and the derived rows, its frames and one slab.
struct Bed {
  veltor::bench::ScratchDir scratch;
  std::string dir = scratch.path();
  std::string db = dir + "/VELTORCONFIG.SQDB";
  std::string repeatedDb = dir + "/repeated-crosskeys.sqdb";
  std::unique_ptr<CXPlugInManager> manager;
  std::vector<veltor::test::Frame> frames;
  CPMSQueueArray frontEnd{1};
  std::unique_ptr<veltor::packetpipe::CSlabRing> ring;

  Bed() {
    veltor::bench::InstallPluginLibraries(VELTOR_PLUGIN_DIR, dir);
    const std::string config = veltor::bench::WriteProbeContext(dir);
    veltor::engines::RegisterSlabStatsEngines();
    // The libraries register their groups (Hosts, Apps, the branches...) when the manager loads them; the
    // derived groups go in after, so the slab's table holds both.
    manager = std::make_unique<CXPlugInManager>(config, -1);
    const std::string rows = dir + "/rows.sql";
    std::ofstream(rows) << Rows();
    if (std::system(("sqlite3 '" + db + "' < '" + rows + "'").c_str()) != 0) std::abort();
    ring = std::make_unique<veltor::packetpipe::CSlabRing>(1, manager.get(), kSlab, 0, "genbench", &frontEnd);
    frontEnd.DecHold();
    // The same configuration with the repeated cross-key set, for that stage alone; copied once the slab ring
    // has set up the groups of the plug-ins too.
    std::ofstream(rows) << CrossKeyRows(kRepeatedPairs);
    if (std::system(("sqlite3 '" + db + "' \".backup '" + repeatedDb + "'\" && sqlite3 '" + repeatedDb + "' < '" + rows +
                     "'").c_str()) != 0)
      std::abort();
    std::mt19937 rng(11);
    for (int i = 0; i < kDatagrams; ++i) {
      const uint32_t client = 0x0A000000u | (rng() & 0x00FFFFFFu), server = 0xC0A80001u + rng() % 16;
      const uint16_t cport = static_cast<uint16_t>(10000 + rng() % 50000);
      const size_t payload = rng() % 1400;
      const long usec = 10000L * i;  // 100 datagrams a second
      if (rng() % 2)
        frames.push_back(veltor::bench::Segment(client, cport, server, 80, 1, 1, 0x18, payload, usec));
      else
        frames.push_back(veltor::bench::UdpDatagram(client, cport, server, 53, payload, usec));
    }
  }

  // Fills the slab with frames [first, first + kSlab) and parses them.
  veltor::packetpipe::CPipeContext& Fill(size_t first) {
    veltor::packetpipe::CPipeContext& slab = *ring->Take();
    for (size_t i = first; i < first + kSlab && i < frames.size(); ++i) {
      void* block = slab.NextSlab();
      pcap_pkthdr header = frames[i].header;
      header.ts.tv_sec += shift;
      auto* d = new (block) CXDatagram(DLT_EN10MB, 0, 0, header, frames[i].bytes.data(), &slab.ActiveGuids());
      d->ClearFlags(CXDatagram::kOwnsPacket);
      d->SetFlags(static_cast<int>(veltor::packetpipe::CPipeContext::kInBlock));
      slab.PushDatagram(d);
    }
    parse(&slab);
    // Each pass over the frames comes later than the one before, as a capture's time goes on.
    if (first + kSlab >= frames.size()) shift += kDatagrams / 100 + 1;
    return slab;
  }
  void Empty(veltor::packetpipe::CPipeContext& slab) {
    for (size_t i = 0; i < slab.DatagramCount(); ++i) slab.DatagramAt(i)->FreeRecords();
    PMS_BASE* pending = nullptr;
    while (slab.PopPending(pending)) FreePMS(pending);
    slab.ClearSlab();
    slab.MarkFree();
  }

  veltor::packetpipe::CFilterGPU parse;
  time_t shift = 0;
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The keys the accumulators of the slab's datagrams hold.
size_t Keys(veltor::packetpipe::CPipeContext& slab) {
  size_t keys = 0;
  for (size_t i = 0; i < slab.DatagramCount(); ++i)
    slab.DatagramAt(i)->Meters().ForEach([&](const CMeterAccumulator::Record&, int) { ++keys; });
  return keys;
}

// Each iteration meters the 4096 datagrams slab by slab and runs `stage` on each metered slab; the
// iteration's time is the stage's alone.
void PerDatagram(benchmark::State& state, veltor::packetpipe::CPacketFilter* stage) {
  Bed& bed = TheBed();
  veltor::packetpipe::CFilterGCU meter;
  double meterSeconds = 0;
  uint64_t records = 0, keys = 0, allocs = 0, datagrams = 0;
  for (auto _ : state) {
    double stageSeconds = 0;
    for (size_t first = 0; first < bed.frames.size(); first += kSlab) {
      veltor::packetpipe::CPipeContext& slab = bed.Fill(first);
      const auto t0 = std::chrono::steady_clock::now();
      meter(&slab);
      const auto t1 = std::chrono::steady_clock::now();
      size_t before = 0, keysBefore = Keys(slab);
      for (size_t i = 0; i < slab.DatagramCount(); ++i) before += slab.DatagramAt(i)->Records().size();
      const uint64_t allocsBefore = g_allocs.load(std::memory_order_relaxed);
      g_countAllocs.store(true, std::memory_order_relaxed);
      const auto t2 = std::chrono::steady_clock::now();
      if (stage) (*stage)(&slab);
      const auto t3 = std::chrono::steady_clock::now();
      g_countAllocs.store(false, std::memory_order_relaxed);
      allocs += g_allocs.load(std::memory_order_relaxed) - allocsBefore;
      size_t after = 0;
      for (size_t i = 0; i < slab.DatagramCount(); ++i) after += slab.DatagramAt(i)->Records().size();
      records += after - before;
      keys += Keys(slab) - keysBefore;
      datagrams += kSlab;
      meterSeconds += Seconds(t0, t1);
      stageSeconds += stage ? Seconds(t2, t3) : Seconds(t0, t1);
      bed.Empty(slab);
    }
    state.SetIterationTime(stageSeconds);
  }
  const double n = static_cast<double>(datagrams);
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["ns/datagram"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["meter_ns"] = meterSeconds * 1e9 / n;
  state.counters["allocs/datagram"] = static_cast<double>(allocs) / n;
  state.counters["records/datagram"] = static_cast<double>(records) / n;
  state.counters["keys/datagram"] = static_cast<double>(keys) / n;
}

template <typename Stage, typename... Args>
void Run(benchmark::State& state, Args... args) {
  Stage stage(TheBed().db, args...);
  PerDatagram(state, &stage);
}

void BM_Meter(benchmark::State& state) { PerDatagram(state, nullptr); }
void BM_Sponge(benchmark::State& state) {
  veltor::packetpipe::CFilterMsgSponge sponge(1, 60);
  PerDatagram(state, &sponge);
}
void BM_StatValues(benchmark::State& s) { Run<veltor::packetpipe::CFilterSTID>(s); }
void BM_Keysets(benchmark::State& s) { Run<veltor::packetpipe::CFilterKSET>(s); }
void BM_Rulesets(benchmark::State& s) { Run<veltor::packetpipe::CFilterRSET>(s); }
void BM_Dynamic(benchmark::State& s) { Run<veltor::packetpipe::CFilterDYNC>(s); }
void BM_CrossKeys(benchmark::State& s) { Run<veltor::packetpipe::CFilterCROSS>(s); }
void BM_CrossKeysRepeated(benchmark::State& s) {
  veltor::packetpipe::CFilterCROSS stage(TheBed().repeatedDb);
  PerDatagram(s, &stage);
}
void BM_Cardinality(benchmark::State& s) { Run<veltor::packetpipe::CFilterCard>(s); }
void BM_RemoteOffices(benchmark::State& s) { Run<veltor::packetpipe::CFilterRO>(s, 60); }
void BM_FlowMarkers(benchmark::State& s) { Run<veltor::packetpipe::CFilterFM>(s); }
BENCHMARK(BM_Meter)->UseManualTime();
BENCHMARK(BM_Sponge)->UseManualTime();
BENCHMARK(BM_StatValues)->UseManualTime();
BENCHMARK(BM_Keysets)->UseManualTime();
BENCHMARK(BM_Rulesets)->UseManualTime();
BENCHMARK(BM_Dynamic)->UseManualTime();
BENCHMARK(BM_CrossKeys)->UseManualTime();
BENCHMARK(BM_CrossKeysRepeated)->UseManualTime();
BENCHMARK(BM_Cardinality)->UseManualTime();
BENCHMARK(BM_RemoteOffices)->UseManualTime();
BENCHMARK(BM_FlowMarkers)->UseManualTime();

}  // namespace

// The scalable allocator, which records and record lists use, counted too: the engine's libraries are linked
// into this program, so their calls bind to this definition, which hands on to oneTBB's.
extern "C" void* scalable_malloc(size_t size) {
  static const auto real = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "scalable_malloc"));
  if (g_countAllocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
  return real(size);
}

// The library's operator delete frees with free(), which suits this malloc.
void* operator new(std::size_t size) {
  if (g_countAllocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

BENCHMARK_MAIN();
