// The traffic database on the meter-pipeline path: counter records executed for 1, 10 and 100 groups and
// for one group watched by a Lua counter-group monitor, a
// global flush of 100,000 keys x 12 meters with the FLUSHER messages it sends (without and with 10 threshold
// alerts on the group), and the memory a key costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/FlushDrain.h"
#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/TCAFactories.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/TrafficDB.h"
#include "engine/engines/CmdExec.h"
#include "engine/engines/LuaMonitors.h"
#include "engine/engines/TrafficStatsEngine.h"

namespace {

constexpr int kMeters = 12;

std::string GroupGuid(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "{%08X-0000-4000-8000-%012X}", 0x10000000u + i, i);
  return buf;
}

// A scratch context with `groups` counter groups of 12 meters each, and `alerts` threshold alerts on the
// first group's keys, one meter each: the first fires for 64 keys, the others watch every key and stay quiet.
struct Context {
  explicit Context(int groups, int hiWater = 200000, int loWater = 100000, int alerts = 0) {
    char tmpl[] = "/tmp/trafficdb-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = dir + "/VELTORCONFIG.SQDB";
    xml = dir + "/veltorProbeConfig.xml";
    std::ofstream(xml) << "<ZYDASurgeConfig><App><ConfigDB>" << db << "</ConfigDB></App></ZYDASurgeConfig>";
    sqlite3x::sqlite3_connection c(db);
    c.executenonquery(
        "CREATE TABLE VELTOR_COUNTER_GROUPS (id INTEGER PRIMARY KEY, CounterGUID, Name, Description, "
        "TopNCommitIntervalSecs, BucketSizeMS, TrackHiWater, TrackLoWater, TailPruneFactor, RowStatus, "
        "TopperTrafficOnly, CardinalityEstimateBits, EnableSliceKeys)");
    c.executenonquery("CREATE TABLE VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, BottomNCount, Description)");
    c.executenonquery("CREATE TABLE VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardID, Description)");
    // Read with the counter groups into the active GUID table: without it no counter record reaches a group.
    c.executenonquery("CREATE TABLE VELTOR_SESSION_GROUPS (id INTEGER PRIMARY KEY, SessionGUID, RowStatus)");
    c.executenonquery("CREATE TABLE VELTOR_CI_TCAS (id INTEGER PRIMARY KEY, Name, HandlerCLSID, TargetGUID, TargetKey, "
                      "TargetStatID, HiWater, HiWaterSus, LoWater, LoWaterSus, ConfigString, DisposalString, Priority)");
    for (int a = 0; a < alerts; ++a)
      c.executenonquery("INSERT INTO VELTOR_CI_TCAS VALUES (" + std::to_string(a + 1) + ", 'a', '', '" + GroupGuid(0) +
                        "', '" + (a == 0 ? "0A.00.00.00~0A.00.00.40" : "0A.00.00.00~0A.02.00.00") + "', " +
                        std::to_string(a) + ", " + (a == 0 ? "0" : "1000000") +
                        ", 1, 0, 1, '', '', 1)");
    for (int g = 0; g < groups; ++g) {
      const std::string guid = GroupGuid(g);
      c.executenonquery("INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, BucketSizeMS, "
                        "TrackHiWater, TrackLoWater, RowStatus, TopperTrafficOnly, CardinalityEstimateBits, "
                        "EnableSliceKeys) VALUES ('" + guid + "', 'g" + std::to_string(g) + "', 300, 60000, " +
                        std::to_string(hiWater) + ", " + std::to_string(loWater) + ", 'active', 'false', 8, 1)");
      for (int m = 0; m < kMeters; ++m)
        c.executenonquery("INSERT INTO VELTOR_CTL_COUNTERVARS VALUES ('" + guid + "', " + std::to_string(m) +
                          ", 2, 10, 0, '')");
    }
  }
  ~Context() { std::system(("rm -rf " + dir).c_str()); }
  std::string dir, db, xml;
};

// The hub's end of the flush socket.
struct Drain : veltor::bench::FlushDrain {
  Drain() : FlushDrain("inproc://trafficdb-bench") {}
};

struct Rig {
  Rig(int groups, void* socket, int alerts = 0) : context(groups, 200000, 100000, alerts) {
    CTrafficStatsEngine::Settings s;
    s.configFile = context.xml;
    s.flushSocket = socket;
    s.itemTCAs = CounterItemTCAFactory();
    engine = std::make_unique<CTrafficStatsEngine>(s);
    trafdb = std::make_unique<CXTrafDB>(engine.get());
    if (!trafdb->Init(context.db)) throw std::runtime_error("traffic database did not load");
    trafdb->SetFlushWindow(60000);
  }
  Context context;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXTrafDB> trafdb;
};

std::string Key(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

// Multi-meter records (4 meters) over 1,000 or 100,000 keys per group (the second argument; the import
// benchmark's capture has about 100,000 hosts), the clock advancing a second every 10,000.
void BM_MeterRecords(benchmark::State& state) {
  g_strProbeID = "bench";
  const int groups = static_cast<int>(state.range(0));
  const int keys = static_cast<int>(state.range(1));
  Drain drain;
  Rig rig(groups, drain.push);
  std::vector<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*> recs;
  timeval t{1700000000, 0};
  const int records = keys <= 4096 ? 4096 : 131072;
  for (int i = 0; i < records; ++i) {
    const GUID g = MiscUtils::ParseGUIDString(GroupGuid(i % groups));
    auto* r = NewPMS_CGUMX(&g, &t, Key(static_cast<int>(i * 7L % keys)).c_str());
    r->meter_mask = 0xF;
    r->values[0] = 1500;
    r->values[1] = 1;
    r->values[3] = 40;
    recs.push_back(r);
  }
  long n = 0;
  for (auto _ : state) {
    PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX* r = recs[n & (records - 1)];
    if (++n % 10000 == 0) ++t.tv_sec;
    r->head.tv.tv_sec = static_cast<uint32_t>(t.tv_sec);
    rig.trafdb->Execute(&r->head);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto* r : recs) FreePMS(&r->head);
}
BENCHMARK(BM_MeterRecords)->Args({1, 1000})->Args({10, 1000})->Args({100, 1000})->Args({1, 100000});

// A meter pipe's slabs as the sponge squeezes them: 4,096 multi-meter records of 4 groups over 100,000 keys
// each, in no order of key, run by the execution stage's loop (argument 1) or one by one through
// `CXTrafDB::Execute` (argument 0, the loop without its look-ahead): CPU ns per record.
void BM_MeterSlab(benchmark::State& state) {
  g_strProbeID = "bench";
  constexpr int kGroups = 4, kKeys = 100000, kSlab = 4096, kSlabs = 64;
  Drain drain;
  Rig rig(kGroups, drain.push);
  std::vector<GUID> guids;
  for (int g = 0; g < kGroups; ++g) guids.push_back(MiscUtils::ParseGUIDString(GroupGuid(g)));
  std::vector<std::vector<PMS_BASE*>> slabs(kSlabs);
  timeval t{1700000000, 0};
  std::mt19937 rng(75);
  for (auto& slab : slabs)
    for (int i = 0; i < kSlab; ++i) {
      const std::string key = Key(static_cast<int>(rng() % kKeys));
      auto* r = NewPMS_CGUMX_Values(&guids[rng() % kGroups], &t, key.data(), key.size());  // with its word
      r->meter_mask = 0xF;
      r->values[0] = 1500;
      r->values[1] = 1;
      r->values[3] = 40;
      slab.push_back(&r->head);
    }
  uint64_t stats[32] = {};
  size_t n = 0;
  for (auto _ : state) {
    const auto& slab = slabs[n++ % kSlabs];
    // A new second per slab: the level-0 buckets close now and then, as in an import.
    if (n % 16 == 0) ++t.tv_sec;
    for (PMS_BASE* r : slab) r->tv.tv_sec = static_cast<uint32_t>(t.tv_sec);
    if (state.range(0) == 1) {
      veltor::meterpipe::CFilterCmdExec::ExecuteAll(slab, stats, *rig.trafdb);
    } else {
      for (PMS_BASE* r : slab) rig.trafdb->Execute(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSlab);
  state.counters["cpu_ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSlab,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (auto& slab : slabs)
    for (PMS_BASE* r : slab) FreePMS(r);
}
BENCHMARK(BM_MeterSlab)->ArgName("lookahead")->Arg(0)->Arg(1)->MinTime(2.0);

// Counter records (one meter each) over 10,000 keys of one group, without a Lua monitor (argument 0) and with a
// counter-group monitor script that defines onupdate (argument 1): what the monitor costs per update.
void BM_CounterRecordsMonitored(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  Rig rig(1, drain.push);
  const GUID g = MiscUtils::ParseGUIDString(GroupGuid(0));
  if (state.range(0) == 1) {
    const std::string script = rig.context.dir + "/monitor.lua";
    std::ofstream(script) << "VeltorPlugin = { id = { name = 'bench' }, cg_monitor = { counter_guid = '" << GroupGuid(0)
                          << "', onupdate = function(e, ts, key, m) end } }";
    auto monitor = std::make_unique<CLuaSurrogateCGFM>(script, rig.engine.get(), rig.trafdb.get());
    monitor->SetMonitorGroup(g, "g0");
    if (!monitor->DiscoverCap()) throw std::runtime_error("monitor script refused");
    rig.trafdb->InstallCGFMMonitor(g, std::move(monitor));
  }
  constexpr int kKeys = 10000;
  std::vector<PMS_BASE*> recs;
  timeval t{1700000000, 0};
  for (int i = 0; i < kKeys; ++i) recs.push_back(NewPMS_CGU(&g, Key(i).c_str(), i % kMeters, &t, 1500));
  long n = 0;
  for (auto _ : state) {
    PMS_BASE* r = recs[n % kKeys];
    if (++n % 10000 == 0) ++t.tv_sec;
    r->tv.tv_sec = static_cast<uint32_t>(t.tv_sec);
    rig.trafdb->Execute(r);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto* r : recs) FreePMS(r);
}
BENCHMARK(BM_CounterRecordsMonitored)->Arg(0)->Arg(1);

// 100,000 keys x 12 meters metered in one minute, then one global flush: its time, and the FLUSHER messages
// per second it hands to the socket (the run-statistics and metrics records go to a queue nobody reads). The
// argument is the number of threshold alerts on the group.
void BM_GlobalFlush100kKeys(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  Rig rig(1, drain.push, static_cast<int>(state.range(0)));
  const GUID g = MiscUtils::ParseGUIDString(GroupGuid(0));
  int meters[kMeters];
  long values[kMeters];
  for (int m = 0; m < kMeters; ++m) meters[m] = m, values[m] = m + 1;
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(Key(i));
  long minute = 1700000040 / 60;
  auto meterMinute = [&] {
    const timeval t{minute * 60 + 1, 0};
    for (const auto& k : keys) rig.trafdb->UpdateCounter(g, k.c_str(), meters, values, kMeters, t);
  };
  // A group's first flush schedules its routes; the flushes after it are what a running engine repeats.
  meterMinute();
  rig.trafdb->GlobalFlush({++minute * 60, 0});
  const long warmUp = drain.received.load();
  for (auto _ : state) {
    state.PauseTiming();
    meterMinute();
    state.ResumeTiming();
    rig.trafdb->GlobalFlush({(minute + 1) * 60, 0});
    state.PauseTiming();
    ++minute;
    state.ResumeTiming();
  }
  // Received by the socket's far end by now: all but what the socket still queues (at most its high-water
  // mark).
  state.counters["messages"] = benchmark::Counter(static_cast<double>(drain.received.load() - warmUp), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlobalFlush100kKeys)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20);

using veltor::bench::ResidentBytes;

// Resident memory a key of 12 meters costs once metered (item, chain, closed bucket, map node).
void BM_MemoryPerKey(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  int meters[kMeters];
  long values[kMeters];
  for (int m = 0; m < kMeters; ++m) meters[m] = m, values[m] = 1;
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(Key(i));
  double perKey = 0;
  for (auto _ : state) {
    Rig rig(1, drain.push);
    const GUID g = MiscUtils::ParseGUIDString(GroupGuid(0));
    const long before = ResidentBytes();
    for (const auto& k : keys) rig.trafdb->UpdateCounter(g, k.c_str(), meters, values, kMeters, {1700000001, 0});
    for (const auto& k : keys) rig.trafdb->UpdateCounter(g, k.c_str(), meters, values, kMeters, {1700000061, 0});
    perKey = static_cast<double>(ResidentBytes() - before) / keys.size();
  }
  state.counters["bytes_per_key"] = perKey;
}
BENCHMARK(BM_MemoryPerKey)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
