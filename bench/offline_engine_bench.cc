// Packets per second of the offline engine (the capture-file pipe with the three plug-in libraries, one meter
// pipe, the final flush into a PULL socket) over a synthetic capture of 1,000,000 Ethernet/IPv4 TCP and UDP
// packets in 100,000 flows, side by side with the bare libpcap read loop over the same file. Each engine run
// is a child process, so that its peak resident memory is its own (counter "peak_rss_mb").
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/TPEOffline.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace {

constexpr int kPackets = 1000000;
constexpr uint32_t kFlows = 100000;

void Put16(u_char* p, uint32_t v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}

// Flow i: 10.x.y.z:(1024 + i % 60000) to 192.168.a.b:80 (TCP, even flows) or :53 (UDP, odd flows).
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
  std::mt19937 rng(30);
  std::vector<u_char> f(1514, 0);
  for (int n = 0; n < kPackets; ++n) {
    const uint32_t flow = rng() % kFlows;
    const bool tcp = (flow & 1) == 0;
    const uint32_t payload = 20 + rng() % 400;
    const uint32_t l4 = tcp ? 20 : 8;
    const uint32_t len = 14 + 20 + l4 + payload;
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
    Put16(ip + 20, 1024 + flow % 60000);
    Put16(ip + 22, tcp ? 80 : 53);
    if (tcp) {
      ip[32] = 0x50;
      ip[33] = 0x18;  // PSH ACK
    } else {
      Put16(ip + 24, 8 + payload);
    }
    pcap_pkthdr h{};
    h.ts.tv_sec = 1798365600 + n / 20000;  // 50 s of traffic
    h.ts.tv_usec = (n % 20000) * 50;
    h.caplen = h.len = len;
    pcap_dump(reinterpret_cast<u_char*>(dump), &h, f.data());
  }
  pcap_dump_close(dump);
  pcap_close(dead);
}

// A context of the benchmark's own with the capture, the configuration and its database, the plug-ins'
// groups registered and active.
struct Context {
  veltor::bench::ScratchDir dir;
  std::string pcap, config, configDb;
  Context() {
    pcap = dir.path() + "/synthetic.pcap";
    config = dir.path() + "/veltorProbeConfig.xml";
    configDb = dir.path() + "/VELTORCONFIG.SQDB";
    for (const char* d : {"/conf", "/run", "/db"}) mkdir((dir.path() + d).c_str(), 0755);
    WriteCapture(pcap);
    const std::string db = "sqlite3 '" + configDb + "' ";
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; true");
    std::ofstream(config) << "<ZYDASurgeConfig><App><ConfigDB>" << configDb << "</ConfigDB><DBRoot>" << dir.path()
                          << "/db</DBRoot><PluginsLibDirectory>" VELTOR_PLUGIN_DIR "</PluginsLibDirectory>"
                          << "<PluginsConfDirectory>" << dir.path() << "/conf</PluginsConfDirectory>"
                          << "<PluginsDataDirectory>" VELTOR_PLUGIN_DIR "/data</PluginsDataDirectory>"
                          << "<RunStateDirectory>" << dir.path() << "/run</RunStateDirectory>"
                          << "<VeltorMode>standard</VeltorMode></App><Tuning><InflightTokens>4</InflightTokens>"
                          << "</Tuning></ZYDASurgeConfig>\n";
    InitSurgeLogger((dir.path() + "/engine.log").c_str(), VeltLogger::WARN);
    {
      CXPlugInManager manager(config, -1);
      CXPlugInContext context(&manager, 0);
    }
    Run(db + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
  }
  static void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
};

Context& TheContext() {
  static Context context;
  return context;
}

// The back end: a traffic database whose flushes go to a PULL socket that a thread drains.
class DrainedBackend final : public IMeterBackend {
 public:
  DrainedBackend(const Context& c, CPMSQueue* feedback) {
    m_zmq = zmq_ctx_new();
    m_pull = zmq_socket(m_zmq, ZMQ_PULL);
    m_push = zmq_socket(m_zmq, ZMQ_PUSH);
    zmq_bind(m_pull, "inproc://bench-flush");
    zmq_connect(m_push, "inproc://bench-flush");
    m_drain = std::thread([this] {
      char buf[65536];
      while (zmq_recv(m_pull, buf, sizeof buf, 0) >= 0) m_frames.fetch_add(1);
    });
    CTrafficStatsEngine::Settings s;
    s.configFile = c.config;
    s.dbRoot = c.dir.path() + "/db";
    s.flushSocket = m_push;
    s.feedbackQueue = feedback;
    m_engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    m_trafdb = std::make_unique<CXTrafDB>(m_engine.get());
    if (!m_trafdb->Init(c.configDb)) throw std::runtime_error("traffic database did not load");
    m_trafdb->SetFlushWindow(60000);
  }
  ~DrainedBackend() override {
    m_trafdb.reset();
    m_engine.reset();
    zmq_close(m_push);
    zmq_ctx_shutdown(m_zmq);  // ends the drain's receive
    m_drain.join();
    zmq_close(m_pull);
    zmq_ctx_term(m_zmq);
  }
  CXTrafDB& TrafDB() override { return *m_trafdb; }
  void SetFinalFlush() override { m_final = true; }
  bool FinalFlush() const override { return m_final; }

 private:
  void* m_zmq;
  void* m_pull;
  void* m_push;
  std::thread m_drain;
  std::atomic<uint64_t> m_frames{0};
  std::unique_ptr<CTrafficStatsEngine> m_engine;
  std::unique_ptr<CXTrafDB> m_trafdb;
  bool m_final = false;
};

void BM_LibpcapReadLoop(benchmark::State& state) {
  const Context& c = TheContext();
  int64_t packets = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(c.pcap.c_str(), err);
    pcap_pkthdr* h;
    const u_char* data;
    uint64_t bytes = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
      bytes += h->len;
      ++packets;
    }
    benchmark::DoNotOptimize(bytes);
    pcap_close(p);
  }
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_LibpcapReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineEngine(benchmark::State& state) {
  Context& c = TheContext();
  int64_t packets = 0;
  double peakMb = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      g_strConfigFile = c.config;
      g_strProbeID = "bench";
      auto backends = [&c](const std::string&, const std::string&, CPMSQueue* feedback) {
        return std::make_unique<DrainedBackend>(c, feedback);
      };
      CTPEOffline engine(c.config, c.pcap, 1, false, "offline", backends);
      engine.Start();
      engine.Wait();
      _exit(engine.Succeeded() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the import failed");
    peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    packets += kPackets;
  }
  state.SetItemsProcessed(packets);
  state.counters["peak_rss_mb"] = peakMb;
}
BENCHMARK(BM_OfflineEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
