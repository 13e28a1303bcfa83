// Frames per second the live capture heads take off a veth pair, side by side with `tcpdump -w /dev/null` on
// the same replay: tcpreplay --topspeed of 64-byte and 1500-byte frames into one end of a pair in a network
// namespace of the program's own, each head driven on one thread with the janitor's work after each slab.
// "captured" and "lost" count frames; the rate is captured frames over the replay's wall time. Needs root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/TcpdumpSide.h"
#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"
#include "engine/capture/FilterAFPacket.h"
#include "engine/capture/FilterNetPcap.h"
#include "engine/capture/FilterRXRing.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/messaging/PMSQueueArray.h"

namespace vp = veltor::packetpipe;
using namespace veltor::test;

namespace {

constexpr int kFramesPerFile = 20000;
constexpr int kLoops = 10;

std::unique_ptr<NetLab> g_lab;
std::unique_ptr<TempDir> g_dir;

std::string CaptureOf(uint32_t length) {
  const std::string path = *g_dir / ("frames-" + std::to_string(length) + ".pcap");
  if (!MiscUtils::ValidFile(path)) WriteTestCapture(path, 1000, kFramesPerFile / 1000, {length});
  return path;
}

struct Outcome {
  uint64_t sent = 0;
  uint64_t captured = 0;
  double seconds = 0;
};

void Report(benchmark::State& state, const Outcome& o) {
  state.SetIterationTime(o.seconds);
  state.counters["captured"] = static_cast<double>(o.captured);
  state.counters["lost"] = static_cast<double>(o.sent - std::min(o.sent, o.captured));
  state.counters["captured_fps"] = o.seconds > 0 ? static_cast<double>(o.captured) / o.seconds : 0;
  state.counters["sent_pps"] = o.seconds > 0 ? static_cast<double>(o.sent) / o.seconds : 0;
}

Outcome ReplayTimed(const std::string& file) {
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  o.sent = Replay(file, "--topspeed --loop=" + std::to_string(kLoops)).packets;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return o;
}

template <typename Head>
void BM_Head(benchmark::State& state) {
  if (!g_lab) {
    state.SkipWithError(NetLab::Unavailable().c_str());
    return;
  }
  const std::string file = CaptureOf(static_cast<uint32_t>(state.range(0)));
  CaptureContext ctx({{"GrainSize", "256"}, {"InflightTokens", "8"}});
  ProfileRow row;
  row.adapter = NetLab::kCaptureEnd;
  row.blockExponent = 10;
  row.readTimeoutMs = 20;
  ctx.AddProfile(row);
  CPMSQueueArray frontEnd(1);
  Head head(ctx.configPath(), 0, &frontEnd);
  const auto take = [&head]() -> size_t {
    auto* slab = static_cast<vp::CPipeContext*>(head(nullptr));
    if (slab == nullptr) return 0;
    const size_t n = slab->DatagramCount();
    slab->ClearSlab();
    slab->MarkFree();
    return n;
  };
  take();  // builds the slabs before the clock runs
  for (auto _ : state) {
    std::atomic<bool> replayed{false};
    uint64_t captured = 0;
    std::thread driver([&] {
      // Ends after two empty slabs once the replay is over: each waits out the head's idle second, in which
      // the kernel also hands over a ring block still open.
      for (int empty = 0; empty < 2;) {
        const size_t n = take();
        captured += n;
        empty = n == 0 && replayed ? empty + 1 : 0;
      }
    });
    Outcome o = ReplayTimed(file);
    replayed = true;
    driver.join();
    o.captured = captured;
    Report(state, o);
  }
}

// tcpdump's own summary lines: "N packets captured", "M packets dropped by kernel".
void BM_Tcpdump(benchmark::State& state) {
  if (!g_lab) {
    state.SkipWithError(NetLab::Unavailable().c_str());
    return;
  }
  const std::string file = CaptureOf(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    veltor::bench::TcpdumpSide tcpdump(NetLab::kCaptureEnd, *g_dir / "tcpdump.txt");
    Outcome o = ReplayTimed(file);
    tcpdump.Stop();
    o.captured = static_cast<uint64_t>(std::max(0LL, tcpdump.Captured()));
    Report(state, o);
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Head, vp::CFilterRXRing)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Head, vp::CFilterAFPacket)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Head, vp::CFilterNetPcap)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Tcpdump)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SURGELOG.SetPriorityLevel(VeltLogger::ERROR);
  if (NetLab::Unavailable().empty()) {
    g_lab = std::make_unique<NetLab>();
    g_dir = std::make_unique<TempDir>();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_dir.reset();
  g_lab.reset();
  return 0;
}
