// The offline import end to end, in one run on one synthetic capture (1,000,000 Ethernet packets in 100,000
// flows, IPv4 with a tenth IPv6, an internet mix of frame sizes from 64 to 1514 bytes): the bare libpcap read
// loop, Debian's nfpcapd writing its flows, and the engine (the capture-file pipe with the three plug-in
// libraries and their default meters, 1, 2 or 4 meter pipes, 1, 4 or 8 pipeline workers) flushing into the
// built veltor_flushd. An import's time runs from the engine's start to the last CLOSE_ENGINE the daemon took;
// each back end sends it right after its last END_ENGINE_FLUSH, before its teardown. Each engine run is a
// child process, so that its peak resident memory ("peak_rss_mb") is its own. "vs_libpcap" and "vs_nfpcapd"
// are the packets/s ratios to those runs; "cpu_ns_per_packet" is the engine's CPU time over all its threads,
// "flushd_cpu_ns_per_packet" the flush daemon's (its start-up included), "page_faults" the engine's. "end_ms"
// runs from the end of input to the last CLOSE_ENGINE the daemon took, "flushd_lag_ms" from the last back end's
// sending of it to then: the share of the end that the daemon adds behind the engine's last flush;
// "flushd_table_wait_ms" how long the last engine flush's end waited for its table writes and commits (the
// longest of the back ends').
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/SurgeLog.h"
#include "engine/EngineGlobals.h"
#include "engine/alerts/TCAFactories.h"
#include "engine/engines/TPEOffline.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/hublink/DrainedClose.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "idl/FlusherFraming.h"

namespace {

constexpr int kFullCapture = 1000000;
// The capture's first OFFLINE_BENCH_PACKETS packets when that is set (a cut for callgrind), else all.
int Packets() {
  static const int packets = [] {
    const char* cut = std::getenv("OFFLINE_BENCH_PACKETS");
    const int n = cut ? std::atoi(cut) : 0;
    return n > 0 && n < kFullCapture ? n : kFullCapture;
  }();
  return packets;
}
constexpr uint32_t kFlows = 100000;
constexpr const char* kProbe = "bench";

void Put16(u_char* p, uint32_t v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}

// Flow i: TCP to port 80 (even flows) or UDP to port 53 (odd flows) from port 1024 + i % 60000; every tenth
// flow IPv6 (2001:db8::/32), the others 10.x.y.z to 192.168.a.b. Frame sizes 64, 594 and 1514 in the ratio
// 4:2:4 (about 750 MB of records), each stretched to the flow's headers.
void WriteCapture(const std::string& path) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dump = pcap_dump_open(dead, path.c_str());
  if (dump == nullptr) throw std::runtime_error("cannot write " + path);
  std::mt19937 rng(30);
  static constexpr uint32_t kSizes[10] = {64, 64, 64, 64, 594, 594, 1514, 1514, 1514, 1514};
  std::vector<u_char> f(1514, 0);
  for (int n = 0; n < Packets(); ++n) {
    const uint32_t flow = rng() % kFlows;
    const bool tcp = (flow & 1) == 0, v6 = flow % 10 == 9;
    const uint32_t l3 = v6 ? 40 : 20, l4 = tcp ? 20 : 8;
    const uint32_t len = std::max(kSizes[rng() % 10], 14 + l3 + l4);
    const uint32_t payload = len - 14 - l3 - l4;
    std::fill(f.begin(), f.begin() + len, 0);
    u_char* ip = &f[14];
    if (v6) {
      Put16(&f[12], 0x86DD);
      ip[0] = 0x60;
      Put16(ip + 4, l4 + payload);
      ip[6] = tcp ? 6 : 17;
      ip[7] = 64;
      Put16(ip + 8, 0x2001);
      Put16(ip + 10, 0x0db8);
      Put16(ip + 20, flow >> 16);
      Put16(ip + 22, flow);
      Put16(ip + 24, 0x2001);
      Put16(ip + 26, 0x0db8);
      Put16(ip + 38, 0x1000 | (flow % 4096));
    } else {
      Put16(&f[12], 0x0800);
      ip[0] = 0x45;
      Put16(ip + 2, l3 + l4 + payload);
      ip[8] = 64;
      ip[9] = tcp ? 6 : 17;
      const uint32_t src = 0x0A000000 | flow, dst = 0xC0A80000 | (flow % 4096);
      for (int i = 0; i < 4; ++i) {
        ip[12 + i] = static_cast<u_char>(src >> (24 - 8 * i));
        ip[16 + i] = static_cast<u_char>(dst >> (24 - 8 * i));
      }
    }
    u_char* l4p = ip + l3;
    Put16(l4p, 1024 + flow % 60000);
    Put16(l4p + 2, tcp ? 80 : 53);
    if (tcp) {
      l4p[12] = 0x50;
      l4p[13] = 0x18;  // PSH ACK
    } else {
      Put16(l4p + 4, 8 + payload);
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

// The running user as "user.group", so that a run as root drops to itself.
std::string OwnUser() {
  const passwd* pw = getpwuid(getuid());
  const group* gr = getgrgid(getgid());
  return std::string(pw ? pw->pw_name : "root") + "." + (gr ? gr->gr_name : "root");
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A probe context of the benchmark's own with the capture, its configuration database (the plug-ins' groups
// registered and active) and a configuration file written per run for its worker count.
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
    WriteConfig(4);
    InitSurgeLogger((dir.path() + "/engine.log").c_str(), VeltLogger::WARN);
    {
      CXPlugInManager manager(config, -1);
      CXPlugInContext context(&manager, 0);
    }
    Run(db + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
  }
  void WriteConfig(int workers) const {
    std::ofstream(config) << "<ZYDASurgeConfig><App><User>" << OwnUser() << "</User><ConfigDB>" << configDb << "</ConfigDB><DBRoot>" << dir.path()
                          << "/db</DBRoot><PluginsLibDirectory>" VELTOR_PLUGIN_DIR "</PluginsLibDirectory>"
                          << "<PluginsConfDirectory>" << dir.path() << "/conf</PluginsConfDirectory>"
                          << "<PluginsDataDirectory>" VELTOR_PLUGIN_DIR "/data</PluginsDataDirectory>"
                          << "<RunStateDirectory>" << dir.path() << "/run</RunStateDirectory>"
                          << "<VeltorMode>standard</VeltorMode></App><Tuning><InflightTokens>" << workers
                          << "</InflightTokens></Tuning></ZYDASurgeConfig>\n";
  }
};

Context& TheContext() {
  static Context context;
  return context;
}

// The built flush daemon on a hub tree of its own with one flusher (DBInstance i, its own endpoint) per back
// end; stopped and removed at destruction.
class Flushd {
 public:
  explicit Flushd(int backends) {
    const std::string root = m_dir.path();
    for (const char* d : {"/traffic", "/db", "/db/run", "/log"}) mkdir((root + d).c_str(), 0755);
    std::ostringstream flushers;
    for (int i = 0; i < backends; ++i) {
      m_endpoints.push_back("ipc://" + root + "/flusher" + std::to_string(i) + ".ipc");
      flushers << "<Flusher><DBInstance>" << i << "</DBInstance><Connection>" << m_endpoints.back()
               << "</Connection></Flusher>";
    }
    const std::string config = root + "/veltorHubConfig.xml";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App><User>" << OwnUser() << "</User>"
                          << "<DebugMode>false</DebugMode><TrafficDBRoot>" << root << "/traffic</TrafficDBRoot>"
                          << "<DBRoot>" << root << "/db</DBRoot><BinDirectory>" << root << "/bin</BinDirectory>"
                          << "</App><Logging><Logdir>" << root << "/log</Logdir>"
                          << "<FlusherLogfile>flushd-???.log</FlusherLogfile><FlusherLoglevel>DBG</FlusherLoglevel>"
                          << "</Logging><Probes><Probe><ProbeID>" << kProbe << "</ProbeID><Layer>0</Layer></Probe>"
                          << "</Probes><StatsEngine><PidFile>" << root << "/flushd.pid</PidFile>"
                          << "<ExtPublisherConnection>ipc://" << root << "/extpub.ipc</ExtPublisherConnection>"
                          << "<IntPublisherConnection>ipc://" << root << "/intpub.ipc</IntPublisherConnection>"
                          << "<ScanMalformedDBOnStart>false</ScanMalformedDBOnStart><SlicePolicy>"
                          << "<SliceWindow>hourly</SliceWindow><Operational><SliceCount>24</SliceCount>"
                          << "</Operational></SlicePolicy><Flushers>" << flushers.str()
                          << "</Flushers></StatsEngine></ZYDASurgeConfig>\n";
    m_pid = fork();
    if (m_pid == 0) {
      setenv("TZ", "UTC", 1);
      execl(VELTOR_BIN_DIR "/veltor_flushd", "veltor_flushd", "-nodemon", config.c_str(), nullptr);
      _exit(127);
    }
    if (!WaitForLog("Thread entering loop", 1, std::chrono::seconds(60)))
      throw std::runtime_error("the flush daemon did not start: " + Log());
  }
  ~Flushd() { Stop(); }
  // Stops the daemon (once) and returns its CPU seconds over all its threads, start-up included.
  double Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      rusage usage{};
      wait4(m_pid, nullptr, 0, &usage);
      m_pid = -1;
      m_cpuSeconds = CpuSeconds(usage);
    }
    return m_cpuSeconds;
  }
  const std::string& Endpoint(int i) const { return m_endpoints[i]; }
  std::string Log() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path() + "/log")) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  bool WaitForLog(const std::string& piece, int count, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string log = Log();
      int found = 0;
      for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++found;
      if (found >= count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  veltor::bench::ScratchDir m_dir;
  std::vector<std::string> m_endpoints;
  pid_t m_pid = -1;
  double m_cpuSeconds = 0;
};

// Back end i: a traffic database flushing over a PUSH socket to the daemon's flusher i, opened and closed as
// a running engine's back end opens and closes its hub link.
class FlushdBackend final : public IMeterBackend {
 public:
  FlushdBackend(const Context& c, const std::string& endpoint, const std::string& id, CPMSQueue* feedback) {
    m_zmq = zmq_ctx_new();
    m_push = zmq_socket(m_zmq, ZMQ_PUSH);
    m_closer = std::make_unique<veltor::hublink::CDrainedClose>(m_zmq, m_push, "[BENCH]");
    zmq_connect(m_push, endpoint.c_str());
    Send(FLUSHER::Message::OPEN_ENGINE, std::stoi(id));
    CTrafficStatsEngine::Settings s;
    s.instanceId = id;
    s.configFile = c.config;
    s.dbRoot = c.dir.path() + "/db";
    s.flushSocket = m_push;
    s.feedbackQueue = feedback;
    s.itemTCAs = CounterItemTCAFactory();
    s.sessTrackerTCAs = SessTrackerTCAFactory();
    m_engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
    m_trafdb = std::make_unique<CXTrafDB>(m_engine.get());
    // Every group kind a running back end loads: without them the context's session group ("TCP Sessions")
    // is not loaded and its records, flow feedback and flush go unmetered.
    CTrafficStatsEngine::AddGroupKinds(*m_trafdb);
    if (!m_trafdb->Init(c.configDb)) throw std::runtime_error("traffic database did not load");
    m_trafdb->SetFlushWindow(60000);
  }
  ~FlushdBackend() override {
    // Before the teardown, which comes after the last flush: the import's time ends with that flush.
    VELTLOG(INFO) << "[BENCH] sending CLOSE_ENGINE";
    Send(FLUSHER::Message::CLOSE_ENGINE, 0);
    m_trafdb.reset();
    m_engine.reset();
    // As the engine's: a daemon behind at the end would otherwise drop what the kernel still held for it.
    m_closer->Close(m_zmq, CTrafficStatsEngine::kCloseQuietMs);
  }
  CXTrafDB& TrafDB() override { return *m_trafdb; }
  // Passed on as the running engine's back end does: the groups read both flags during their flush.
  void SetFinalFlush() override { m_engine->SetFinalFlush(); }
  bool FinalFlush() const override { return m_engine->FinalFlush(); }
  void SetInputEnded() override { m_engine->SetInputEnded(); }

 private:
  void Send(FLUSHER::Message::Command command, int engine) {
    FLUSHER::Message m;
    m.set_command(command);
    m.set_probe_id(kProbe);
    if (command == FLUSHER::Message::OPEN_ENGINE) {
      m.mutable_open_engine()->set_engine_id(engine);
      m.mutable_open_engine()->set_run_mode("offline");
    } else {
      m.mutable_close_engine()->set_text("close");
      m_closer->SendLast(m.SerializeAsString());
      return;
    }
    FLUSHER::Send(m_push, m);
  }

  void* m_zmq;
  void* m_push;
  std::unique_ptr<veltor::hublink::CDrainedClose> m_closer;
  std::unique_ptr<CTrafficStatsEngine> m_engine;
  std::unique_ptr<CXTrafDB> m_trafdb;
};

double g_libpcapRate = 0, g_nfpcapdRate = 0;

// The latest wall-clock time of the lines of `log` that hold `piece` (the logger stamps "%c.usec"), or 0.
double LoggedAt(const std::string& log, const std::string& piece) {
  double latest = 0;
  for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) {
    const size_t line = log.rfind('\n', at);
    const char* text = log.c_str() + (line == std::string::npos ? 0 : line + 1);
    if (*text == '\x1b' && std::strchr(text, 'm') != nullptr) text = std::strchr(text, 'm') + 1;  // a colour
    tm parts{};
    const char* rest = strptime(text, "%a %b %d %H:%M:%S %Y", &parts);
    if (rest == nullptr || *rest != '.') continue;
    latest = std::max(latest, static_cast<double>(timegm(&parts)) + std::strtod(rest, nullptr));
  }
  return latest;
}

// The longest wait of a layer's last engine flush end for its table writes and commits, in ms, as the
// daemon's "engine flush end" DEBUG lines of `log` give it (the line's layer tag up to its "]").
double LastTableWait(const std::string& log) {
  constexpr const char* kPiece = "engine flush end: waited ";
  std::map<std::string, double> lastByLayer;
  for (size_t at = log.find(kPiece); at != std::string::npos; at = log.find(kPiece, at + 1)) {
    const size_t line = log.rfind('\n', at);
    const size_t tag = log.find("[LAYERF]", line == std::string::npos ? 0 : line);
    if (tag == std::string::npos || tag > at) continue;
    lastByLayer[log.substr(tag, log.find(']', tag + 8) - tag)] = std::strtod(log.c_str() + at + std::strlen(kPiece), nullptr);
  }
  double longest = 0;
  for (const auto& [layer, ms] : lastByLayer) longest = std::max(longest, ms);
  return longest;
}

double WallNow() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
}

void BM_LibpcapReadLoop(benchmark::State& state) {
  const Context& c = TheContext();
  int64_t packets = 0;
  const auto start = std::chrono::steady_clock::now();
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
  g_libpcapRate = packets / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_LibpcapReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Nfpcapd(benchmark::State& state) {
  const Context& c = TheContext();
  int64_t packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    veltor::bench::ScratchDir out;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/bin/nfpcapd", "nfpcapd", "-r", c.pcap.c_str(), "-w", out.path().c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("nfpcapd failed (is nfdump installed?)");
    packets += Packets();
  }
  g_nfpcapdRate = packets / seconds;
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_Nfpcapd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Args: back ends, workers.
void BM_OfflineImport(benchmark::State& state) {
  Context& c = TheContext();
  const int backends = static_cast<int>(state.range(0));
  c.WriteConfig(static_cast<int>(state.range(1)));
  int64_t packets = 0;
  double peakMb = 0, faults = 0, seconds = 0, cpuSeconds = 0, flushdCpuSeconds = 0, startSeconds = 0, endSeconds = 0;
  double lagSeconds = 0, tableWaitMs = 0;
  for (auto _ : state) {
    Flushd hub(backends);
    const std::string engineLog = c.dir.path() + "/import.log";
    std::remove(engineLog.c_str());
    const auto start = std::chrono::steady_clock::now();
    const double startWall = WallNow();
    const pid_t child = fork();
    if (child == 0) {
      // The phases' lines: the first file opened (the first packet read) and the end of input.
      setenv("TZ", "UTC", 1);
      InitSurgeLogger(engineLog.c_str(), VeltLogger::INFO);
      g_strConfigFile = c.config;
      g_strProbeID = kProbe;
      auto make = [&c, &hub](const std::string&, const std::string& id, CPMSQueue* feedback) {
        return std::make_unique<FlushdBackend>(c, hub.Endpoint(std::stoi(id)), id, feedback);
      };
      CTPEOffline engine(c.config, c.pcap, backends, false, "offline", make);
      engine.Start();
      engine.Wait();
      _exit(engine.Succeeded() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the import failed");
    if (!hub.WaitForLog("CloseEngine  Request", backends, std::chrono::seconds(300)))
      state.SkipWithError("the flush daemon did not take every back end's end");
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(run);
    seconds += run;
    std::ifstream in(engineLog);
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    const double firstRead = LoggedAt(log, "Offline : Processing file");
    const double inputEnd = LoggedAt(log, "Offline : end of input");
    const double closeSent = LoggedAt(log, "[BENCH] sending CLOSE_ENGINE");
    const double closed = LoggedAt(hub.Log(), "CloseEngine  Request");
    if (firstRead > 0) startSeconds += firstRead - startWall;
    if (inputEnd > 0 && closed > 0) endSeconds += closed - inputEnd;
    if (closeSent > 0 && closed > 0) lagSeconds += closed - closeSent;
    tableWaitMs += LastTableWait(hub.Log());
    peakMb = std::max(peakMb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    faults += static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    cpuSeconds += CpuSeconds(usage);
    flushdCpuSeconds += hub.Stop();
    packets += Packets();
  }
  const double rate = packets / seconds;
  state.SetItemsProcessed(packets);
  const double runs = static_cast<double>(state.iterations());
  // From the engine's start to its first packet read, and from the end of input to the last back end's close.
  state.counters["start_ms"] = startSeconds * 1e3 / runs;
  state.counters["end_ms"] = endSeconds * 1e3 / runs;
  state.counters["flushd_lag_ms"] = lagSeconds * 1e3 / runs;
  state.counters["flushd_table_wait_ms"] = tableWaitMs / runs;
  state.counters["peak_rss_mb"] = peakMb;
  state.counters["page_faults"] = faults / runs;
  state.counters["import_pps"] = rate;
  state.counters["cpu_ns_per_packet"] = cpuSeconds * 1e9 / static_cast<double>(packets);
  state.counters["flushd_cpu_ns_per_packet"] = flushdCpuSeconds * 1e9 / static_cast<double>(packets);
  if (g_libpcapRate > 0) state.counters["vs_libpcap"] = rate / g_libpcapRate;
  if (g_nfpcapdRate > 0) state.counters["vs_nfpcapd"] = rate / g_nfpcapdRate;
}
BENCHMARK(BM_OfflineImport)
    ->ArgNames({"backends", "workers"})
    ->ArgsProduct({{1, 2, 4}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

// "offline_engine_bench --write-capture PATH" only writes the capture, for imports by other means (the main job).
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-capture") {
    WriteCapture(argv[2]);
    return 0;
  }
  // As the engine's main does before SQLite's first use: the engine runs in a fork of this process.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
