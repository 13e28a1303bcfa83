// Metering on the per-key path: counter updates into the bucket chain of an existing key, topper selection
// over 100,000 keys, HyperLogLog adds, and the memory a tracked key costs.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sdk/VeltorHash.h"
#include "engine/metering/BucketChainFlushers.h"
#include "engine/metering/Cardinality.h"
#include "engine/metering/CounterItem.h"
#include "engine/metering/TopTracker.h"
#include "engine/metering/TopTrackerFlushers.h"

namespace {

// A counter group's usual shape: 12 meters and the three levels its loader adds.
CBucketChainPolicy GroupPolicy(int meters = 12) {
  CBucketChainPolicy p;
  p.Clear();
  for (int m = 0; m < meters; ++m) p.SetType(m, m % 4 == 3 ? VT_GAUGE : VT_COUNTER);
  p.AddLevel(60, -1, "TRFS");
  p.AddLevel(300, -1, "DUMMY");
  p.AddLevel(4, 1, "3SEC");
  return p;
}

// Four meters an update, the clock advancing one second every `range(0)` updates (so level 2 closes a
// bucket every 4 x range(0) updates).
void BM_ChainUpdateExistingKey(benchmark::State& state) {
  const CBucketChainPolicy p = GroupPolicy();
  CXCounterItem item(p, "0A.00.00.01");
  const int meters[4] = {0, 1, 2, 3};
  const long values[4] = {1514, 1, 0, 7};
  const long perSecond = state.range(0);
  timeval t{1700000000, 0};
  long n = 0;
  for (auto _ : state) {
    if (++n == perSecond) {
      n = 0;
      ++t.tv_sec;
    }
    item.Update(p, meters, values, 4, t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainUpdateExistingKey)->Arg(1000)->Arg(100000);

// One top and one bottom tracker over 100,000 items whose newest closed bucket holds a random value.
void BM_TopperSelection100k(benchmark::State& state) {
  const CBucketChainPolicy p = GroupPolicy();
  std::mt19937 rng(1);
  std::vector<std::unique_ptr<CXCounterItem>> items;
  for (int i = 0; i < 100000; ++i) {
    auto item = std::make_unique<CXCounterItem>(p, ("0A." + std::to_string(i)).c_str());
    const int meter = 0;
    const long value = 1 + static_cast<long>(rng() % 1000000);
    item->Update(p, &meter, &value, 1, timeval{1700000000, 0});
    CBucketChainFlusherNULL closer(&p, 1);
    item->FlushInterval(&closer, item->Key());
    items.push_back(std::move(item));
  }
  const int maxItems = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CXTopTracker top(1, 0, maxItems, VT_COUNTER);
    CXBottomTracker bottom(1, 0, maxItems, VT_COUNTER);
    for (const auto& item : items) {
      top.Consider(p, item.get());
      bottom.Consider(p, item.get());
    }
    top.Sort();
    bottom.Sort();
    benchmark::DoNotOptimize(top.LastScore());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_TopperSelection100k)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HyperLogLogAdd(benchmark::State& state) {
  HyperLogLog<8> hll;
  uint32_t h = 0x9E3779B9;
  for (auto _ : state) {
    h = h * 1664525u + 1013904223u;
    hll.Add(h);
  }
  benchmark::DoNotOptimize(hll.Estimate());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HyperLogLogAdd);


long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory of 200,000 keys of 11-character texts, each with one closed bucket at every level.
double BytesPerKey(int meters) {
  const CBucketChainPolicy p = GroupPolicy(meters);
  constexpr int kKeys = 200000;
  std::vector<CXCounterItem*> items;
  items.reserve(kKeys);
  const long before = ResidentBytes();
  char key[16];
  for (int i = 0; i < kKeys; ++i) {
    snprintf(key, sizeof key, "0A.%02X.%02X.%02X", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
    auto* item = new CXCounterItem(p, key);
    const int meter = 0;
    const long value = 1;
    item->Update(p, &meter, &value, 1, timeval{1700000000, 0});
    item->Update(p, &meter, &value, 1, timeval{1700000400, 0});
    items.push_back(item);
  }
  const double perKey = static_cast<double>(ResidentBytes() - before) / kKeys;
  for (CXCounterItem* item : items) delete item;
  return perKey;
}

// Measured in a child process, so that no memory freed by earlier benchmarks is reused.
double MeasureBytesPerKey(int meters) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const double perKey = BytesPerKey(meters);
    _exit(write(fds[1], &perKey, sizeof perKey) == sizeof perKey ? 0 : 1);
  }
  close(fds[1]);
  double perKey = -1;
  if (read(fds[0], &perKey, sizeof perKey) != sizeof perKey) perKey = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return perKey;
}

void BM_BytesPerTrackedKey(benchmark::State& state) {
  const int meters = static_cast<int>(state.range(0));
  double perKey = 0;
  for (auto _ : state) perKey = MeasureBytesPerKey(meters);
  state.counters["bytes_per_key"] = perKey;
  state.counters["bytes_per_key_meter"] = perKey / meters;
}
BENCHMARK(BM_BytesPerTrackedKey)->Arg(4)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
