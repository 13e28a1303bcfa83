// The built engine in a live run mode, end to end: 200,000 frames of 64 or 1500 bytes replayed by tcpreplay
// --topspeed into one end of a veth pair in a network namespace of the program's own, the engine (with the
// three plug-in libraries protodecoders, sessionmeter and countgroups) capturing the other end beside
// `tcpdump -w /dev/null`, flushing to a stand-in hub; SIGTERM stops it in order after the replay.
//   counted      frames the hub's Hosts group counted (every frame goes to 10.9.0.1)
//   lost         frames replayed minus counted, the worst iteration's
//   engine_fps   counted frames over the replay's wall time
//   drops        the engine's own drop counter (the input filter group's drop meter at the hub)
//   tcpdump_captured / tcpdump_dropped   tcpdump's summary lines (dropped: the worst iteration's)
// Needs root; not run in CI.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/TcpdumpSide.h"
#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/capture/tests/support/CaptureFixture.h"
#include "engine/capture/tests/support/NetLab.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/engines/tests/support/ImportCounts.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "idl/tests/support/PeerProcess.h"

using namespace veltor::test;

namespace {

constexpr int kFrames = 200000;
constexpr const char* kInputFilterGroup = "{0D39F2A7-2627-49D5-9DCF-707E6F1C0571}";
constexpr int kDropMeter = 9;

std::unique_ptr<NetLab> g_lab;
std::unique_ptr<TempDir> g_dir;

std::string CaptureOf(uint32_t length) {
  const std::string path = *g_dir / ("frames-" + std::to_string(length) + ".pcap");
  if (!MiscUtils::ValidFile(path)) WriteTestCapture(path, 1000, kFrames / 1000, {length});
  return path;
}

// The head takes frames: its socket's start gate opened once its slabs were made (its log says so).
bool HeadReading(const ContextTree& tree) { return tree.Log().find("Capture input 0 : takes frames from ") != std::string::npos; }

void BM_LiveEngine(benchmark::State& state, const char* mode) {
  if (!g_lab) {
    state.SkipWithError(NetLab::Unavailable().c_str());
    return;
  }
  const std::string file = CaptureOf(static_cast<uint32_t>(state.range(0)));
  // The goal holds for every run: lost and tcpdump_dropped are the worst of the iterations.
  long worstLost = 0;
  long worstTcpdumpDropped = 0;
  for (auto _ : state) {
    ContextTree tree;
    PrepareMeteringTree(tree);
    // Only the three plug-in libraries.
    const std::string lib = tree.Path("lib");
    mkdir(lib.c_str(), 0755);
    for (const char* name : {"libprotodecoders.so", "libsessionmeter.so", "libcountgroups.so"})
      std::filesystem::create_symlink(VELTOR_BIN_DIR "/../plugins/" + std::string(name), lib + "/" + name);
    tree.Set("App/PluginsLibDirectory", lib);
    tree.Set("Ring/SysStatsUpdateSecs", "1");
    tree.SetEmpty("Ring/BaseDiskname");  // the metronome's disk statistics: none
    MakeCaptureProfileTable(tree.configDB);
    ProfileRow row;
    row.adapter = NetLab::kCaptureEnd;
    row.readTimeoutMs = 20;
    // The ring an operator's profile row gets by default (4096 blocks: 64 MiB for PF_PACKET, 128 MiB for
    // AF_PACKET), not the test fixture's small one; tcpdump beside it has 16 MiB.
    row.blockExponent = 12;
    AddCaptureProfile(tree.configDB, row);

    CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    CStandInAgent agent("ipc://" + tree.root + "/agent",
                        [&](const VRP::Message& r) { return AgentAnswer(r, {hub.endpoint()}); });
    CPeerProcess engine({VeltorPath(), "-nodemon", tree.config, "-mode", mode});
    // Up once its head takes frames: what a replay sends before is not captured.
    for (int i = 0; i < 600 && !HeadReading(tree); ++i) usleep(100000);
    veltor::bench::TcpdumpSide tcpdump(NetLab::kCaptureEnd, tree.Path("tcpdump.txt"));

    const auto start = std::chrono::steady_clock::now();
    const ReplayReport sent = Replay(file, "--topspeed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tcpdump.Stop();
    engine.Signal(SIGTERM);
    const int status = engine.WaitFor(300000);
    const std::vector<FLUSHER::Message> messages = UntilClosed(hub);
    if (status != 0 || messages.empty() || messages.back().command() != FLUSHER::Message::CLOSE_ENGINE) {
      state.SkipWithError(("the engine did not stop in order: " + engine.output() + tree.Log()).c_str());
      return;
    }
    long counted = 0;
    for (const auto& [key, n] : FlushedHostMeter(messages, 3))
      if (key == "0A.09.00.01") counted = n;
    long drops = 0;
    for (const auto& [key, n] : FlushedGroupMeter(messages, kInputFilterGroup, kDropMeter, true))
      if (key == "inputfilter") drops += n;
    // Where the engine says it lost frames (queue or ring drops are logged at WARN).
    const std::string log = tree.Log();
    for (size_t at = log.find(" dropped "); at != std::string::npos;) {
      const size_t begin = log.rfind('\n', at) + 1;
      state.SetLabel(log.substr(begin, std::min<size_t>(log.find('\n', at) - begin, 200)));
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["sent"] = static_cast<double>(sent.packets);
    state.counters["counted"] = static_cast<double>(counted);
    worstLost = std::max(worstLost, static_cast<long>(sent.packets) - counted);
    worstTcpdumpDropped = std::max(worstTcpdumpDropped, static_cast<long>(tcpdump.Dropped()));
    state.counters["lost"] = static_cast<double>(worstLost);
    state.counters["engine_fps"] = seconds > 0 ? counted / seconds : 0;
    state.counters["sent_pps"] = seconds > 0 ? sent.packets / seconds : 0;
    state.counters["drops"] = static_cast<double>(drops);
    state.counters["tcpdump_captured"] = static_cast<double>(tcpdump.Captured());
    state.counters["tcpdump_dropped"] = static_cast<double>(worstTcpdumpDropped);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_LiveEngine, online_afpacket, "online_afpacket")
    ->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveEngine, online_rxring_max, "online_rxring_max")
    ->Arg(64)->Arg(1500)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (NetLab::Unavailable().empty()) g_lab = std::make_unique<NetLab>();
  g_dir = std::make_unique<TempDir>();
  benchmark::RunSpecifiedBenchmarks();
  g_lab.reset();
  benchmark::Shutdown();
  return 0;
}
