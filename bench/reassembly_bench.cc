// The flow stages in a packet pipe: packets per second through capture, parse, meter, output and janitor
// on a generated capture of 1,000,000 packets in 100,000 TCP connections (handshake, data both ways, FIN
// from both sides), with the UDP stage and both TCP reassembly shards in place and, in the same run, with
// stand-ins in their place; and the memory a tracked connection costs (resident growth per flow while
// 100,000 connections stay open).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench/CpuTime.h"
#include "bench/FlowCapture.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/AbsentStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/tests/support/TestProtocols.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/TCPReassStage.h"

namespace {

using namespace veltor::packetpipe;
using veltor::test::Frame;
using Context = veltor::bench::FlowContext;
using veltor::bench::ClearReplayFlags;
using veltor::bench::ProcessCpuSeconds;
using veltor::bench::Segment;

constexpr int kConnections = 100000;

// Ten packets per connection, connections interleaved four at a time as a busy link would show them.
std::vector<Frame> Connections(int count, bool close) {
  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(count) * 10);
  long t = 0;
  for (int base = 0; base < count; base += 4) {
    for (int step = 0; step < (close ? 10 : 1); ++step)
      for (int c = base; c < std::min(count, base + 4); ++c) {
        const uint32_t client = 0x0A000000u + static_cast<uint32_t>(c / 50000), server = 0xC0A80001u;
        const uint16_t port = static_cast<uint16_t>(10000 + c % 50000);
        const uint32_t cs = 1000, ss = 9000;
        struct {
          bool fromClient;
          uint32_t seq, ack;
          uint8_t flags;
          size_t payload;
        } const steps[] = {{true, cs, 0, 0x02, 0},          {false, ss, cs + 1, 0x12, 0},
                           {true, cs + 1, ss + 1, 0x10, 0}, {true, cs + 1, ss + 1, 0x18, 300},
                           {false, ss + 1, cs + 301, 0x10, 0}, {false, ss + 1, cs + 301, 0x18, 1200},
                           {true, cs + 301, ss + 1201, 0x10, 0}, {true, cs + 301, ss + 1201, 0x11, 0},
                           {false, ss + 1201, cs + 302, 0x11, 0}, {true, cs + 302, ss + 1202, 0x10, 0}};
        const auto& s = steps[step];
        frames.push_back(s.fromClient ? Segment(client, port, server, 443, s.seq, s.ack, s.flags, s.payload, t)
                                      : Segment(server, 443, client, port, s.seq, s.ack, s.flags, s.payload, t));
        t += 10;
      }
  }
  return frames;
}

Context& Shipped() {
  static Context c("");
  return c;
}

const std::vector<Frame>& ShippedFrames() {
  static const std::vector<Frame> frames = Connections(kConnections, true);
  return frames;
}

void BM_PipeWithFlowStages(benchmark::State& state) {
  Context& c = Shipped();
  const bool stages = state.range(0) != 0;
  const int workers = static_cast<int>(state.range(1));
  uint64_t packets = 0;
  double cpu = 0;
  std::unique_ptr<CPMSQueueArray> lastFrontEnd;
  std::unique_ptr<CAnalysisQueues> lastQueues;
  for (auto _ : state) {
    state.PauseTiming();
    lastQueues.reset();
    lastFrontEnd.reset();
    auto frontEnd = std::make_unique<CPMSQueueArray>(1);
    auto queues = std::make_unique<CAnalysisQueues>(4, 1 << 22);
    auto capture = std::make_unique<veltor::test::ReplayCapture>(c.manager.get(), &ShippedFrames(), 1, 64, 5, frontEnd.get());
    capture->Prepare();
    std::vector<std::unique_ptr<newpipe::filter>> own;
    if (stages) {
      own.push_back(std::make_unique<CFilterIPTrack>(c.config, 0));
      own.push_back(std::make_unique<CFilterTCPReass>(c.config, 256));
      own.push_back(std::make_unique<CFilterTCPReass>(c.config, 257));
    } else {
      for (const char* name : {"IPTrack", "TCPReass-01-00", "TCPReass-01-01"})
        own.push_back(std::make_unique<CFilterAbsent>(name));
    }
    CFilterGPU parse;
    CFilterGCU meter;
    CFilterMsgOutput output(4, queues->Queues(), 1);
    CFilterJanitor janitor;
    ClearReplayFlags clear;
    newpipe::worker_group group;
    group.add_filter(*capture);
    group.add_filter(clear);
    for (auto& f : own) group.add_filter(*f);
    for (newpipe::filter* f : std::initializer_list<newpipe::filter*>{&parse, &meter, &output, &janitor})
      group.add_filter(*f);
    state.ResumeTiming();
    const double before = ProcessCpuSeconds();
    group.run(workers);
    cpu += ProcessCpuSeconds() - before;
    state.PauseTiming();
    group.finalize();
    packets += capture->Total();
    own.clear();
    capture.reset();
    // The records the pipe handed on are the hub link's to free, outside the pipe's time: the queues go at the
    // next pause.
    lastFrontEnd = std::move(frontEnd);
    lastQueues = std::move(queues);
    state.ResumeTiming();
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  // The CPU all threads spent per packet: readable also when the machine is busy.
  state.counters["cpu-ns/packet"] = packets ? cpu * 1e9 / static_cast<double>(packets) : 0;
}
// One worker shows the stages' own cost per packet; four add the waits of the serial stages.
BENCHMARK(BM_PipeWithFlowStages)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"stages", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// 100,000 open connections (a SYN each) in one shard: the resident growth per tracked flow. Only the first
// run in a process shows it (later ones reuse the room the first one freed), so it is taken once.
void BM_TrackedFlowBytes(benchmark::State& state) {
  static Context c(
      "<Reassembly><TCPFlowTrack><HiWater>200000</HiWater><LoWater>100000</LoWater></TCPFlowTrack></Reassembly>");
  static const std::vector<Frame> syns = Connections(kConnections, false);
  static double perFlow = -1, flows = 0;
  for (auto _ : state) {
    if (perFlow >= 0) continue;
    auto frontEnd = std::make_unique<CPMSQueueArray>(1);
    veltor::test::ReplayCapture capture(c.manager.get(), &syns, 1, 64, 2, frontEnd.get());
    capture.Prepare();
    CFilterTCPReass stage(c.config, 0);
    CFilterJanitor janitor;
    ClearReplayFlags clear;
    newpipe::worker_group group;
    group.add_filter(capture);
    group.add_filter(clear);
    group.add_filter(stage);
    group.add_filter(janitor);
    const long before = ResidentBytes();
    group.run(1);
    group.finalize();
    flows = static_cast<double>(stage.FlowCount());
    perFlow = static_cast<double>(ResidentBytes() - before) / flows;
  }
  state.counters["flows"] = flows;
  state.counters["bytes/flow"] = perFlow;
  state.counters["record-bytes"] = sizeof(CXTCPFlow);
}
BENCHMARK(BM_TrackedFlowBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
