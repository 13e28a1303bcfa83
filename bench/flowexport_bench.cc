// NetFlow v5, v9 and IPFIX records decoded and metered per second on one core: the built libflowdecoders' meter counts the
// datagrams of a real export (softflowd over a capture fixture, recorded in a network namespace of the
// benchmark's own) into the back end's CLocalStatsEngine, each record its own datagram. Beside it nfcapd
// takes the same datagrams on loopback; its records per CPU second come from /proc/<pid>/stat, after
// nfdump has counted every record. Needs root (the namespace), softflowd, nfcapd and nfdump. Last, floods of
// large v9 templates through the built engine, for its peak memory and its template dumps (BM_TemplateFlood).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/KovaLent.h"
#include "bench/LoadedMeter.h"
#include "bench/RingSupply.h"
#include "engine/pluginhost/tests/support/EngineStandIns.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/tests/support/ExportDatagram.h"
#include "plugins/tests/support/PluginHarness.h"
#include "plugins/tests/support/SFlowDatagram.h"
#include "plugins/tests/support/V9Export.h"
#include "sdk/VeltorIds.h"
#include "sdk/VeltorModule.h"

namespace {

using veltor::plugins::CLSID_PI_NETFLOWMETER;
using veltor::plugins::CLSID_PI_SFLOWMETER;
using veltor::plugins::UPID_NETFLOW;
using veltor::plugins::UPID_SFLOW;

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// An export datagram: the IP and UDP headers as received, and the NetFlow payload.
struct Export {
  std::vector<unsigned char> ip;
  std::vector<unsigned char> payload;
};

// The exports of `version` softflowd makes of the capture fixture, empty when they cannot be made here;
// `records`: the flow records nfdump counted in them.
std::vector<Export> RecordExports(int version, std::string* why, long* records) {
  if (geteuid() != 0) {
    *why = "needs root for its network namespace";
    return {};
  }
  char dirTemplate[] = "/tmp/flowexport-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string v = std::to_string(version);
  Run("mkdir -p " + dir + "/nf && unshare -n sh " VELTOR_SOURCE_DIR "/plugins/tests/data/record_netflow.sh " +
      VELTOR_SOURCE_DIR "/plugins/tests/data/ns-traffic.pcap " + dir + "/v" + v + ".pcap " + dir + "/nf " + v +
      " 2>/dev/null");
  *records = std::atol(Run("nfdump -R " + dir + "/nf -q -o csv 2>/dev/null | grep -c ,").c_str());
  std::vector<Export> exports;
  char error[PCAP_ERRBUF_SIZE];
  if (pcap_t* p = pcap_open_offline((dir + "/v" + v + ".pcap").c_str(), error)) {
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(p, &header, &data) == 1) {
      if (header->caplen < 14 + 28) continue;
      const u_char* ip = data + 14;
      const int ihl = 4 * (ip[0] & 0x0F);
      if (ip[9] != 17 || ((ip[ihl + 2] << 8) | ip[ihl + 3]) != 2055) continue;
      Export e;
      e.ip.assign(ip, ip + ihl + 8);
      e.payload.assign(ip + ihl + 8, data + header->caplen);
      if (e.payload.size() >= 24 && e.payload[1] == version) exports.push_back(std::move(e));
    }
    pcap_close(p);
  }
  Run("rm -rf " + dir);
  if (exports.empty()) *why = "softflowd, nfcapd or tcpdump made no export";
  return exports;
}

struct Recorded {
  std::vector<Export> exports;
  long records = 0;
  std::string why;
};

const Recorded& Exports(int version) {
  static std::map<int, Recorded> recorded;
  auto found = recorded.find(version);
  if (found == recorded.end()) {
    Recorded r;
    r.exports = RecordExports(version, &r.why, &r.records);
    found = recorded.emplace(version, std::move(r)).first;
  }
  return found->second;
}

// The policy template as the meter's file; the rest as the tests' site answers it.
class BenchSite : public veltor::test::CTestSite<veltor::sdk::CKovaLent<IVeltorContainer, 1>> {
 public:
  long GetPluginConfigFile(const IID&, const char* templateName, char** path) override {
    *path = veltor::test::FreshText(std::string(VELTOR_PLUGIN_DIR "/data/") + templateName);
    return KOVA_S_OK;
  }
};

// The groups a flow-export context runs: hosts, applications, aggregates, IP protocols, exporters and
// their interfaces, the flows; with `linkGroups` (sFlow) VLANs, MACs and MAC pairs too.
void FlowGroups(CActiveGuidTable& table, bool linkGroups) {
  std::vector<IID> counters = {{0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}},
                               {0xC51B48D4, 0x7876, 0x479E, {0xB0, 0xD9, 0xBD, 0x9E, 0xFF, 0x03, 0xCE, 0x2E}},
                               {0x393B5EBC, 0xAB41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}},
                               {0xE89BCD56, 0x30AD, 0x40F5, {0xB1, 0xC8, 0x8B, 0x76, 0x83, 0xF4, 0x40, 0xBD}},
                               {0x2314BB8E, 0x2BCC, 0x4B86, {0x8A, 0xA2, 0x67, 0x7E, 0x55, 0x54, 0xC0, 0xFE}},
                               {0xC0B04CA7, 0x95FA, 0x44EF, {0x84, 0x75, 0x38, 0x35, 0xF3, 0x31, 0x47, 0x61}}};
  if (linkGroups)
    counters.insert(counters.end(), {{0x0EC72E9E, 0x3AD2, 0x43FD, {0x81, 0x73, 0x74, 0x69, 0x3E, 0xEA, 0x08, 0xD0}},
                                     {0x4B09BD22, 0x3B99, 0x40FC, {0x82, 0x15, 0x94, 0xA4, 0x30, 0xEA, 0x0A, 0x35}},
                                     {0x79F60A94, 0x44BD, 0x4C55, {0x89, 0x1A, 0x77, 0x82, 0x3D, 0x59, 0x16, 0x1B}}});
  table.AddGuids(counters, CActiveGuidTable::kCounterKind);
  table.AddGuids({{0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}}},
                 CActiveGuidTable::kSessionKind);
  table.ResolveTies();
}

// Records of a softflowd export of the version in the argument, decoded and metered; v9 and IPFIX
// templates come first in the export, as softflowd sends them.
void BM_NetflowCount(benchmark::State& state) {
  const Recorded& recorded = Exports(static_cast<int>(state.range(0)));
  const std::vector<Export>& exports = recorded.exports;
  if (exports.empty()) {
    state.SkipWithError(recorded.why.c_str());
    return;
  }
  const LoadedMeter component("libflowdecoders.so", CLSID_PI_NETFLOWMETER);
  if (!component.Why().empty()) {
    state.SkipWithError(component.Why().c_str());
    return;
  }
  IVeltorPlugin* plugin = component.plugin;
  IVeltorSimpleCounter* meter = component.meter;
  BenchSite site;
  plugin->AttachSite(&site);

  CActiveGuidTable table;
  FlowGroups(table, false);
  RingSupply supply(&table);
  CLocalStatsEngine engine(&supply, nullptr);
  std::vector<std::unique_ptr<veltor::plugins::test::ExportDatagram>> datagrams;
  for (const Export& e : exports)
    datagrams.push_back(std::make_unique<veltor::plugins::test::ExportDatagram>(e.ip, e.payload, UPID_NETFLOW));
  const long records = recorded.records;
  for (auto _ : state) {
    for (auto& datagram : datagrams) {
      engine.SetDatagram(supply.NewDatagram());
      benchmark::DoNotOptimize(meter->Count(&engine, &datagram->layer));
    }
  }
  engine.SetDatagram(nullptr);
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                   benchmark::Counter::kIsRate);
  plugin->DetachSite();
}
BENCHMARK(BM_NetflowCount)->Arg(5)->Arg(9)->Arg(10)->Unit(benchmark::kMicrosecond);

// sFlow samples decoded and metered: datagrams of eight flow samples of sampled Ethernet headers (1024
// conversations at four sampling rates) and one counters sample, written from the published format.
void BM_SFlowCount(benchmark::State& state) {
  using namespace veltor::plugins::test;
  const LoadedMeter component("libflowdecoders.so", CLSID_PI_SFLOWMETER);
  if (!component.Why().empty()) {
    state.SkipWithError(component.Why().c_str());
    return;
  }
  BenchSite site;
  component.plugin->AttachSite(&site);
  CActiveGuidTable table;
  FlowGroups(table, true);
  RingSupply supply(&table);
  CLocalStatsEngine engine(&supply, nullptr);

  std::vector<std::string> addresses;
  for (int i = 0; i < 64; ++i) addresses.push_back("10.1." + std::to_string(i / 16) + "." + std::to_string(i % 16 + 1));
  std::vector<std::unique_ptr<ExportDatagram>> datagrams;
  const uint32_t rates[] = {64, 128, 512, 1024};
  long samples = 0;
  for (int d = 0; d < 128; ++d) {
    std::vector<std::pair<uint32_t, Xdr>> list;
    for (int i = 0; i < 8; ++i) {
      const int n = d * 8 + i;
      FrameSpec f;
      f.src = addresses[n % 64].c_str();
      f.dst = addresses[(n / 64 + n) % 64].c_str();
      f.protocol = n % 3 ? 6 : 17;
      f.srcPort = static_cast<uint16_t>(30000 + n);
      f.dstPort = n % 2 ? 443 : 53;
      list.push_back({1, FlowSample(static_cast<uint32_t>(n), rates[n % 4], 2, 3,
                                    {{1, SampledHeader(EthernetFrame(f), 64 + static_cast<uint32_t>(n % 1400))}})});
      ++samples;
    }
    list.push_back({2, CountersSample(static_cast<uint32_t>(d), 2)});
    datagrams.push_back(std::make_unique<ExportDatagram>(std::vector<unsigned char>(28, 0), SFlowV5(list), UPID_SFLOW));
  }
  for (auto _ : state) {
    for (auto& datagram : datagrams) {
      engine.SetDatagram(supply.NewDatagram());
      benchmark::DoNotOptimize(component.meter->Count(&engine, &datagram->layer));
    }
  }
  engine.SetDatagram(nullptr);
  state.SetItemsProcessed(state.iterations() * samples);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * samples), benchmark::Counter::kIsRate);
  component.plugin->DetachSite();
}
BENCHMARK(BM_SFlowCount)->Unit(benchmark::kMicrosecond);

// CPU seconds of a process so far (user and system), from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// nfcapd receiving the same datagrams on loopback, paced so that the socket drops none; its rate is what it
// spent on the CPU, not the time the sending took.
void BM_NfcapdReceive(benchmark::State& state) {
  const Recorded& recorded = Exports(static_cast<int>(state.range(0)));
  const std::vector<Export>& exports = recorded.exports;
  if (exports.empty()) {
    state.SkipWithError(recorded.why.c_str());
    return;
  }
  const long rounds = 20000;
  char dirTemplate[] = "/tmp/flowexport-nfcapd-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const int port = 20000 + getpid() % 20000;
  const pid_t collector = fork();
  if (collector == 0) {
    execlp("nfcapd", "nfcapd", "-w", dir.c_str(), "-p", std::to_string(port).c_str(), "-b", "127.0.0.1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // nfcapd listens once its socket is bound.
  for (int i = 0; i < 100 && Run("ss -lun | grep -c ':" + std::to_string(port) + " '") == "0\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuSeconds(collector);
    for (long r = 0; r < rounds; ++r) {
      for (const Export& e : exports)
        sendto(fd, e.payload.data(), e.payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (r % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cpu += CpuSeconds(collector) - before;
  }
  close(fd);
  kill(collector, SIGINT);
  waitpid(collector, nullptr, 0);
  const long sent = state.iterations() * rounds * recorded.records;
  const std::string summary = Run("nfdump -R " + dir + " -q -o csv 2>/dev/null | grep -c ,");
  const long counted = std::atol(summary.c_str());
  Run("rm -rf " + dir);
  if (counted != sent) {
    state.SkipWithError(("nfdump counted " + std::to_string(counted) + " of " + std::to_string(sent) +
                         " records: the collector dropped some")
                            .c_str());
    return;
  }
  state.counters["records/cpu-s"] = cpu > 0 ? static_cast<double>(sent) / cpu : 0;
}
BENCHMARK(BM_NfcapdReceive)->Arg(5)->Arg(9)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Template floods through the built engine.

// The good exporter's datagram: its template (addresses, ports, protocol, bytes, packets) and two records.
std::vector<unsigned char> GoodExport() {
  using namespace veltor::plugins::test;
  const std::vector<std::pair<uint16_t, uint16_t>> fields = {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}, {1, 4}, {2, 4}};
  ExportBytes records(2 * 21, 0);
  for (size_t at = 0; at < records.size(); at += 21) {
    Put32(records, at, 0x0A010001);
    Put32(records, at + 4, 0x0A010002);
    Put16(records, at + 8, 40000);
    Put16(records, at + 10, 80);
    records[at + 12] = 6;
    Put32(records, at + 13, 1000);
    Put32(records, at + 17, 2);
  }
  return V9({Set(0, Template(256, fields)), Set(256, records)});
}

// `datagrams` exports from 192.0.2.66 (source id 1), 1 ms apart, with one from the good exporter 192.0.2.7
// every eighth: each a template of 16,000 fields, the ids taken in turn from `templates` distinct ones, or
// with `templates` 0 a data flowset of the same size that no template describes.
bool WriteFlood(const std::string& path, int datagrams, int templates, std::string* error) {
  using namespace veltor::plugins::test;
  const std::vector<std::pair<uint16_t, uint16_t>> wide(16000, {1, 4});
  std::vector<std::pair<uint32_t, ExportBytes>> exports;
  for (int d = 0; d < datagrams; ++d) {
    if (d % 8 == 0) exports.push_back({0xC0000207, GoodExport()});
    const ExportBytes set = templates > 0 ? Set(0, Template(static_cast<uint16_t>(300 + d % templates), wide))
                                          : Set(999, ExportBytes(4 + 4 * wide.size(), 0));
    exports.push_back({0xC0000242, V9({set}, 1)});
  }
  exports.push_back({0xC0000207, GoodExport()});
  return WriteExportCapture(path, 40000, 2055, exports, 1000, error);
}

// Args: datagrams, distinct templates (0: none). The built engine imports the flood (NETFLOW_TAP mode, as
// many workers as the machine has hardware threads) into a stand-in hub: its peak resident memory
// ("peak_rss_mb"), and the template dumps it leaves in the run-state directory, one file per slab context
// ("dump_mb", "dump_files", the largest file "dump_file_max_mb"). Compare a flood with the one of as many
// datagrams without templates: the rest is the pipeline's own hold of 64 KB datagrams. Needs root.
void BM_TemplateFlood(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root: the engine runs as the context's user, root");
    return;
  }
  const int datagrams = static_cast<int>(state.range(0)), templates = static_cast<int>(state.range(1));
  double peakMb = 0, dumpBytes = 0, dumpFiles = 0, dumpMax = 0;
  for (auto _ : state) {
    state.PauseTiming();
    veltor::test::ContextTree tree;
    veltor::test::PrepareMeteringTree(tree);
    tree.Set("App/VeltorMode", "NETFLOW_TAP");
    const std::string capture = tree.Path("flood.pcap");
    std::string error;
    if (!WriteFlood(capture, datagrams, templates, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    veltor::test::CStandInHub hub("ipc://" + tree.Path("flush0"));
    hub.Start();
    veltor::test::CStandInAgent agent("ipc://" + tree.root + "/agent", [&](const VRP::Message& r) {
      return veltor::test::AgentAnswer(r, {hub.endpoint()});
    });
    state.ResumeTiming();
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string veltor = veltor::test::VeltorPath();
      execl(veltor.c_str(), veltor.c_str(), "-nodemon", tree.config.c_str(), "-mode", "offline", "-in",
            capture.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    state.PauseTiming();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the import failed");
    peakMb = std::max(peakMb, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::istringstream dumps(Run("find '" + tree.root + "' -name 'TemplateDump-*.txt' -printf '%s\\n'"));
    dumpBytes = dumpFiles = dumpMax = 0;
    for (double size; dumps >> size;) {
      dumpBytes += size;
      dumpFiles += 1;
      dumpMax = std::max(dumpMax, size);
    }
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peakMb;
  state.counters["dump_mb"] = dumpBytes / (1 << 20);
  state.counters["dump_files"] = dumpFiles;
  state.counters["dump_file_max_mb"] = dumpMax / (1 << 20);
}
BENCHMARK(BM_TemplateFlood)
    ->ArgNames({"datagrams", "templates"})
    ->Args({40, 0})
    ->Args({40, 40})
    ->Args({400, 0})
    ->Args({400, 40})
    ->Args({400, 400})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
