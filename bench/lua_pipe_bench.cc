// The script-fed pipeline (run mode "lua") beside the offline import, in one run on the same frames: 200,000
// Ethernet frames in 20,000 IPv4 TCP and UDP flows, sizes 64 to 1514 bytes. The offline import reads them from
// a pcap file; the lua engine's input script holds them in a Lua table (read from that file by its onload)
// and hands one to packet:set_packet per step. Both run the three plug-in libraries with their default
// meters into 1 or 2 meter pipes, whose flushes a drain takes. Each run is a child process timed from its
// start to its end; "cpu_ns_per_packet" is its CPU time over all threads, "vs_offline" the lua engine's
// packets/s over the offline import's with as many back ends.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/FlushDrain.h"
#include "bench/ScratchDir.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/TPELua.h"
#include "engine/engines/TPEOffline.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace {

constexpr int kFrames = 200000;
constexpr uint32_t kFlows = 20000;

void Put16(u_char* p, uint32_t v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}

// Flow i: TCP to port 80 (even) or UDP to port 53 (odd), 10.x.y.z to 192.168.a.b; sizes 64, 594 and 1514 in the
// ratio 4:2:4; 10 s of traffic.
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
  if (dump == nullptr) throw std::runtime_error("cannot write " + path);
  std::mt19937 rng(61);
  static constexpr uint32_t kSizes[10] = {64, 64, 64, 64, 594, 594, 1514, 1514, 1514, 1514};
  std::vector<u_char> f(1514, 0);
  for (int n = 0; n < kFrames; ++n) {
    const uint32_t flow = rng() % kFlows;
    const bool tcp = (flow & 1) == 0;
    const uint32_t l4 = tcp ? 20 : 8, len = kSizes[rng() % 10], payload = len - 34 - l4;
    std::fill(f.begin(), f.begin() + len, 0);
    Put16(&f[12], 0x0800);
    u_char* ip = &f[14];
    ip[0] = 0x45;
    Put16(ip + 2, 20 + l4 + payload);
    ip[8] = 64;
    ip[9] = tcp ? 6 : 17;
    const uint32_t src = 0x0A000000 | flow, dst = 0xC0A80000 | (flow % 4096);
    for (int i = 0; i < 4; ++i) {
      ip[12 + i] = static_cast<u_char>(src >> (24 - 8 * i));
      ip[16 + i] = static_cast<u_char>(dst >> (24 - 8 * i));
    }
    u_char* t = ip + 20;
    Put16(t, 1024 + flow % 60000);
    Put16(t + 2, tcp ? 80 : 53);
    if (tcp) {
      t[12] = 0x50;
      t[13] = 0x18;  // PSH ACK
    } else {
      Put16(t + 4, 8 + payload);
    }
    pcap_pkthdr h{};
    h.ts.tv_sec = 1798365600 + n / 20000;
    h.ts.tv_usec = (n % 20000) * 50;
    h.caplen = h.len = len;
    pcap_dump(reinterpret_cast<u_char*>(dump), &h, f.data());
  }
  pcap_dump_close(dump);
  pcap_close(dead);
}

// Reads the little-endian microsecond pcap file T.args names into three arrays at load; each step replays the
// next frame.
constexpr const char* kReplayScript = R"(local secs, usecs, frames, n, at = {}, {}, {}, 0, 0
local function u32(s, i)
  local a, b, c, d = s:byte(i, i + 3)
  return a + b * 256 + c * 65536 + d * 16777216
end
VeltorPlugin = {
  id = { name = "table replay", description = "replays frames held in a table", author = "bench" },
  onload = function()
    local file = assert(io.open(T.args, "rb"))
    file:read(24)
    while true do
      local record = file:read(16)
      if not record or #record < 16 then break end
      n = n + 1
      secs[n], usecs[n], frames[n] = u32(record, 1), u32(record, 5), file:read(u32(record, 9))
    end
    file:close()
    return true
  end,
  inputfilter = {
    step = function(packet, engine)
      at = at + 1
      if at > n then return false end
      packet:set_packet(secs[at], usecs[at], 1, frames[at])
      return true
    end,
  },
}
)";

std::string OwnUser() {
  const passwd* pw = getpwuid(getuid());
  const group* gr = getgrgid(getgid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The capture, the script, a configuration database with the plug-ins' groups registered and active, and the
// configuration file.
struct Context {
  veltor::bench::ScratchDir dir;
  std::string pcap, script, config, configDb;
  std::string Log() const { return dir.path() + "/engine.log"; }
  Context() {
    pcap = dir.path() + "/frames.pcap";
    script = dir.path() + "/replay.lua";
    config = dir.path() + "/veltorProbeConfig.xml";
    configDb = dir.path() + "/VELTORCONFIG.SQDB";
    for (const char* d : {"/conf", "/run", "/db"}) mkdir((dir.path() + d).c_str(), 0755);
    WriteCapture(pcap);
    std::ofstream(script) << kReplayScript;
    const std::string db = "sqlite3 '" + configDb + "' ";
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; true");
    std::ofstream(config) << "<ZYDASurgeConfig><App><User>" << OwnUser() << "</User><ConfigDB>" << configDb
                          << "</ConfigDB><DBRoot>" << dir.path() << "/db</DBRoot><PluginsLibDirectory>"
                          << VELTOR_PLUGIN_DIR "</PluginsLibDirectory><PluginsConfDirectory>" << dir.path()
                          << "/conf</PluginsConfDirectory><PluginsDataDirectory>" VELTOR_PLUGIN_DIR
                             "/data</PluginsDataDirectory><RunStateDirectory>"
                          << dir.path() << "/run</RunStateDirectory><VeltorMode>standard</VeltorMode></App>"
                          << "</ZYDASurgeConfig>\n";
    // INFO, for the lua engine's end line, which tells how many frames the script fed.
    InitSurgeLogger(Log().c_str(), VeltLogger::INFO);
    {
      CXPlugInManager manager(config, -1);
      CXPlugInContext context(&manager, 0);
    }
    Run(db + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
  }
};

Context& TheContext() {
  static Context context;
  return context;
}

// A back end whose flushes a drain of its own takes.
class DrainedBackend final : public IMeterBackend {
 public:
  DrainedBackend(const Context& c, const std::string& id, CPMSQueue* feedback)
      : m_drain("inproc://lua-pipe-bench-" + id) {
    CTrafficStatsEngine::Settings s;
    s.instanceId = id;
    s.configFile = c.config;
    s.dbRoot = c.dir.path() + "/db";
    s.flushSocket = m_drain.push;
    s.feedbackQueue = feedback;
    m_engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    m_trafdb = std::make_unique<CXTrafDB>(m_engine.get());
    if (!m_trafdb->Init(c.configDb)) throw std::runtime_error("traffic database did not load");
    m_trafdb->SetFlushWindow(60000);
  }
  ~DrainedBackend() override {
    m_trafdb.reset();
    m_engine.reset();
  }
  CXTrafDB& TrafDB() override { return *m_trafdb; }
  void SetFinalFlush() override { m_final = true; }
  bool FinalFlush() const override { return m_final; }

 private:
  veltor::bench::FlushDrain m_drain;
  std::unique_ptr<CTrafficStatsEngine> m_engine;
  std::unique_ptr<CXTrafDB> m_trafdb;
  bool m_final = false;
};

std::map<int, double> g_offlineRate;  // by back-end count

// One engine run in a child process; its wall seconds and CPU seconds, or a negative wall time on failure.
template <class MakeEngine>
std::pair<double, double> TimedRun(MakeEngine make) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    g_strConfigFile = TheContext().config;
    g_strProbeID = "bench";
    auto engine = make();
    engine->Start();
    engine->Wait();
    _exit(engine->Succeeded() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1, cpu};
}

MeterBackendFactory Backends() {
  return [](const std::string&, const std::string& id, CPMSQueue* feedback) {
    return std::make_unique<DrainedBackend>(TheContext(), id, feedback);
  };
}

void Report(benchmark::State& state, double seconds, double cpu, int64_t packets) {
  state.SetItemsProcessed(packets);
  state.counters["pps"] = static_cast<double>(packets) / seconds;
  state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(packets);
}

// Arg: back ends.
void BM_OfflineImport(benchmark::State& state) {
  const Context& c = TheContext();
  const int backends = static_cast<int>(state.range(0));
  double seconds = 0, cpu = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    const auto [wall, used] = TimedRun([&] {
      return std::make_unique<CTPEOffline>(c.config, c.pcap, backends, false, "offline", Backends());
    });
    if (wall < 0) state.SkipWithError("the import failed");
    state.SetIterationTime(wall);
    seconds += wall, cpu += used, packets += kFrames;
  }
  Report(state, seconds, cpu, packets);
  g_offlineRate[backends] = static_cast<double>(packets) / seconds;
}
BENCHMARK(BM_OfflineImport)->ArgName("backends")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(3);

// The frames the last lua run's script fed, from its end line ("script input ended: N packets"); -1 without it.
long FedFrames(const Context& c) {
  std::ifstream in(c.Log());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "script input ended: ";
  const size_t at = text.rfind(mark);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + mark.size()));
}

void BM_LuaReplay(benchmark::State& state) {
  const Context& c = TheContext();
  const int backends = static_cast<int>(state.range(0));
  double seconds = 0, cpu = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    const auto [wall, used] = TimedRun(
        [&] { return std::make_unique<CTPELua>(c.config, c.script, c.pcap, backends, false, Backends()); });
    if (wall < 0) state.SkipWithError("the lua run failed");
    if (FedFrames(c) != kFrames) state.SkipWithError("the script did not feed every frame");
    state.SetIterationTime(wall);
    seconds += wall, cpu += used, packets += kFrames;
  }
  Report(state, seconds, cpu, packets);
  if (g_offlineRate.count(backends))
    state.counters["vs_offline"] = static_cast<double>(packets) / seconds / g_offlineRate[backends];
}
BENCHMARK(BM_LuaReplay)->ArgName("backends")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
