// The packet-store tools on a store of at least 1 GB that the store's own writer (CRingWComplex, AES-128-CTR)
// wrote from a generated capture of 100,000 TCP flows among 10,000 client hosts:
//   BM_RingRead        the store read alone (decryption and datagrams, no stages), MB/s of record bytes,
//   BM_OpensslDecrypt  `openssl enc -d -aes-128-ctr` over the same ring files, MB/s (goal: the read at least
//                      half of it),
//   BM_FastExtract     the fast pipeline's extraction of one host that lies in about 5% of the blocks,
//   BM_TcpdumpExtract  `tcpdump -r SRC -w OUT host H` over the source capture (goal: the extraction faster),
//   BM_ScanPipeline    the scan pipeline's packets per second over a tenth of the store.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/FlowCapture.h"
#include "bench/ScratchDir.h"
#include "bench/StoreFeed.h"
#include "common/SurgeLog.h"
#include "common/VeltLogger.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/packetstore/RingWComplex.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/pluginhost/PlugInContext.h"
#include "engine/pluginhost/PlugInManager.h"
#include "tools/probe/CaptureFiles.h"
#include "tools/probe/DpiPipelines.h"
#include "tools/probe/DpiRules.h"
#include "tools/probe/RingRComplex.h"

namespace {

using namespace veltor::packetpipe;
using veltor::bench::Put16;
using veltor::bench::Put32;

// These sizes make the store: 100,000 flows of 10 packets are 1,000,000 packets, each counted as
// 32 + 1100 = 1132 record bytes, so about 1.13 GB. Lowering any of them can take the store below
// the 1 GB it is meant to have.
constexpr int kFlows = 100000;
constexpr int kHosts = 10000;
constexpr int kPacketsPerFlow = 10;
constexpr size_t kFrameBytes = 1100;
// Flows run ten at a time, one after the other: a host's ten flows lie in ten places of the store.
constexpr int kConcurrent = 10;
constexpr int64_t kStart = 1700000000;
// The host the extraction looks for: 10.0.3.232 (host 1000).
constexpr uint32_t kHost = 0x0A0003E8;
// The same host in the two spellings the contestants need: hexadecimal bytes for the key
// constraints, dotted decimal for tcpdump. Both must stay the address that Client gives for flow
// 1000, or the extractions look for different traffic.
const char* const kHostKey = "0A.00.03.E8";
const char* const kHostText = "10.0.3.232";

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Flows whose numbers differ by a multiple of kHosts share a client: host 1000 owns flows 1000,
// 11000, and so on to 91000, which is ten flows.
uint32_t Client(int flow) { return 0x0A000000 + static_cast<uint32_t>(flow % kHosts); }
uint32_t Server(int flow) { return 0xAC106400 + static_cast<uint32_t>(flow % 200); }  // 172.16.100.0/24 and up

// The fixture that the benchmarks share: one scratch directory with the configuration, its
// database, the source capture and the ring files. The constructor's order matters, since the
// plug-in context and the ring writer both start from the configuration written before them.
struct Store {
  veltor::bench::ScratchDir dir;
  std::string pcap, config, configDb, ringDir;
  uint64_t recordBytes = 0, packets = 0;
  int64_t first = kStart, last = kStart;

  Store() {
    pcap = dir.path() + "/source.pcap";
    config = dir.path() + "/veltorProbeConfig.xml";
    configDb = dir.path() + "/VELTORCONFIG.SQDB";
    ringDir = dir.path() + "/ring";
    for (const char* d : {"/conf", "/run", "/db", "/ring"}) mkdir((dir.path() + d).c_str(), 0755);
    std::ofstream(dir.path() + "/ringpass.txt") << "bench ring phrase\n";
    chmod((dir.path() + "/ringpass.txt").c_str(), 0600);
    const std::string db = "sqlite3 '" + configDb + "' ";
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/pluginhost/tests/data/veltorconfig.sql'");
    // The trailing `true` gives the shell line a zero status whatever sqlite3 returned, so Run
    // does not throw over this script.
    Run(db + "< '" VELTOR_SOURCE_DIR "/engine/metering/tests/data/config_tables.sql' 2>/dev/null; true");
    std::ofstream(config) << "<ZYDASurgeConfig><App><ConfigDB>" << configDb << "</ConfigDB><DBRoot>" << dir.path()
                          << "/db</DBRoot><PluginsLibDirectory>" VELTOR_PLUGIN_DIR "</PluginsLibDirectory>"
                          << "<PluginsConfDirectory>" << dir.path() << "/conf</PluginsConfDirectory>"
                          << "<PluginsDataDirectory>" VELTOR_PLUGIN_DIR "/data</PluginsDataDirectory>"
                          << "<RunStateDirectory>" << dir.path() << "/run</RunStateDirectory>"
                          << "<VeltorMode>standard</VeltorMode></App><Tuning><InflightTokens>4</InflightTokens>"
                          << "</Tuning><Ring><BaseDir>" << ringDir << "</BaseDir><FileSizeMB>256</FileSizeMB>"
                          << "<KdfIterations>100000</KdfIterations><SyncSeconds>1</SyncSeconds>"
                          << "<SlicePolicy><Operational><SliceCount>100</SliceCount></Operational></SlicePolicy>"
                          << "</Ring></ZYDASurgeConfig>\n";
    InitSurgeLogger((dir.path() + "/bench.log").c_str(), VeltLogger::WARN);
    {
      // Both objects live only for this block, and the context goes before the manager it points
      // to. The UPDATE below touches just the rows present when it runs, so it has to follow.
      CXPlugInManager manager(config, -1);
      CXPlugInContext context(&manager, 0);
    }
    Run(db + "\"UPDATE VELTOR_COUNTER_GROUPS SET RowStatus='Active'\"");
    Write();
    // The store's writer bypasses the page cache: read everything once, so that every contestant reads
    // from memory alike.
    std::string warm = "cat '" + pcap + "'";
    // The slice list is read only after Write has returned, when the writer is already destroyed.
    for (const std::string& f : RingFiles()) warm += " '" + f + "'";
    Run(warm + " >/dev/null");
  }

  // The capture and the store from the same frames, in the same order.
  void Write() {
    // A handle without a device: libpcap needs it only for the link type and snapshot length that
    // go into the capture's file header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dump = pcap_dump_open(dead, pcap.c_str());
    if (!dump) throw std::runtime_error("cannot write " + pcap);
    CRingWComplex store(config);
    auto feed = std::make_unique<StoreFeed>(dump, store);
    std::vector<unsigned char> frame(kFrameBytes, 0);
    // One clock runs through all three loops, so timestamps rise by 50 microseconds from packet to
    // packet across flows. The last packet is at 1,000,000 * 50 us, exactly 50 s after kStart.
    int64_t usec = 0;
    for (int base = 0; base < kFlows; base += kConcurrent)
      for (int p = 0; p < kPacketsPerFlow; ++p)
        for (int f = base; f < base + kConcurrent; ++f) {
          // Refilling the whole frame clears the previous packet's headers. The payload byte is
          // the low byte of the flow number, e.g. 232 for flow 1000.
          std::fill(frame.begin(), frame.end(), static_cast<unsigned char>(f));
          frame[5] = 1, frame[11] = 2;
          const bool up = p % 2 == 0;
          const uint32_t c = Client(f), s = Server(f);
          // The IP length leaves out the 14 bytes of Ethernet header: 1086 for a frame of 1100.
          // The returned pointer is where the TCP header is written. Even packets go from client
          // to server, odd ones back.
          unsigned char* tcp = veltor::bench::PutIPv4(frame.data(), 6, kFrameBytes - 14, up ? c : s, up ? s : c);
          // Client ports span 10000 to 59999, so the sum fits 16 bits.
          Put16(tcp, up ? static_cast<uint16_t>(10000 + f % 50000) : 80);
          Put16(tcp + 2, up ? 80 : static_cast<uint16_t>(10000 + f % 50000));
          Put32(tcp + 4, static_cast<uint32_t>(p * 1000));
          // A header length of five 32-bit words (20 bytes, no options) and the flags PSH and ACK;
          // no packet carries SYN or FIN.
          tcp[12] = 0x50, tcp[13] = 0x18;
          pcap_pkthdr h{};
          usec += 50;  // 20,000 packets a second
          h.ts.tv_sec = kStart + usec / 1000000;
          h.ts.tv_usec = usec % 1000000;
          h.caplen = h.len = kFrameBytes;
          feed->Add(h, frame.data());
          // BM_RingRead adds up the same 32 + length per packet, so its MB/s and store_MB are in
          // the same unit. Change both together.
          recordBytes += 32 + kFrameBytes;
          ++packets;
          last = h.ts.tv_sec;
        }
    // The feed was handed the dumper and the store, so it is destroyed while both still exist.
    feed.reset();
    pcap_dump_close(dump);
    pcap_close(dead);
  }

  // Asks the store's own slice table through the sqlite3 program. A slice's status is also the
  // name of the directory that holds its file, so each row "STATUS/NAME" becomes a path below
  // ringDir. If the program cannot be started, the list is empty.
  std::vector<std::string> RingFiles() const {
    std::vector<std::string> files;
    FILE* p = popen(("sqlite3 '" + ringDir + "/METASLICE.SQDB' \"SELECT STATUS || '/' || NAME FROM SLICES ORDER BY id;\"").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (!s.empty()) files.push_back(ringDir + "/" + s);
    }
    if (p) pclose(p);
    return files;
  }
  // One second is added because `last` has lost its fraction: with the last packet in second
  // kStart + 50 the window ends at kStart + 51 and still covers it.
  CVeltTimeWindow Whole() const {
    return CVeltTimeWindow(CVeltTime(static_cast<uint32_t>(first), 0), CVeltTime(static_cast<uint32_t>(last + 1), 0));
  }
};

// Built on the first call. Each benchmark calls it ahead of its timed loop, so the set-up is never
// part of a measurement.
Store& TheStore() {
  static Store store;
  return store;
}

void BM_RingRead(benchmark::State& state) {
  Store& s = TheStore();
  uint64_t bytes = 0, packets = 0;
  for (auto _ : state) {
    // A new reader for each iteration, so opening the store and locating the window are timed
    // along with the reading.
    CRingRComplex reader(s.config, {});
    const CVeltTimeWindow w = s.Whole();
    reader.LocateWindow(w);
    int located = 0;
    while (CXDatagram* d = reader.NextPacket(w, located, nullptr)) {
      bytes += 32 + d->m_captureLength;
      ++packets;
      // The caller owns each datagram that NextPacket returns; null ends the loop.
      FreeDatagram(d);
    }
  }
  if (packets != s.packets * state.iterations()) state.SkipWithError("the read lost packets");
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["store_MB"] = static_cast<double>(s.recordBytes) / 1e6;
}
BENCHMARK(BM_RingRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_OpensslDecrypt(benchmark::State& state) {
  Store& s = TheStore();
  // Starting from `true` lets every file be appended with `&&`, and one failing openssl fails the
  // whole command. The output is discarded and never compared, so only the speed counts.
  std::string command = "true";
  uint64_t total = 0;
  for (const std::string& f : s.RingFiles()) {
    command += " && openssl enc -d -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv "
               "00000000000000000000000000000000 -in '" + f + "' -out /dev/null";
    struct stat st {};
    stat(f.c_str(), &st);
    // Whole file sizes are counted here, whereas BM_RingRead counts record bytes.
    total += static_cast<uint64_t>(st.st_size);
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl enc failed");
      break;
    }
    bytes += total;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
// The work is done in child processes, whose CPU time is not this process's, so the rate has to
// rest on wall time.
BENCHMARK(BM_OpensslDecrypt)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FastExtract(benchmark::State& state) {
  Store& s = TheStore();
  const std::string constraint = std::string(kHostsGroupGuid) + "=" + kHostKey;
  const auto constraints = CCmdKeyConstraintsGroup::Parse(constraint);
  // The same text is parsed twice: the constraints and these rules both go to the pipeline, and
  // the rules also serve the block count below.
  const BlockBitmapRuleList rules = ParseBlockBitmapRules(constraint);
  const std::string out = s.dir.path() + "/fast.pcap";
  uint64_t written = 0;
  for (auto _ : state) {
    CDPIFastPipeline pipeline(s.config);
    pipeline.Run(s.Whole(), *constraints, out, -1, rules);
    struct stat st {};
    stat(out.c_str(), &st);
    written = static_cast<uint64_t>(st.st_size);
  }
  // Every packet of the host: ten flows of ten packets.
  const uint64_t want = 24 + 10ull * kPacketsPerFlow * (16 + kFrameBytes);
  // The expected size is 24 bytes of pcap file header plus 100 packets of 16 + 1100 bytes, 111,624
  // in all. Only the last iteration's file is checked, and by size alone.
  if (written != want) state.SkipWithError(("the extraction wrote " + std::to_string(written) + " bytes").c_str());
  uint64_t blocks = 0, entered = 0;
  for (const std::string& f : s.RingFiles()) {
    CRingRFile file(f, LoadRingKeyFromFile(s.dir.path() + "/ringpass.txt"), rules);
    // The write head is itself a block to count, hence `<=`. A block that cannot be moved to
    // counts in the total but not as entered.
    for (int k = 0; k <= file.Meta().writeHead; ++k) {
      ++blocks;
      if (file.MoveToBlock(k) && rules.Passes(file.CurrentIndex())) ++entered;
    }
  }
  state.counters["blocks_%"] = blocks ? 100.0 * static_cast<double>(entered) / static_cast<double>(blocks) : 0;
}
BENCHMARK(BM_FastExtract)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TcpdumpExtract(benchmark::State& state) {
  Store& s = TheStore();
  const std::string command = "tcpdump -r '" + s.pcap + "' -w '" + s.dir.path() + "/tcpdump.pcap' host " + kHostText +
                              " 2>/dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tcpdump failed");
      break;
    }
}
BENCHMARK(BM_TcpdumpExtract)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ScanPipeline(benchmark::State& state) {
  Store& s = TheStore();
  // A block term: every packet of the window is replayed and tested.
  const auto constraints = CCmdKeyConstraintsGroup::Parse(std::string(kHostsGroupGuid) + "!" + kHostKey);
  // Whole seconds: a store of 50 s gives a window of 5 s. A store shorter than 10 s would give an
  // empty one.
  const int64_t span = (s.last - s.first) / 10;
  const CVeltTimeWindow w(CVeltTime(static_cast<uint32_t>(s.first), 0), CVeltTime(static_cast<uint32_t>(s.first + span), 0));
  uint64_t packets = 0;
  for (auto _ : state) {
    CDPIScanPipeline pipeline(s.config, w, *constraints, "/dev/null");
    pipeline.Run();
    // Computed from the window, not reported by the pipeline: 5 s at one packet per 50 us is
    // 100,000 packets. The 50 must match the clock step in Store::Write.
    packets += static_cast<uint64_t>(span) * 1000000 / 50;
  }
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanPipeline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
