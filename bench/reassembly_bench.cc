// The flow stages in the capture-file pipe: the engine's pipe (`CPipeCapfile` with the built decoder, session
// and count-group plug-ins, its default meters and every stage it holds) reading a generated capture file of
// 1,000,000 packets in 100,000 TCP connections (handshake, data both ways, FIN from both sides), with the UDP
// stage and both TCP reassembly shards in place and with their stand-ins, alternately in the same run. The
// back end's queue is drained by a thread of its own, whose CPU is not the pipe's. Also the stages beside a
// stripped pipe (frames from memory, test protocol tables), which shows their own cost; and the memory a
// tracked connection costs (resident growth per flow while 100,000 connections stay open).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/CpuTime.h"
#include "bench/FlowCapture.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/capture/PipeCapfile.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/messaging/PMSQueue.h"
#include "engine/pipeline/AbsentStages.h"
#include "engine/pipeline/MsgOutputStages.h"
#include "engine/pipeline/tests/support/TestProtocols.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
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

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A probe context with the three plug-in libraries installed, their groups registered and active, the
// metering tables, the shipped connections as a capture file, and a configuration file per worker count.
struct CapfileBed {
  veltor::bench::ScratchDir dir;
  std::string pcap = dir.path() + "/connections.pcap";
  std::string base;

  CapfileBed() {
    veltor::bench::InstallPluginLibraries(VELTOR_PLUGIN_DIR, dir.path());
    base = veltor::bench::WriteProbeContext(dir.path());
    const std::string db = "sqlite3 '" + dir.path() + "/VELTORCONFIG.SQDB' ";
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; true");
    InitSurgeLogger((dir.path() + "/engine.log").c_str(), VeltLogger::WARN);
    g_strConfigFile = base;
    {
      CXPlugInManager manager(base, -1);
      CXPlugInContext context(&manager, 0);
    }
    Run(db + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
    veltor::engines::RegisterSlabStatsEngines();
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dump = pcap_dump_open(dead, pcap.c_str());
    if (dump == nullptr) throw std::runtime_error("cannot write " + pcap);
    for (const Frame& f : ShippedFrames()) pcap_dump(reinterpret_cast<u_char*>(dump), &f.header, f.bytes.data());
    pcap_dump_close(dump);
    pcap_close(dead);
  }
  // The context's configuration with `workers` slabs in flight (one worker each).
  std::string Config(int workers) const {
    const std::string path = dir.path() + "/veltor-" + std::to_string(workers) + ".xml";
    std::ifstream in(base);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xml.insert(xml.rfind("</ZYDASurgeConfig>"),
               "<Tuning><InflightTokens>" + std::to_string(workers) + "</InflightTokens></Tuning>");
    std::ofstream(path) << xml;
    return path;
  }
};

CapfileBed& TheCapfileBed() {
  static CapfileBed bed;
  return bed;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct PipeRun {
  double wall = 0, cpu = 0;  // the pipe's: the drain thread's CPU is taken out
  bool ok = false;
};

// One import of the capture through the capture-file pipe with the given flow-stage layout into one back-end
// queue that a thread empties.
PipeRun RunCapfilePipe(const std::string& config, const std::string& pcap, CPipeCapfile::FlowLayout layout) {
  CPMSQueue feedback;
  CAnalysisQueues analysis(1, 1 << 16);
  double drainCpu = 0;
  std::thread drain([&] {
    for (;;) {
      PMS_BASE* rec = nullptr;
      analysis.Queues()[0].pop(rec);
      const bool end = rec->msgtype == PM_PIPE_SHUTDOWN;
      FreePMS(rec);
      if (end) break;
    }
    drainCpu = ThreadCpuSeconds();
  });
  CPipeCapfile pipe(config, pcap, &feedback, 1, analysis.Queues(), layout);
  PipeRun run;
  const double cpu = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  run.ok = pipe();
  drain.join();
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = ProcessCpuSeconds() - cpu - drainCpu;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration imports the capture twice, with the stand-ins and with the stages, so that both see the
// same load; the figures are medians over the iterations. "added" is what the stages add to the pipe's CPU
// and wall time, the median over the iterations' pairs.
void BM_CapfilePipe(benchmark::State& state) {
  const CapfileBed& bed = TheCapfileBed();
  const std::string config = bed.Config(static_cast<int>(state.range(0)));
  std::vector<double> wallAbsent, wallStages, cpuAbsent, cpuStages, cpuRatio, wallRatio;
  bool standInsFirst = true;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always meets a cold page cache or a warm one.
    PipeRun absent, stages;
    if (standInsFirst) absent = RunCapfilePipe(config, bed.pcap, &CFlowStages::CapfileStandIns);
    stages = RunCapfilePipe(config, bed.pcap, &CFlowStages::Capfile);
    if (!standInsFirst) absent = RunCapfilePipe(config, bed.pcap, &CFlowStages::CapfileStandIns);
    standInsFirst = !standInsFirst;
    if (!absent.ok || !stages.ok) {
      state.SkipWithError("the import failed: see engine.log");
      break;
    }
    state.SetIterationTime(absent.wall + stages.wall);
    wallAbsent.push_back(absent.wall), wallStages.push_back(stages.wall);
    cpuAbsent.push_back(absent.cpu), cpuStages.push_back(stages.cpu);
    cpuRatio.push_back(stages.cpu / absent.cpu), wallRatio.push_back(stages.wall / absent.wall);
  }
  const double packets = static_cast<double>(ShippedFrames().size());
  const double absentCpu = Median(cpuAbsent), stagesCpu = Median(cpuStages);
  state.counters["standins-packets/s"] = packets / Median(wallAbsent);
  state.counters["stages-packets/s"] = packets / Median(wallStages);
  state.counters["standins-cpu-ns/packet"] = absentCpu * 1e9 / packets;
  state.counters["stages-cpu-ns/packet"] = stagesCpu * 1e9 / packets;
  // Of the pairs, each taken within a few seconds: steadier than the ratio of the medians on a busy machine.
  state.counters["added-cpu-%"] = (Median(cpuRatio) - 1) * 100;
  state.counters["added-wall-%"] = (Median(wallRatio) - 1) * 100;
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
      auto ftp = std::make_shared<veltor::packetpipe::CFtpWaiting>();
      own.push_back(std::make_unique<CFilterTCPReass>(c.config, 256, ftp));
      own.push_back(std::make_unique<CFilterTCPReass>(c.config, 257, ftp));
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
// The stripped pipe magnifies the stages' own cost: one worker.
BENCHMARK(BM_PipeWithFlowStages)
    ->ArgsProduct({{0, 1}, {1}})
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

// One worker shows the stages' cost per packet; four add the waits of the serial stages. Registered last:
// its context registers the engine's slab stats engines, which the stripped pipe would then meter with.
BENCHMARK(BM_CapfilePipe)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("workers")
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
