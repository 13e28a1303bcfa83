// Packets per second of the offline import over one large synthetic capture (1,000,000 Ethernet/IPv4/UDP
// packets of 60 to 250 bytes over 100,000 flows, one in fifty an IPv4 fragment pair), side by side with the
// bare libpcap read loop over the same file: the reader alone, the reader with fragment reassembly, and the
// whole import head (file list, slabs, reassembly stage, a test handler stage, janitor) on 1 to 8 workers.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <oneapi/tbb/scalable_allocator.h>

#include "bench/CpuTime.h"
#include "bench/ScratchDir.h"
#include "engine/capture/IpReassemblyStage.h"
#include "engine/capture/OfflineImport.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/WorkerGroup.h"
#include "engine/capture/CaptureFileReader.h"
#include "engine/capture/IpReassembly.h"

namespace {

// A synthetic capture and a probe configuration are each built once, on first use, in one shared
// scratch directory, and the benchmarks then read them again on each pass. Three benchmarks pull
// packets in a plain loop: through libpcap, through CImpex_Libpcap, and through that reader with a
// fragment table behind it. The other two build a worker group from stages on each pass and run it
// until the import is done. Item rates are computed from kPackets and not from a count of what was
// read, so the generator has to write exactly that many packets.
constexpr int kPackets = 1000000;
constexpr uint32_t kFlows = 100000;

void PutBe16(u_char* p, uint32_t v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}

// An Ethernet/IPv4 frame of flow `flow` with `payload` bytes after the IPv4 header.
std::vector<u_char> Frame(uint32_t flow, uint32_t payload, uint16_t id, uint16_t fragmentWord) {
  // The buffer starts zeroed, so only non-zero fields are set below. The payload must hold at
  // least 4 bytes, because the two ports are written into it.
  std::vector<u_char> f(14 + 20 + payload, 0);
  PutBe16(&f[12], 0x0800);
  u_char* ip = &f[14];
  ip[0] = 0x45;
  PutBe16(ip + 2, 20 + payload);
  PutBe16(ip + 4, id);
  PutBe16(ip + 6, fragmentWord);
  ip[8] = 64;
  ip[9] = 17;
  const uint32_t src = 0x0A000000 | (flow & 0xFFFF), dst = 0xC0A80000 | (flow >> 16);
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = static_cast<u_char>(src >> (24 - 8 * i));
    ip[16 + i] = static_cast<u_char>(dst >> (24 - 8 * i));
  }
  PutBe16(ip + 20, 1024 + flow % 50000);
  PutBe16(ip + 22, 53);
  return f;
}

veltor::bench::ScratchDir& Scratch() {
  static veltor::bench::ScratchDir dir;
  return dir;
}

const std::string& CaptureFile() {
  // The static initializer runs the lambda once per process, however often the benchmarks are
  // re-entered with other iteration counts. Callers fetch the path before their timing loop, so
  // writing the file is not measured.
  static const std::string path = [] {
    const std::string p = Scratch().path() + "/synthetic.pcap";
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dump = pcap_dump_open(dead, p.c_str());
    // The fixed seed gives the same sequence of flows and sizes on each run, which keeps results
    // comparable.
    std::mt19937 rng(21);
    int written = 0;
    // Fifty turns write 51 packets, as the fiftieth writes a pair. 19,607 such rounds give 999,957
    // packets and 43 single ones follow, which ends at exactly 1,000,000. The limit is tested only
    // between datagrams, so another kPackets could overrun by one: with 50, 49 singles and a pair
    // make 51.
    for (uint32_t i = 0; written < kPackets; ++i) {
      const uint32_t flow = rng() % kFlows;
      pcap_pkthdr h{};
      // Packets are 100 microseconds apart, 10,000 to the second, so the file spans 100 seconds.
      // Packet 12,345 is stamped 1 second and 234,500 microseconds after the start.
      h.ts.tv_sec = 1798365600 + written / 10000;
      h.ts.tv_usec = (written % 10000) * 100;
      if (i % 50 == 49) {
        // A datagram in two fragments: 1480 bytes with more-fragments, then the last 200.
        for (const auto& [size, word] : {std::pair{1480u, 0x2000u}, std::pair{200u, 1480u / 8}}) {
          // Both fragments carry the same flow and id, by which they belong together. The second
          // one's offset is counted in units of 8 bytes: 1480 / 8 = 185, with the more-fragments
          // bit clear to mark the end.
          const auto f = Frame(flow, size, static_cast<uint16_t>(i), static_cast<uint16_t>(word));
          h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
          pcap_dump(reinterpret_cast<u_char*>(dump), &h, f.data());
          ++written;
        }
        continue;
      }
      const auto f = Frame(flow, 26 + rng() % 190, static_cast<uint16_t>(i), 0);
      h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
      pcap_dump(reinterpret_cast<u_char*>(dump), &h, f.data());
      ++written;
    }
    // Closing flushes the buffered records, so it has to come before the path is handed to a
    // reader.
    pcap_dump_close(dump);
    pcap_close(dead);
    return p;
  }();
  return path;
}

void BM_LibpcapReadLoop(benchmark::State& state) {
  const std::string& path = CaptureFile();
  for (auto _ : state) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    pcap_pkthdr* h;
    const u_char* data;
    uint64_t sum = 0, n = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
      // Touching the last captured byte makes the loop use the packet data, and the sum keeps the
      // read from being optimized away. The index needs a caplen of at least 1; the frames here
      // have 60 or more.
      sum += data[h->caplen - 1];
      ++n;
    }
    pcap_close(p);
    benchmark::DoNotOptimize(sum);
    state.counters["packets"] = static_cast<double>(n);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

// What the import stage's fill loop asks of the reader: a header and a packet block per record.
void BM_ReaderLoop(benchmark::State& state) {
  const std::string& path = CaptureFile();
  for (auto _ : state) {
    CImpex_Libpcap reader;
    reader.Open(path.c_str());
    pcap_pkthdr* h;
    unsigned char* data;
    uint64_t sum = 0;
    while (reader.ReadPacket(&h, &data)) {
      sum += data[h->caplen - 1];
      // Unlike libpcap's buffer in the loop above, each packet block belongs to the caller and
      // must be released with scalable_free.
      scalable_free(data);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

void BM_ReaderWithReassembly(benchmark::State& state) {
  const std::string& path = CaptureFile();
  for (auto _ : state) {
    CImpex_Libpcap reader;
    reader.Open(path.c_str());
    // A new table for each pass keeps fragments of one pass from meeting those of the next, whose
    // ids are the same.
    veltor::packetpipe::CIpFragmentTable table(10, 5);
    pcap_pkthdr* h;
    unsigned char* data;
    uint64_t rebuiltCount = 0;
    while (reader.ReadPacket(&h, &data)) {
      const int ip = veltor::packetpipe::FindIPv4Header(1, data, h->caplen);
      if (ip >= 0 && veltor::packetpipe::IsIPv4Fragment(data + ip)) {
        unsigned char* rebuilt;
        uint32_t length;
        // A rebuilt datagram is a separate block that the caller frees, and only on kComplete. The
        // fragment's own block is freed below whatever the verdict.
        if (table.Add(data, h->caplen, static_cast<uint32_t>(ip), &rebuilt, &length) ==
            veltor::packetpipe::CIpFragmentTable::Verdict::kComplete) {
          ++rebuiltCount;
          scalable_free(rebuilt);
        }
      }
      scalable_free(data);
    }
    // The file holds 19,607 fragment pairs, which is the count to expect when each pair is
    // completed.
    state.counters["reassembled"] = static_cast<double>(rebuiltCount);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

// A probe context for the import: directories, a configuration database of the host's tables with no group,
// and the tunables.
const std::string& ImportConfig() {
  static const std::string path = [] {
    const std::string root = Scratch().path();
    for (const char* sub : {"/run", "/plugins", "/pluginconf", "/plugindata"}) mkdir((root + sub).c_str(), 0755);
    const std::string schema = "sqlite3 '" + root + "/VELTORCONFIG.SQDB' < '" VELTOR_SOURCE_DIR
                               "/engine/pluginhost/tests/data/veltorconfig.sql'";
    // A throw here leaves the static path uninitialized, so the next call would try the setup
    // again.
    if (std::system(schema.c_str()) != 0) throw std::runtime_error("failed: " + schema);
    const std::string p = root + "/veltorProbeConfig.xml";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(p) << "<?xml version=\"1.0\"?>\n<ZYDASurgeConfig><App><ConfigDB>" << root
                     << "/VELTORCONFIG.SQDB</ConfigDB><RunStateDirectory>" << root
                     << "/run</RunStateDirectory><PluginsLibDirectory>" << root
                     << "/plugins</PluginsLibDirectory><PluginsConfDirectory>" << root
                     << "/pluginconf</PluginsConfDirectory><PluginsDataDirectory>" << root
                     << "/plugindata</PluginsDataDirectory><DBRoot>" << root
                     << "</DBRoot><VeltorMode>offline</VeltorMode></App><Tuning><GrainSize>64</GrainSize>"
                        "<InflightTokens>16</InflightTokens></Tuning></ZYDASurgeConfig>\n";
    return p;
  }();
  return path;
}

// A test handler: reads every datagram's IPv4 header and sums its addresses, as a parse stage would touch it.
class HandlerStage : public veltor::packetpipe::CPacketFilter {
 public:
  // A parallel stage can have Process running on several workers at once, which is why the totals
  // are atomic.
  HandlerStage() : CPacketFilter(parallel) {}
  veltor::packetpipe::CPipeContext* Process(veltor::packetpipe::CPipeContext& slab) override {
    // Sums are kept locally and added once per slab, so workers do not contend for the shared
    // counters at each datagram.
    uint64_t sum = 0, n = 0;
    for (size_t i = 0; i < slab.DatagramCount(); ++i) {
      const CXDatagram& d = *slab.DatagramAt(i);
      // Datagrams flagged kSkipMeters are left out of the count as well as the sum, so the
      // reported datagrams can be fewer than the packets read.
      if (d.Flags() & CXDatagram::kSkipMeters) continue;
      const int ip = veltor::packetpipe::FindIPv4Header(d.LinkType(), d.m_packet, d.m_captureLength);
      if (ip >= 0) sum += d.m_packet[ip + 12] + d.m_packet[ip + 19];
      ++n;
    }
    m_checksum.fetch_add(sum, std::memory_order_relaxed);
    m_datagrams.fetch_add(n, std::memory_order_relaxed);
    return &slab;
  }
  std::atomic<uint64_t> m_checksum{0};
  std::atomic<uint64_t> m_datagrams{0};
};

void BM_OfflineImport(benchmark::State& state) {
  const std::string& path = CaptureFile();
  const std::string& config = ImportConfig();
  uint64_t datagrams = 0;
  // Taken after the capture and configuration exist, so their CPU cost stays out of the per-packet
  // figure.
  const double cpuStart = veltor::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    // The queue array is declared before the import that holds its address, and the filters before
    // the group that refers to them, so each outlives its user. Building and destroying them is
    // part of the timed pass.
    CPMSQueueArray frontEnd(1);
    veltor::packetpipe::CFilterFilePcap import(config, path, &frontEnd);
    import.SetSettleSeconds(0);
    veltor::packetpipe::CFilterIPReass reass(config, veltor::packetpipe::CFilterIPReass::Mode::kReassemble, 10, 5);
    HandlerStage handler;
    veltor::packetpipe::CFilterJanitor janitor;
    newpipe::worker_group group;
    // Filters run in the order they are added: reassembly has to come before the handler, and the
    // janitor last.
    group.add_filter(import);
    group.add_filter(reass);
    group.add_filter(handler);
    group.add_filter(janitor);
    group.run(static_cast<int>(state.range(0)));
    // The handler ends with the pass, so its count is copied out here; the counter shows the last
    // pass, not a sum.
    datagrams = handler.m_datagrams.load();
  }
  state.counters["datagrams"] = static_cast<double>(datagrams);
  // CPU time of the whole process over all passes: 0.5 s for one pass is 500 ns per packet.
  // Compared across worker counts, it shows the overhead that wall time hides.
  state.counters["cpu_ns_per_packet"] = (veltor::bench::ProcessCpuSeconds() - cpuStart) * 1e9 /
                                        static_cast<double>(state.iterations() * kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets);
}

// The serial capture stage alone (reading, datagram construction, the slab's bookkeeping) with the janitor
// that clears its slabs, on one worker: its CPU per packet bounds what the pipe can take on any number.
void BM_CaptureStage(benchmark::State& state) {
  const std::string& path = CaptureFile();
  const std::string& config = ImportConfig();
  const double cpuStart = veltor::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    CPMSQueueArray frontEnd(1);
    veltor::packetpipe::CFilterFilePcap import(config, path, &frontEnd);
    veltor::packetpipe::CFilterJanitor janitor;
    newpipe::worker_group group;
    group.add_filter(import);
    group.add_filter(janitor);
    group.run(1);
  }
  state.counters["cpu_ns_per_packet"] = (veltor::bench::ProcessCpuSeconds() - cpuStart) * 1e9 /
                                        static_cast<double>(state.iterations() * kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets);
}

}  // namespace

// Real time is used for the rates because the work of a group can be spread over several threads.
BENCHMARK(BM_CaptureStage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpcapReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderWithReassembly)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each Arg is the worker count that the benchmark reads as state.range(0).
BENCHMARK(BM_OfflineImport)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
