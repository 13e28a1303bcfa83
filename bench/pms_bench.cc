// Pipeline records on the per-packet path: the cost of building (and freeing) the common records, of copying
// and batching them, and records built, pushed and popped per second with 4 producer threads and 1 consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"

namespace {

const IID kGroup = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
const timeval kTime = {1700000000, 123456};
const char* const kFlowKey = "06A:0A.00.00.01:p-0050_0A.00.00.02:p-01BB";
const char* const kCounterKey = "0A.00.00.01";

void BM_KeyHashFlowKey(benchmark::State& state) {
  const char* key = kFlowKey;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(PMSKeyHash(key));
  }
}
BENCHMARK(BM_KeyHashFlowKey);

void BM_NewPMS_CGU(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) FreePMS(NewPMS_CGU(&kGroup, kCounterKey, 3, &kTime, ++v));
}
BENCHMARK(BM_NewPMS_CGU);

void BM_NewPMS_SGU(benchmark::State& state) {
  uint64_t v = 0;
  for (auto _ : state) FreePMS(NewPMS_SGU(&kGroup, kFlowKey, 3, &kTime, ++v));
}
BENCHMARK(BM_NewPMS_SGU);

void BM_NewPMS_SGTRM(benchmark::State& state) {
  for (auto _ : state) FreePMS(NewPMS_SGTRM(&kGroup, kFlowKey, &kTime));
}
BENCHMARK(BM_NewPMS_SGTRM);

void BM_NewPMS_CGUMX_Values(benchmark::State& state) {
  for (auto _ : state) {
    auto* mx = NewPMS_CGUMX_Values(&kGroup, &kTime, kFlowKey, 41);
    mx->values[0] = 1514;
    mx->meter_mask = 1;
    FreePMS(&SetPMSKeyHash(mx)->head);
  }
}
BENCHMARK(BM_NewPMS_CGUMX_Values);

void BM_NewPMS_RGUPD(benchmark::State& state) {
  for (auto _ : state) FreePMS(NewPMS_RGUPD(&kGroup, &kTime, kFlowKey, "http://example.com/index.html", "text/html"));
}
BENCHMARK(BM_NewPMS_RGUPD);

void BM_ClonePMS(benchmark::State& state) {
  PMS_BASE* rec = NewPMS_SGU(&kGroup, kFlowKey, 3, &kTime, 1);
  for (auto _ : state) FreePMS(ClonePMS(rec));
  FreePMS(rec);
}
BENCHMARK(BM_ClonePMS);

void BM_PMSBatchAppend(benchmark::State& state) {
  PMS_BASE* rec = NewPMS_CGU(&kGroup, kCounterKey, 3, &kTime, 1);
  PMS_BATCH* batch = NewPMS_BATCH(64 * 1024);
  for (auto _ : state) {
    if (!PMSBatchAppend(batch, rec)) {
      FreePMS(&batch->head);
      batch = NewPMS_BATCH(64 * 1024);
    }
  }
  FreePMS(&batch->head);
  FreePMS(rec);
}
BENCHMARK(BM_PMSBatchAppend);

// 4 producers build counter records of distinct keys and push them without blocking onto one analysis queue
// of the online engines' default capacity; 1 consumer pops and frees them. Each producer ends with a blocking
// shutdown record, so the consumer knows when it has seen everything.
void BM_BuildPushPop_4x1(benchmark::State& state) {
  constexpr int kProducers = 4;
  const int64_t perProducer = state.range(0);
  int64_t delivered = 0, dropped = 0;
  for (auto _ : state) {
    CAnalysisQueues queues(1, 500000);
    std::atomic<int64_t> lost{0};
    std::thread consumer([&] {
      int ends = 0;
      while (ends < kProducers) {
        PMS_BASE* rec = nullptr;
        queues[0].pop(rec);
        if (rec->msgtype == PM_PIPE_SHUTDOWN)
          ++ends;
        else
          ++delivered;
        FreePMS(rec);
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        char key[24];
        int64_t misses = 0;
        for (int64_t i = 0; i < perProducer; ++i) {
          snprintf(key, sizeof key, "%02X.%02X.%02X.%02X", p, int(i >> 16) & 0xFF, int(i >> 8) & 0xFF, int(i) & 0xFF);
          if (!queues.TryPush(NewPMS_CGU(&kGroup, key, 3, &kTime, 1514))) ++misses;
        }
        queues[0].push(NewPMS_PIPE_SHUTDOWN("End of pipeline"));
        lost += misses;
      });
    }
    for (auto& t : producers) t.join();
    consumer.join();
    dropped += lost;
  }
  state.SetItemsProcessed(delivered);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildPushPop_4x1)->Arg(250000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
