// The hand-over of a squeeze's records to the meter pipes: one slab whose carrier holds 8192 counter updates
// of the sponge's kind (432 bytes each, keys spread over four back ends) goes through the offline output,
// unpacked (a push per record, Arg 0) or packed into batches (Arg 1), to four queues that four threads
// drain as the meter pipes' intake does: each record read, then freed on the draining thread (a batch
// whole). "cpu_ns_per_record" is the process's CPU over the output and the drain; the wall time is the
// slab's, from the output's start to the last record freed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/CpuTime.h"
#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace {

using namespace veltor::packetpipe;

constexpr int kQueues = 4;
constexpr int kRecords = 8192;

struct Drainers {
  CAnalysisQueues queues{kQueues, 1 << 16};
  std::atomic<int64_t> drained{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> threads;

  Drainers() {
    for (int q = 0; q < kQueues; ++q) threads.emplace_back([this, q] { Drain(queues[q]); });
  }
  ~Drainers() {
    for (int q = 0; q < kQueues; ++q) queues[q].push(NewPMS_PIPE_SHUTDOWN("end"));
    for (std::thread& t : threads) t.join();
  }
  void Drain(CPMSQueue& queue) {
    for (;;) {
      PMS_BASE* rec = nullptr;
      queue.pop(rec);
      if (rec->msgtype == PM_PIPE_SHUTDOWN) {
        FreePMS(rec);
        return;
      }
      uint64_t seen = 0;
      int64_t count = 1;
      if (rec->msgtype == PM_BATCH) {
        auto* batch = reinterpret_cast<PMS_BATCH*>(rec);
        count = batch->count;
        PMSBatchForEach(batch, [&](const PMS_BASE* r) {
          const auto* inner = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(r);
          seen += inner->head.keyhash + static_cast<uint64_t>(inner->values[0]) + static_cast<uint8_t>(inner->key[0]);
        });
      } else {
        const auto* mx = reinterpret_cast<const PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*>(rec);
        seen += mx->head.keyhash + static_cast<uint64_t>(mx->values[0]) + static_cast<uint8_t>(mx->key[0]);
      }
      FreePMS(rec);
      sink.fetch_add(seen, std::memory_order_relaxed);
      if (drained.fetch_add(count) + count >= kRecords) drained.notify_all();
    }
  }
};

void BM_SqueezeHandOver(benchmark::State& state) {
  veltor::bench::ScratchDir dir;
  const std::string config = veltor::bench::WriteProbeContext(dir.path());
  CXPlugInManager manager(config, -1);
  CPMSQueueArray frontEnd{0};
  CPipeContext slab(&manager, 4, 0, 0, "bench", &frontEnd);
  Drainers drainers;
  const bool packed = state.range(0) == 1;
  CFilterMsgOutput output(kQueues, drainers.queues.Queues(), 0, packed ? CFilterMsgOutput::kPackBytes : 0);
  const GUID group{0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
  const timeval tv{1800000000, 0};
  struct {
    uint32_t word;
    char key[32];
  } wordkey{0, "0A.00.00.00:p-0050_C0.A8.00.01"};
  double cpu = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    // What a squeeze hands the output: records the worker made a window ago, no longer in its caches.
    CXDatagram* carrier = slab.NewDatagram();
    for (int i = 0; i < kRecords; ++i, ++n) {
      wordkey.key[3] = static_cast<char>('A' + n % 26);
      auto* rec = NewPMS_CGUMX_Copy(&group, &tv, &wordkey, 30);
      rec->head.keyhash = static_cast<uint16_t>(n * 40503u);
      rec->meter_mask = 3;
      rec->values[0] = 1;
      rec->values[1] = 1500;
      carrier->Records().push_back(rec);
    }
    slab.PushDatagram(carrier);
    std::vector<char> evict(64 << 20, 1);
    benchmark::DoNotOptimize(evict.data());
    drainers.drained.store(0);
    const double cpu0 = veltor::bench::ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    output(&slab);
    for (int64_t got = drainers.drained.load(); got < kRecords; got = drainers.drained.load())
      drainers.drained.wait(got);
    const auto t1 = std::chrono::steady_clock::now();
    cpu += veltor::bench::ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    slab.ClearSlab();
  }
  state.counters["cpu_ns_per_record"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kRecords);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_SqueezeHandOver)->ArgName("packed")->Arg(0)->Arg(1)->UseManualTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
