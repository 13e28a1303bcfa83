// Packets per second through capture, parse, meter, output and janitor on 1, 2, 4 and 8 workers (a real
// capture replayed, test protocol handlers and meters, four back-end queues), the worker group's turns on
// their own, and time per packet of the parse, meter and output stages on one slab.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/CpuTime.h"
#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "common/KeyTexts.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/SlabMapTable.h"
#include "engine/pipeline/WorkerGroup.h"
#include "sdk/VeltorHash.h"
#include "engine/pipeline/tests/support/TestProtocols.h"
#include "engine/pipeline/tests/support/TestStatsEngine.h"

namespace {

using namespace veltor::packetpipe;
using veltor::bench::ProcessCpuSeconds;
using veltor::test::Frame;

const char* kCapture = VELTOR_SOURCE_DIR "/common/tests/data/loopback-http-dns.pcap";

// A probe context without plug-in libraries, its configuration database made by the sqlite3 program.
struct Context {
  veltor::bench::ScratchDir dir;
  std::string config = veltor::bench::WriteProbeContext(dir.path());
  std::unique_ptr<CXPlugInManager> manager;
  std::vector<Frame> frames = veltor::test::ReadFrames(kCapture);
  veltor::test::TestStatsEngines engines;

  Context() {
    manager = std::make_unique<CXPlugInManager>(config, -1);
  }
  static Context& Get() {
    static Context c;
    return c;
  }
};

// What one run builds; made and destroyed outside the timed part (slabs map and write their statistics files).
struct PipelineRun {
  static constexpr int kQueues = 4;
  CPMSQueueArray frontEnd{1};
  CAnalysisQueues queues{kQueues, 1 << 20};  // large enough to drop nothing
  veltor::test::ReplayCapture capture;
  CFilterGPU parse;
  CFilterGCU meter;
  std::unique_ptr<CFilterMsgOutput> output;
  CFilterJanitor janitor;
  newpipe::worker_group group;

  PipelineRun(Context& c, int loops, int workers, bool batched)
      : capture(c.manager.get(), &c.frames, loops, 64, workers + 1, &frontEnd) {
    capture.Prepare();
    // The batch output packs the records of a slab per queue.
    if (batched)
      output = std::make_unique<CFilterMsgOutputBatch>(kQueues, queues.Queues(), 65536);
    else
      output = std::make_unique<CFilterMsgOutput>(kQueues, queues.Queues(), 1);
    for (newpipe::filter* f : std::initializer_list<newpipe::filter*>{&capture, &parse, &meter, output.get(), &janitor})
      group.add_filter(*f);
  }
  uint64_t Drops() {
    uint64_t drops = 0;
    for (size_t i = 0; i < capture.Ring()->size(); ++i)
      for (int q = 0; q < kQueues; ++q) drops += (*capture.Ring())[i].GetFilterStats(output->name(), nullptr)[4 * q + kDrops];
    return drops;
  }
};

// Packets per second, and the CPU time all workers spent per packet: flat over the worker counts when
// the pipeline scales, whatever share of the machine the workers got.
void BM_PipelinePacketsPerSecond(benchmark::State& state) {
  Context& c = Context::Get();
  const int workers = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  const int loops = 4000;  // 108,000 packets per run
  uint64_t packets = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<PipelineRun>(c, loops, workers, batched);
    const double before = ProcessCpuSeconds();
    state.ResumeTiming();
    run->group.run(workers);
    state.PauseTiming();
    cpu += ProcessCpuSeconds() - before;
    packets += run->capture.Total();
    if (run->Drops()) state.SkipWithError("records were dropped");
    run.reset();
    state.ResumeTiming();
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["cpu-ns/packet"] = packets ? cpu * 1e9 / static_cast<double>(packets) : 0;
}
BENCHMARK(BM_PipelinePacketsPerSecond)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"workers", "batched"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The worker group's own scheduling: items of a trivial serial input through a parallel stage whose work
// varies by item (so that items overtake one another), a stage that keeps the take order and a last parallel
// stage, as the TCP shards sit among the packet stages. Items per second and the CPU time per item, the
// waits for the input stage and for each turn included.
class BusyStage final : public newpipe::filter {
 public:
  explicit BusyStage(bool inOrder, int rounds) : filter(parallel), m_rounds(rounds) { keep_take_order(inOrder); }
  void* operator()(void* item) override {
    // Rounds of about a nanosecond: the work stage takes 15 to 60 µs, about what a slab of 64 packets
    // takes in the parse and meter stages.
    const int rounds = m_rounds * (1 + static_cast<int>(reinterpret_cast<uintptr_t>(item) % 4));
    uint64_t sink = 0;
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(sink += static_cast<uint64_t>(i));
    return item;
  }

 private:
  int m_rounds;
};

class CountingInput final : public newpipe::filter {
 public:
  explicit CountingInput(uint64_t items) : filter(serial_in_order), m_left(items) {}
  void* operator()(void*) override { return m_left == 0 ? nullptr : reinterpret_cast<void*>(m_left--); }

 private:
  uint64_t m_left;
};

void BM_WorkerGroupTurnItemsPerSecond(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const uint64_t items = 4000;
  double cpu = 0;
  uint64_t done = 0;
  for (auto _ : state) {
    CountingInput input(items);
    BusyStage work(false, 15000), turn(true, 200), tail(false, 3000);
    newpipe::worker_group group;
    for (newpipe::filter* f : std::initializer_list<newpipe::filter*>{&input, &work, &turn, &tail}) group.add_filter(*f);
    const double before = ProcessCpuSeconds();
    group.run(workers);
    cpu += ProcessCpuSeconds() - before;
    done += items;
  }
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["cpu-ns/item"] = done ? cpu * 1e9 / static_cast<double>(done) : 0;
}
BENCHMARK(BM_WorkerGroupTurnItemsPerSecond)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One slab of 64 datagrams, reused: each iteration runs one stage over it.
struct OneSlab {
  Context& c = Context::Get();
  CPMSQueueArray frontEnd{1};
  veltor::test::ReplayCapture capture{c.manager.get(), &c.frames, 1000000, 64, 1, &frontEnd};
  CPipeContext* slab;
  OneSlab() { slab = static_cast<CPipeContext*>(capture.complete_input(capture(nullptr))); }
  ~OneSlab() {
    for (size_t i = 0; i < slab->DatagramCount(); ++i) slab->DatagramAt(i)->FreeRecords();
    slab->ClearSlab();
  }
};

void BM_StageNsPerPacket(benchmark::State& state) {
  OneSlab s;
  CFilterGPU parse;
  CFilterGCU meter;
  CAnalysisQueues queues(4, 1 << 22);
  CFilterMsgOutput output(4, queues.Queues(), 1);
  parse(s.slab);
  const int which = static_cast<int>(state.range(0));
  // 3: the sponge without flush slices, 4: with the meter pipes' 60 s slices.
  CFilterMsgSponge sponge(1, which == 4 ? 60 : 0);
  for (auto _ : state) {
    if (which == 0) {
      parse(s.slab);
    } else if (which == 1) {
      meter(s.slab);
      state.PauseTiming();
      for (size_t i = 0; i < s.slab->DatagramCount(); ++i) s.slab->DatagramAt(i)->FreeRecords();
      state.ResumeTiming();
    } else if (which >= 3) {
      state.PauseTiming();
      meter(s.slab);
      state.ResumeTiming();
      sponge(s.slab);
      state.PauseTiming();
      for (size_t i = 0; i < s.slab->DatagramCount(); ++i) s.slab->DatagramAt(i)->FreeRecords();
      state.ResumeTiming();
    } else {
      state.PauseTiming();
      meter(s.slab);
      state.ResumeTiming();
      output(s.slab);
      state.PauseTiming();
      for (int q = 0; q < 4; ++q) queues[q].FreeAll();
      state.ResumeTiming();
    }
  }
  const char* labels[] = {"parse", "meter", "output", "sponge", "sponge, sliced"};
  state.SetLabel(labels[which]);
  state.counters["time/packet"] = benchmark::Counter(static_cast<double>(s.slab->DatagramCount()) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StageNsPerPacket)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4);

// A sponge table over `groups` with a one-meter entry to soak and the list its squeezes fill.
struct SpongeRig {
  explicit SpongeRig(const CActiveGuidTable& groups) : table(&groups) {
    entry.mask = 1;
    entry.values[0] = 1500;
  }
  void Soak(int slot) { table.SoakEntry(t, entry, slot); }
  void FreeSqueezed() {
    for (void* r : out) FreePMS(static_cast<PMS_BASE*>(r));
    out.clear();
  }
  CSlabMapTable table;
  CSlabMapTable::RecordList out;
  CMeterAccumulator::Record entry{};
  const timeval t{1800000000, 0};
};

// The sponge's table over many keys, as an import of many flows fills it: one update per datagram entry,
// alternately a host key and a flow key (pools of 20,000 and 100,000), a full squeeze every 400,000 updates.
void BM_SpongeTableNsPerUpdate(benchmark::State& state) {
  const GUID hosts = MiscUtils::ParseGUIDString("{11111111-2222-3333-4444-555555555555}");
  const GUID flows = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
  CActiveGuidTable groups;
  groups.AddGuids({hosts}, CActiveGuidTable::kCounterKind);
  groups.AddGuids({flows}, CActiveGuidTable::kSessionKind);
  groups.ResolveTies();
  const int hostSlot = groups.Lookup(hosts), flowSlot = groups.Lookup(flows);
  constexpr int kHosts = 20000, kFlows = 100000, kWindow = 400000;
  struct Key {
    char text[48];
    uint32_t word;
  };
  std::vector<Key> hostKeys(kHosts), flowKeys(kFlows);
  for (int i = 0; i < kHosts; ++i) {
    snprintf(hostKeys[i].text, sizeof hostKeys[i].text, "0A.%02X.%02X.%02X", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
    hostKeys[i].word = veltor::KeyHashWord(hostKeys[i].text, strlen(hostKeys[i].text));
  }
  for (int i = 0; i < kFlows; ++i) {
    snprintf(flowKeys[i].text, sizeof flowKeys[i].text, "06A:0A.00.%02X.%02X:p-%04X_C0.A8.00.01:p-01BB", i >> 8 & 0xFF,
             i & 0xFF, i & 0xFFFF);
    flowKeys[i].word = veltor::KeyHashWord(flowKeys[i].text, strlen(flowKeys[i].text));
  }
  SpongeRig rig(groups);
  uint64_t n = 0;
  for (auto _ : state) {
    const bool flow = n & 1;
    const Key& k = flow ? flowKeys[(n * 104729) % kFlows] : hostKeys[(n * 7919) % kHosts];
    rig.entry.hashWord = k.word;
    memcpy(rig.entry.key, k.text, sizeof k.text);
    rig.Soak(flow ? flowSlot : hostSlot);
    if (++n % kWindow == 0) {
      rig.table.SqueezeAll(rig.out);
      state.PauseTiming();
      rig.FreeSqueezed();
      state.ResumeTiming();
    }
  }
  rig.table.SqueezeAll(rig.out);
  rig.FreeSqueezed();
}
BENCHMARK(BM_SpongeTableNsPerUpdate)->Iterations(4000000);

// A datagram's whole soak, as the sponge takes it: an accumulator holding 12 keys (6 host keys of 3 groups
// and 6 flow keys of 2, from pools of 20,000 hosts and 100,000 flows) soaked into a table of about 100,000
// keys, squeezed every 400,000 updates: the time per datagram and the updates per second, the accumulator's
// fill included.
void BM_SpongeSoakOfADatagram(benchmark::State& state) {
  std::vector<GUID> hostGroups;
  // GUIDs that differ in their first 16 bits: the active table takes GUIDs whose 16-bit words agree in
  // their low 10 bits, word for word, for absent.
  for (const char* g : {"{11111111-2222-3333-4444-555555555555}", "{11111112-2222-3333-4444-555555555555}",
                        "{11111113-2222-3333-4444-555555555555}"})
    hostGroups.push_back(MiscUtils::ParseGUIDString(g));
  const std::vector<GUID> flowGroups = {MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}"),
                                        MiscUtils::ParseGUIDString("{99A78738-4B41-4387-8F31-8077DB917336}")};
  CActiveGuidTable groups;
  groups.AddGuids(hostGroups, CActiveGuidTable::kCounterKind);
  groups.AddGuids(flowGroups, CActiveGuidTable::kSessionKind);
  groups.ResolveTies();
  constexpr int kHosts = 20000, kFlows = 100000, kWindow = 400000, kPerDatagram = 12;
  struct Key {
    char text[48];
    size_t length;
    uint32_t word;
  };
  auto make = [](Key& k) {
    k.length = strlen(k.text);
    k.word = veltor::KeyHashWord(k.text, k.length);
  };
  std::vector<Key> hostKeys(kHosts), flowKeys(kFlows);
  for (int i = 0; i < kHosts; ++i) {
    snprintf(hostKeys[i].text, sizeof hostKeys[i].text, "0A.%02X.%02X.%02X", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
    make(hostKeys[i]);
  }
  for (int i = 0; i < kFlows; ++i) {
    snprintf(flowKeys[i].text, sizeof flowKeys[i].text, "06A:0A.00.%02X.%02X:p-%04X_C0.A8.00.01:p-01BB", i >> 8 & 0xFF,
             i & 0xFF, i & 0xFFFF);
    make(flowKeys[i]);
  }
  CSlabMapTable table(&groups);
  CSlabMapTable::RecordList out;
  CMeterAccumulator meters(&groups);
  const timeval t{1800000000, 0};
  const int meter = 0;
  const int64_t value = 1500;
  uint64_t n = 0, updates = 0;
  for (auto _ : state) {
    meters.Reset();
    for (int i = 0; i < kPerDatagram; ++i, ++n) {
      const bool flow = i % 2 == 1;
      const Key& k = flow ? flowKeys[(n * 104729) % kFlows] : hostKeys[(n * 7919) % kHosts];
      meters.AccumulateMany(flow ? flowGroups[i / 2 % 2] : hostGroups[i / 2 % 3], k.word, k.text, k.length, 1, &meter, &value, false);
    }
    if (meters.Inactive() != 0 || meters.Dropped() != 0) {
      state.SkipWithError("the accumulator passed over or dropped updates");
      break;
    }
    table.Soak(t, meters);
    updates += kPerDatagram;
    if (updates % kWindow < kPerDatagram) {
      table.SqueezeAll(out);
      state.PauseTiming();
      for (void* r : out) FreePMS(static_cast<PMS_BASE*>(r));
      out.clear();
      state.ResumeTiming();
    }
  }
  table.SqueezeAll(out);
  for (void* r : out) FreePMS(static_cast<PMS_BASE*>(r));
  state.SetItemsProcessed(static_cast<int64_t>(updates));
}
BENCHMARK(BM_SpongeSoakOfADatagram)->Iterations(200000);

// A live slab context's squeezes after one busy window grew its table to 100,000 keys: each later window
// soaks the 64 keys of one slab and squeezes them all (a sponge window of 0 squeezes at every datagram).
void BM_SpongeSqueezeAfterABusyWindow(benchmark::State& state) {
  const GUID hosts = MiscUtils::ParseGUIDString("{11111111-2222-3333-4444-555555555555}");
  CActiveGuidTable groups;
  groups.AddGuids({hosts}, CActiveGuidTable::kCounterKind);
  groups.ResolveTies();
  const int slot = groups.Lookup(hosts);
  SpongeRig rig(groups);
  auto soak = [&](int i) {
    CMeterAccumulator::Record& e = rig.entry;
    snprintf(e.key, sizeof e.key, "0A.%02X.%02X.%02X", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
    e.hashWord = veltor::KeyHashWord(e.key, strlen(e.key));
    rig.Soak(slot);
  };
  for (int i = 0; i < 100000; ++i) soak(i);
  rig.table.SqueezeAll(rig.out);
  rig.FreeSqueezed();
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) soak(next++ % 100000);
    rig.table.SqueezeAll(rig.out);
    state.PauseTiming();
    rig.FreeSqueezed();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpongeSqueezeAfterABusyWindow);

}  // namespace

BENCHMARK_MAIN();
