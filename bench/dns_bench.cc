// DNS messages counted per second on one core by the built libdnsmonitor's watcher: dig's queries and a
// small responder's answers (CNAME chains, several addresses, NXDOMAIN, OPT records), recorded in a network
// namespace of the benchmark's own, counted into the back end's CLocalStatsEngine. Beside it tshark reads the
// same messages, repeated into a larger capture, with "-Y dns -T fields -e dns.qry.name -e dns.a"; its rate
// is messages over its wall time. Needs root (the namespace), dig, tcpdump and tshark.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/KovaLent.h"
#include "bench/LoadedMeter.h"
#include "bench/RingSupply.h"
#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "sdk/VeltorIds.h"
#include "sdk/VeltorModule.h"

namespace {

// Records real DNS traffic once, on first use, and gives the same messages to two benchmarks. One
// calls the plugin's meter directly on prebuilt datagrams; the other starts tshark on a capture in
// which the recorded frames are repeated. Record leaves its message list empty with a reason in
// why when it cannot deliver, and both benchmarks then skip with that text. The scratch directory
// has to outlast both, so a static object removes it at exit.
const IID kDNSWatch = {0xCCCBBBB3, 0x125E, 0x48D0, {0x8A, 0xC9, 0xA7, 0xE3, 0xAD, 0x2F, 0x60, 0xFD}};
constexpr int kCopies = 5000;  // of the recorded messages, in tshark's capture

std::string Run(const std::string& command) {
  std::string out;
  // Returns what the command wrote to standard output. The exit status is dropped, and a failed
  // popen gives an empty string, so callers judge success by other means.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// The scratch directory goes when the program ends.
struct Scratch {
  std::string dir;
  ~Scratch() {
    // Without the check, a run that never made a directory would still start a shell here.
    if (!dir.empty()) Run("rm -rf " + dir);
  }
} scratch;

struct Recording {
  std::vector<std::vector<unsigned char>> messages;
  std::string dir, big;  // the scratch directory and tshark's capture
  std::string why;
};

// The static initialiser runs the lambda once; later calls return the same recording, or the same
// failure.
const Recording& Record() {
  static const Recording r = [] {
    Recording r;
    if (geteuid() != 0) {
      r.why = "needs root for its network namespace";
      return r;
    }
    char dirTemplate[] = "/tmp/dns-bench-XXXXXX";
    r.dir = mkdtemp(dirTemplate);
    // Set before recording starts, so the directory is also removed when a later step fails.
    scratch.dir = r.dir;
    const std::string pcap = r.dir + "/dns.pcap";
    // A failure of the script is noticed only through the capture that cannot be opened below.
    Run("unshare -n sh " VELTOR_SOURCE_DIR "/plugins/tests/data/record_dns.sh " + pcap + " 2>/dev/null");
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(pcap.c_str(), error);
    if (!in) {
      r.why = "dig, tcpdump or the responder made no capture";
      return r;
    }
    r.big = r.dir + "/big.pcap";
    // The dump file takes its link type from in, which therefore stays open until the dump is
    // closed.
    pcap_dumper_t* out = pcap_dump_open(in, r.big.c_str());
    std::vector<std::pair<pcap_pkthdr, std::vector<unsigned char>>> frames;
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(in, &header, &data) == 1) {
      // libpcap may reuse its buffer at the next call, so header and bytes are copied. Every frame
      // is kept here, even those that the checks below leave out of messages.
      frames.emplace_back(*header, std::vector<unsigned char>(data, data + header->caplen));
      // 14 bytes of Ethernet plus 28 for the shortest IPv4 and UDP headers; below that, the fields
      // read next might not be captured.
      if (header->caplen < 14 + 28) continue;
      const u_char* ip = data + 14;
      const int ihl = 4 * (ip[0] & 0x0F);
      // Keeps UDP frames with room for the 8-byte UDP header and the 12-byte DNS header: with ihl
      // 20, at least 54 captured bytes.
      if (ip[9] != 17 || 14u + ihl + 8 + 12 > header->caplen) continue;
      r.messages.emplace_back(ip + ihl + 8, data + header->caplen);
    }
    for (int c = 0; c < kCopies; ++c)
      for (auto& [h, bytes] : frames) pcap_dump(reinterpret_cast<u_char*>(out), &h, bytes.data());
    // Closing flushes the buffered frames, without which tshark could read a truncated file.
    pcap_dump_close(out);
    pcap_close(in);
    if (r.messages.empty()) r.why = "the capture holds no DNS message";
    return r;
  }();
  return r;
}

class BenchSite : public veltor::test::CTestSite<veltor::sdk::CKovaLent<IVeltorContainer, 1>> {
 public:
  // The interface ID is ignored: any requested name resolves to the plugin data directory, and the
  // path is returned as a newly made text.
  long GetPluginConfigFile(const IID&, const char* name, char** path) override {
    *path = veltor::test::FreshText((std::string(VELTOR_PLUGIN_DIR "/data/") + name).c_str());
    return KOVA_S_OK;
  }
};

void BM_DNSWatchCount(benchmark::State& state) {
  const Recording& r = Record();
  if (r.messages.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  const LoadedMeter component("libdnsmonitor.so", kDNSWatch);
  if (!component.Why().empty()) {
    state.SkipWithError(component.Why().c_str());
    return;
  }
  IVeltorPlugin* plugin = component.plugin;
  IVeltorSimpleCounter* meter = component.meter;
  BenchSite site;
  // The site is attached before the first Count and detached at the end, while the local site
  // object still exists.
  plugin->AttachSite(&site);
  CActiveGuidTable table;
  table.AddGuids({{0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}}},
                 CActiveGuidTable::kCounterKind);
  table.AddGuids({{0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}}},
                 CActiveGuidTable::kSessionKind);
  // Comes after both AddGuids calls, so that it sees the counter and the session GUIDs together.
  table.ResolveTies();
  RingSupply supply(&table);
  CLocalStatsEngine engine(&supply, nullptr);
  std::vector<std::unique_ptr<veltor::plugins::test::ExportDatagram>> datagrams;
  for (const auto& m : r.messages)
    datagrams.push_back(std::make_unique<veltor::plugins::test::ExportDatagram>(std::vector<unsigned char>{}, m, UPID_DNS));
  for (auto _ : state) {
    for (auto& datagram : datagrams) {
      // Every message gets its own datagram from the supply, so the cost of obtaining one is part
      // of the measured time.
      engine.SetDatagram(supply.NewDatagram());
      benchmark::DoNotOptimize(meter->Count(&engine, &datagram->layer));
    }
  }
  engine.SetDatagram(nullptr);
  // One iteration counts the whole recording: 100 iterations over 30 messages make 3000.
  const double messages = static_cast<double>(state.iterations() * datagrams.size());
  state.counters["messages/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  plugin->DetachSite();
}
BENCHMARK(BM_DNSWatchCount)->Unit(benchmark::kMicrosecond);

void BM_TsharkFields(benchmark::State& state) {
  const Recording& r = Record();
  if (r.messages.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    // Timed by the wall clock because tshark works in a child process, whose CPU time the
    // benchmark's own figures do not include.
    const auto start = std::chrono::steady_clock::now();
    Run("tshark -r " + r.big + " -Y dns -T fields -e dns.qry.name -e dns.a > /dev/null 2>&1");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The large capture holds each recorded message kCopies times, so 30 messages stand for 150000
  // per run.
  const double messages = static_cast<double>(state.iterations()) * r.messages.size() * kCopies;
  state.counters["messages/s"] = seconds > 0 ? messages / seconds : 0;
}
BENCHMARK(BM_TsharkFields)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
