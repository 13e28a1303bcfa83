// veltor_greptool on a store of at least 1 GB that the store's own writer (CRingWComplex, AES-128-CTR) wrote
// from a generated capture of 64,000 HTTP fetches on port 80, in two waves of 32,000 flows open at once
// (every flow's SYN and request, then one response segment of each flow in turn, then the FINs). Bodies are
// 20 KB of text with Content-Length; every eighth is gzip (80 KB of text inflated from about 20 KB). A
// pattern lies near the end of 32 bodies, half of them gzip.
//   BM_GrepTool      the built program over the whole store: MB/s of TCP payload searched, the peak
//                    resident memory of the program (32,000 flows open), its CPU seconds, and the finds
//                    (must be 32),
//   BM_TsharkFrames  `tshark -r SRC -Y 'frame contains "PATTERN"'` over the source capture (goal: the
//                    search at least five times faster),
//   BM_RingRead      the bare store read of the same store (decryption and datagrams, no stages).

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/FlowCapture.h"
#include "bench/Gzip.h"
#include "bench/ScratchDir.h"
#include "bench/StoreFeed.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "engine/packetstore/RingWComplex.h"
#include "engine/pluginhost/Datagram.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/RingRComplex.h"

namespace {

using namespace veltor::packetpipe;
using veltor::bench::Put16;
using veltor::bench::Put32;

constexpr int kWaves = 2;
constexpr int kOpen = 32000;  // flows open at once in a wave
constexpr size_t kSegment = 1400;
constexpr size_t kPlainBody = 20000;
constexpr size_t kGzipText = 80000;
constexpr int64_t kStart = 1700000000;
constexpr int64_t kPacketMicros = 20;
const std::string kPattern = "needle-in-the-body-5150";

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Text of words, the same on every run.
std::string Words(size_t n, uint32_t seed) {
  static const char* const kVocabulary[] = {"packet", "stream", "flow", "probe", "store", "body", "header", "chunk",
                                            "window", "segment", "network", "traffic", "veltor", "session", "key",
                                            "meter", "index", "block", "slice", "ring", "search", "pattern"};
  std::string out;
  out.reserve(n + 16);
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    out += kVocabulary[(x >> 16) % (sizeof kVocabulary / sizeof *kVocabulary)];
    out += (x & 0x100) ? ' ' : '\n';
  }
  out.resize(n);
  return out;
}

// The pattern 300 bytes before the end of the (inflated) body.
std::string WithPattern(std::string text) { return text.replace(text.size() - 300, kPattern.size(), kPattern); }

std::string Response(const std::string& body, bool gzip) {
  return "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/plain\r\n" +
         std::string(gzip ? "Content-Encoding: gzip\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Store {
  veltor::bench::ScratchDir dir;
  std::string pcap, config, ringDir;
  uint64_t payload = 0, packets = 0, recordBytes = 0;
  int64_t last = kStart;
  int withPattern = 0;

  Store() {
    pcap = dir.path() + "/source.pcap";
    config = dir.path() + "/veltorProbeConfig.xml";
    ringDir = dir.path() + "/ring";
    for (const char* d : {"/conf", "/run", "/db", "/ring"}) mkdir((dir.path() + d).c_str(), 0755);
    std::ofstream(dir.path() + "/ringpass.txt") << "bench ring phrase\n";
    chmod((dir.path() + "/ringpass.txt").c_str(), 0600);
    const std::string configDb = dir.path() + "/VELTORCONFIG.SQDB";
    Run("sqlite3 '" + configDb + "' < '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
    std::ofstream(config) << "<ZYDASurgeConfig><App><ConfigDB>" << configDb << "</ConfigDB><DBRoot>" << dir.path()
                          << "/db</DBRoot><PluginsLibDirectory>" VELTOR_PLUGIN_DIR "</PluginsLibDirectory>"
                          << "<PluginsConfDirectory>" << dir.path() << "/conf</PluginsConfDirectory>"
                          << "<PluginsDataDirectory>" VELTOR_PLUGIN_DIR "/data</PluginsDataDirectory>"
                          << "<RunStateDirectory>" << dir.path() << "/run</RunStateDirectory>"
                          << "<VeltorMode>standard</VeltorMode></App><Ring><BaseDir>" << ringDir
                          << "</BaseDir><FileSizeMB>256</FileSizeMB><SyncSeconds>1</SyncSeconds>"
                          << "<SlicePolicy><Operational><SliceCount>100</SliceCount></Operational></SlicePolicy>"
                          << "</Ring></ZYDASurgeConfig>\n";
    InitSurgeLogger((dir.path() + "/bench.log").c_str(), VeltLogger::WARN);
    Write();
    // The store's writer bypasses the page cache: read everything once, so that every contestant reads
    // from memory alike.
    Run("cat '" + pcap + "' '" + ringDir + "'/oper/* >/dev/null");
  }

  struct Writer {
    StoreFeed feed;
    std::vector<unsigned char> frame = std::vector<unsigned char>(14 + 40 + kSegment);
    int64_t usec = 0;
    Store& owner;

    Writer(pcap_dumper_t* d, CRingWComplex& s, Store& o) : feed(d, s), owner(o) {}
    void Packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                uint8_t flags, const char* data, size_t n) {
      std::fill(frame.begin(), frame.begin() + 54, 0);
      frame[5] = 1, frame[11] = 2;
      unsigned char* tcp = veltor::bench::PutIPv4(frame.data(), 6, 40 + n, src, dst);
      Put16(tcp, sport);
      Put16(tcp + 2, dport);
      Put32(tcp + 4, seq);
      Put32(tcp + 8, ack);
      tcp[12] = 0x50, tcp[13] = flags;
      Put16(tcp + 14, 65535);
      memcpy(tcp + 20, data, n);
      pcap_pkthdr h{};
      usec += kPacketMicros;
      h.ts.tv_sec = kStart + usec / 1000000;
      h.ts.tv_usec = usec % 1000000;
      h.caplen = h.len = static_cast<bpf_u_int32>(54 + n);
      feed.Add(h, frame.data());
      owner.payload += n;
      owner.recordBytes += 32 + h.caplen;
      ++owner.packets;
      owner.last = h.ts.tv_sec;
    }
  };

  void Write() {
    const std::string text = Words(kPlainBody + kGzipText * 2, 7);
    const std::string plain = Response(text.substr(0, kPlainBody), false);
    const std::string plainHit = Response(WithPattern(text.substr(0, kPlainBody)), false);
    const std::string gzip = Response(Gzip(text.substr(kPlainBody, kGzipText)), true);
    const std::string gzipHit = Response(Gzip(WithPattern(text.substr(kPlainBody, kGzipText))), true);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dump = pcap_dump_open(dead, pcap.c_str());
    if (!dump) throw std::runtime_error("cannot write " + pcap);
    {
      CRingWComplex store(config);
      Writer w(dump, store, *this);
      struct Flow {
        uint32_t client, server;
        uint16_t port;
        const std::string* response;
        size_t sent;
      };
      std::vector<Flow> flows(kOpen);
      const uint32_t kIss = 1000, kServerIss = 5000;
      for (int wave = 0; wave < kWaves; ++wave) {
        for (int i = 0; i < kOpen; ++i) {
          const int f = wave * kOpen + i;
          const bool gz = f % 8 == 0;
          const bool hit = f % 4000 == 0 || f % 4000 == 1;
          withPattern += hit;
          flows[i] = {0x0A000000u + static_cast<uint32_t>(f), 0xAC100000u + static_cast<uint32_t>(f % 250),
                      static_cast<uint16_t>(20000 + i % 40000),
                      gz ? (hit ? &gzipHit : &gzip) : (hit ? &plainHit : &plain), 0};
          Flow& fl = flows[i];
          const std::string request = "GET /object/" + std::to_string(f) + " HTTP/1.1\r\nHost: server\r\n"
                                      "User-Agent: bench\r\nAccept: */*\r\n\r\n";
          w.Packet(fl.client, fl.server, fl.port, 80, kIss, 0, 0x02, nullptr, 0);
          w.Packet(fl.server, fl.client, 80, fl.port, kServerIss, kIss + 1, 0x12, nullptr, 0);
          w.Packet(fl.client, fl.server, fl.port, 80, kIss + 1, kServerIss + 1, 0x18, request.data(), request.size());
        }
        for (bool more = true; more;) {
          more = false;
          for (Flow& fl : flows) {
            if (fl.sent >= fl.response->size()) continue;
            const size_t n = std::min(kSegment, fl.response->size() - fl.sent);
            w.Packet(fl.server, fl.client, 80, fl.port, kServerIss + 1 + static_cast<uint32_t>(fl.sent), kIss + 200,
                     0x18, fl.response->data() + fl.sent, n);
            fl.sent += n;
            more = true;
          }
        }
        for (Flow& fl : flows) {
          const uint32_t end = kServerIss + 1 + static_cast<uint32_t>(fl.response->size());
          w.Packet(fl.server, fl.client, 80, fl.port, end, kIss + 200, 0x11, nullptr, 0);
          w.Packet(fl.client, fl.server, fl.port, 80, kIss + 200, end + 1, 0x11, nullptr, 0);
        }
      }
    }
    pcap_dump_close(dump);
    pcap_close(dead);
  }

  CVeltTimeWindow Whole() const {
    return CVeltTimeWindow(CVeltTime(static_cast<uint32_t>(kStart), 0), CVeltTime(static_cast<uint32_t>(last + 1), 0));
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

// Runs a command line as a child; its peak resident set in KiB, and its CPU seconds (user and system).
long RunChild(const std::vector<std::string>& args, int& status, double& cpu) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  rusage usage{};
  int raw = 0;
  wait4(pid, &raw, 0, &usage);
  // The tool's log file of the run (it names the scratch directory) goes with the scratch files.
  const std::string own = TheStore().dir.path();
  if (FILE* p = popen(("grep -l -F '" + own + "' /tmp/Velt.log.* 2>/dev/null").c_str(), "r")) {
    char line[4096];
    while (fgets(line, sizeof line, p)) {
      std::string f(line);
      if (!f.empty() && f.back() == '\n') f.pop_back();
      unlink(f.c_str());
    }
    pclose(p);
  }
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return usage.ru_maxrss;
}

void BM_GrepTool(benchmark::State& state) {
  Store& s = TheStore();
  const std::string out = s.dir.path() + "/found.txt";
  long peak = 0;
  int status = 0;
  double cpu = 0, cpuTotal = 0;
  for (auto _ : state) {
    peak = RunChild({VELTOR_BIN_DIR "/veltor_greptool", s.config, std::to_string(kStart), std::to_string(s.last + 1),
                     "-asc", kPattern, out},
                    status, cpu);
    cpuTotal += cpu;
    if (status != 0) {
      state.SkipWithError(("veltor_greptool exited " + std::to_string(status)).c_str());
      return;
    }
  }
  int finds = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) finds += line.find(kPattern) != std::string::npos;
  if (finds != s.withPattern)
    state.SkipWithError(("found " + std::to_string(finds) + " of " + std::to_string(s.withPattern)).c_str());
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(s.payload) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["payload_MB"] = static_cast<double>(s.payload) / 1e6;
  state.counters["store_MB"] = static_cast<double>(s.recordBytes) / 1e6;
  state.counters["peak_RSS_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["finds"] = finds;
  // Against the wall time: how much of the run the machine's load took away.
  state.counters["cpu_s"] = cpuTotal / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GrepTool)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TsharkFrames(benchmark::State& state) {
  Store& s = TheStore();
  const std::string command = "tshark -r '" + s.pcap + "' -Y 'frame contains \"" + kPattern + "\"' >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tshark failed");
      break;
    }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(s.payload) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TsharkFrames)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RingRead(benchmark::State& state) {
  Store& s = TheStore();
  uint64_t packets = 0;
  for (auto _ : state) {
    CRingRComplex reader(s.config, {});
    const CVeltTimeWindow w = s.Whole();
    reader.LocateWindow(w);
    int located = 0;
    while (CXDatagram* d = reader.NextPacket(w, located, nullptr)) {
      ++packets;
      FreeDatagram(d);
    }
  }
  if (packets != s.packets * state.iterations()) state.SkipWithError("the read lost packets");
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(s.payload) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
