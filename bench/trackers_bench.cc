// Session trackers: one session-group flush of 100,000 written flows through four trackers (volume, duration,
// a key filter of 50 ranges, range volume) of count 100 and 1000, flushed into a PULL socket, beside a floor
// of std::partial_sort of the same metrics for each tracker. The domain tracker: OnCounterUpdate per hosts
// item over 500,000 learned addresses, and the heap bytes a learned address costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/FlushDrain.h"
#include "bench/ScratchDir.h"
#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/metering/STDomains.h"
#include "engine/sessions/SessItem.h"
#include "engine/sessions/SessTrackerManager.h"

namespace {

// The policy rows, LoadPolicies and FlushTrackers all use this one id, so the rows written are the
// ones loaded and flushed.
const char* const kGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";
constexpr int kFlows = 100000;

// Owns its items as raw pointers: the constructor creates them and the destructor destroys each
// one. The seed is fixed, so every run meters the same flows.
struct Flows {
  Flows() {
    defs.Clear();
    for (int i = 0; i < 6; ++i) defs.SetType(i, 2);
    unsigned seed = 7;
    for (int i = 0; i < kFlows; ++i) {
      char key[64];
      // The low 24 bits of i become three hex bytes, which keeps all keys distinct. Flow 70000
      // (0x11170) gets 06A:0A.01.11.70:p-5220_C0.A8.00.01:p-0000, 41 characters in the 64-byte
      // buffer.
      snprintf(key, sizeof key, "06A:0A.%02X.%02X.%02X:p-%04X_C0.A8.00.01:p-%04X", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
               i & 0xFF, 1024 + i % 50000, i % 1000);
      CXSessItem* f = CXSessItem::Create(defs, key);
      // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform
      // with a 32-bit unsigned.
      seed = seed * 1103515245 + 12345;
      const int meters[] = {0, 1};
      // Meter 0 gets 0 to 99,999. Meter 1 gets 0 to 4,999 from the bits above the lowest eight,
      // since the low bits of such a generator repeat after short periods.
      const long values[] = {static_cast<long>(seed % 100000), static_cast<long>((seed >> 8) % 5000)};
      f->Update(defs, meters, values, 2, timeval{1000, 0});
      f->UpdateTimeWindow(CVeltTime(1000, 0), CVeltTime(1000 + static_cast<int32_t>(seed % 3600), 0));
      items.push_back(f);
    }
  }
  ~Flows() {
    for (CXSessItem* f : items) CXSessItem::Destroy(f);
  }
  CMeterDefs defs;
  std::vector<CXSessItem*> items;
};

// Built on the first call and then shared by the flush and floor benchmarks. Both call it ahead of
// their timed loops, so creating the flows is not measured.
Flows& AllFlows() {
  static Flows flows;
  return flows;
}

std::string KeyRanges() {
  std::string list;
  for (int i = 0; i < 50; ++i) {
    char range[64];
    // Range 0 is p-0400~p-0464 and range 1, after a comma, p-07E8~p-084C. The last starts at
    // 50024, still within the first ports of the flow keys (1024 to 51023).
    snprintf(range, sizeof range, "%sp-%04X~p-%04X", i == 0 ? "" : ",", 1024 + i * 1000, 1024 + i * 1000 + 100);
    list += range;
  }
  return list;
}

// The four trackers of count `count` from a configuration database of the benchmark's own.
std::unique_ptr<CXSessTrackerManager> Trackers(const veltor::bench::ScratchDir& dir, int count) {
  // The count is part of the file name, so two counts in one directory get separate databases;
  // CREATE TABLE would fail on a table that exists.
  const std::string path = dir.path() + "/config" + std::to_string(count) + ".sqdb";
  sqlite3x::sqlite3_connection db(path);
  db.executenonquery(
      "CREATE TABLE VELTOR_SESS_TRACKER_POLICIES (id INTEGER PRIMARY KEY, TrackerCLSID VARCHAR, SessionGroupID VARCHAR, "
      "TrackerName VARCHAR, CommitIntervalSecs INTEGER, Count INTEGER, ConfigString VARCHAR, RowStatus VARCHAR)");
  db.executenonquery(
      "CREATE TABLE VELTOR_ST_TCAS (id INTEGER PRIMARY KEY, Name VARCHAR, HandlerCLSID VARCHAR, "
      "veltor_sess_tracker_policy_id INTEGER, HiWater INTEGER, FilterString VARCHAR, ConfigString VARCHAR, "
      "DisposalString VARCHAR, Priority INTEGER, InEffect INTEGER)");
  // The id does triple duty: row id, last byte of TrackerCLSID, and the number the floor benchmark
  // passes to Find. A change here must be repeated in that benchmark's list.
  const std::pair<int, std::string> rows[] = {{1, ""}, {2, ""}, {4, KeyRanges()}, {9, "higher,1000,90000"}};
  for (const auto& [id, config] : rows) {
    // The interval of 60 is a literal, and bind positions count placeholders, not columns:
    // position 5 is the sixth column, Count, and position 6 is ConfigString.
    sqlite3x::sqlite3_command insert(db, "INSERT INTO VELTOR_SESS_TRACKER_POLICIES VALUES (?,?,?,?,60,?,?,'Active')");
    char clsid[40];
    snprintf(clsid, sizeof clsid, "{00000000-0000-0000-0000-0000000000%02X}", id);
    insert.bind(1, id);
    insert.bind(2, std::string(clsid));
    insert.bind(3, std::string(kGroup));
    insert.bind(4, std::string("t") + std::to_string(id));
    insert.bind(5, count);
    insert.bind(6, config);
    insert.executenonquery();
  }
  auto manager = std::make_unique<CXSessTrackerManager>();
  // The connection closes when this function returns while the manager lives on, so all reading
  // from the database has to happen in this call.
  manager->LoadPolicies(db, kGroup);
  return manager;
}

void BM_TrackerFlush(benchmark::State& state) {
  // Declared first so that it is destroyed last: the database and the drain's ipc endpoint both
  // lie in this directory.
  veltor::bench::ScratchDir dir;
  Flows& flows = AllFlows();
  auto manager = Trackers(dir, static_cast<int>(state.range(0)));
  veltor::bench::FlushDrain drain("ipc://" + dir.path() + "/flush");
  long t = 100000;
  for (auto _ : state) {
    const timeval at{t, 0};
    // Each iteration is a minute after the previous one (100000, 100060, ...), in step with the
    // policies' commit interval of 60 seconds.
    t += 60;
    manager->BeginBatchUpdate(at);
    for (CXSessItem* f : flows.items) manager->UpdateItem(f);
    manager->EndBatchUpdate();
    manager->FlushTrackers(kGroup, drain.push, at, at);
  }
  // A flow counts once per iteration, although one pass takes it through four trackers.
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_TrackerFlush)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The floor: the four metrics of every flow computed and partially sorted to the top `count`.
void BM_TrackerFloorPartialSort(benchmark::State& state) {
  veltor::bench::ScratchDir dir;
  Flows& flows = AllFlows();
  // These trackers only serve GetMetric, so their own count of 1 has no part in the result; the
  // benchmark argument sets how many metrics are sorted.
  auto manager = Trackers(dir, 1);
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<int64_t> metrics;
  metrics.reserve(kFlows);
  for (auto _ : state) {
    for (uint32_t id : {1u, 2u, 4u, 9u}) {
      CXTopSessTracker* tracker = manager->Find(id);
      metrics.clear();
      for (CXSessItem* f : flows.items)
        if (const int64_t m = tracker->GetMetric(f); m != 0) metrics.push_back(m);
      // Metrics of 0 are dropped, so a tracker may leave fewer than `count`. Without the min, the
      // middle iterator would pass the end of the vector.
      const size_t n = std::min(count, metrics.size());
      std::partial_sort(metrics.begin(), metrics.begin() + static_cast<long>(n), metrics.end(), std::greater<>());
      benchmark::DoNotOptimize(metrics.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_TrackerFloorPartialSort)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The domain tracker over 500,000 learned addresses: one hosts item per iteration, half of them known.
void BM_DomainsOnCounterUpdate(benchmark::State& state) {
  veltor::bench::ScratchDir dir;
  const std::string config = dir.path() + "/probe.xml";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the engine or the tracker is given its path.
  std::ofstream(config) << "<ZYDASurgeConfig><App><PluginsConfDirectory>" << dir.path()
                        << "</PluginsConfDirectory></App></ZYDASurgeConfig>";
  std::ofstream(dir.path() + "/PI-081336B3-5AF1-4D4F-B850-BA3CAEEB8A2C.xml")
      << "<VeltorPluginConfiguration><Policy><Rules><Rule k=\"example.com\" x=\"example\\.com$\"/></Rules>"
         "</Policy></VeltorPluginConfiguration>";
  // The engine gets this queue's address, so the queue is declared first and outlives it.
  CPMSQueue queue;
  CTrafficStatsEngine::Settings s;
  s.configFile = config;
  s.dbRoot = dir.path();
  s.feedbackQueue = &queue;
  CTrafficStatsEngine engine(std::move(s));
  const size_t before = mallinfo2().uordblks;
  auto domains = std::make_unique<CXSTDomains>(config, &engine);
  constexpr int kAddresses = 500000;
  // Layout: the host name from byte 0, an int32 address count at 512, then 16-byte text slots from
  // 516. With 32 slots the payload needs at least 1028 bytes.
  std::string payload(CXSTDomains::kPayloadSize, '\0');
  for (int i = 0; i < kAddresses; i += 32) {
    snprintf(payload.data(), 512, "host%d.cdn.example.com", i);
    // 500,000 is 15,625 full batches of 32; the min matters only if kAddresses stops being a
    // multiple of 32.
    const int32_t n = std::min(32, kAddresses - i);
    memcpy(payload.data() + 512, &n, 4);
    for (int j = 0; j < n; ++j) {
      const int a = i + j;
      snprintf(payload.data() + 516 + 16 * j, 16, "%02X.%02X.%02X.%02X", 0x0A, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    }
    domains->OnCustomState(timeval{0, 0}, payload.size(), payload.data());
  }
  state.counters["bytes_per_address"] =
      static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(domains->Cidr32Size());
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) {
    char key[16];
    // The products stay below 2^31 and the 4096 results are distinct. For i = 64, a is 506816,
    // past the learned range, so the key is 0B.07.BB.C0; learned addresses all begin with 0A.
    const int a = (i * 7919) % (2 * kAddresses);  // half beyond the learned range
    snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", 0x0A + (a >= kAddresses ? 1 : 0), (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF);
    keys.emplace_back(key);
  }
  const GUID hosts = MiscUtils::ParseGUIDString("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
  size_t i = 0;
  const int64_t value = 100;
  for (auto _ : state) {
    const std::string& k = keys[i++ & 4095];
    domains->OnCounterUpdate(hosts, engine.Feedback(), timeval{1000, 0}, k.c_str(), k.size(), 0, &value);
    // Records queued by the updates are freed every 4096 iterations with the clock stopped, which
    // bounds the queue without charging its draining to the tracker.
    if ((i & 4095) == 0) {
      state.PauseTiming();
      PMS_BASE* rec = nullptr;
      while (queue.try_pop(rec)) FreePMS(rec);
      state.ResumeTiming();
    }
  }
  // Frees what has been queued since the last full round of 4096.
  PMS_BASE* rec = nullptr;
  while (queue.try_pop(rec)) FreePMS(rec);
}
BENCHMARK(BM_DomainsOnCounterUpdate);

}  // namespace

BENCHMARK_MAIN();
