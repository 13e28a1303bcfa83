// The packet store: MB/s of ring writes (CRingWFileDMA, AES-128-CTR, direct I/O where the volume takes it)
// of chunks of real packet records, beside `openssl enc -aes-128-ctr` writing the same bytes to the same file
// system (page cache alone, and with the file synced), with `openssl speed -evp aes-128-ctr` as the cipher's
// ceiling; and nanoseconds per datagram of the disposition and ring-queue stages over a slab of the example
// capture's datagrams.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "common/KeyTexts.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/packetstore/RingDispose.h"
#include "engine/packetstore/RingQueue.h"
#include "engine/packetstore/RingWFileDMA.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pluginhost/PlugInManager.h"

namespace {

using namespace veltor::packetpipe;

constexpr uint64_t kFileBlocks = 16;  // 64 MiB per pass
const std::string kKey = "0123456789abcdef";

veltor::bench::ScratchDir& Scratch() {
  static veltor::bench::ScratchDir dir;
  return dir;
}

struct Frame {
  pcap_pkthdr header;
  std::string bytes;
};

const std::vector<Frame>& ExampleFrames() {
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> out;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(VELTOR_SOURCE_DIR "/scripts/example/example.pcap", err);
    if (!p) throw std::runtime_error(err);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) out.push_back({*h, std::string(reinterpret_cast<const char*>(data), h->caplen)});
    pcap_close(p);
    return out;
  }();
  return frames;
}

// A chunk of the example's records, as the ring-queue stage makes them from a slab of 64.
std::unique_ptr<CRingWriteChunk> ExampleChunk(size_t from) {
  auto chunk = std::make_unique<CRingWriteChunk>();
  chunk->Init(64, 1500);
  const auto& frames = ExampleFrames();
  for (size_t i = 0; i < 64; ++i) {
    const Frame& f = frames[(from + i) % frames.size()];
    auto* bytes = static_cast<unsigned char*>(scalable_malloc(f.bytes.size() + 1));
    memcpy(bytes, f.bytes.data(), f.bytes.size());
    void* block = scalable_malloc(CXDatagram::kBlockSize);
    auto* d = new (block) CXDatagram(1, 0, 0, f.header, bytes);
    const bool fitted = chunk->AddDatagram(*d);
    d->~CXDatagram();
    scalable_free(block);
    if (!fitted) break;
  }
  return chunk;
}

const std::vector<std::unique_ptr<CRingWriteChunk>>& Chunks() {
  static const auto chunks = [] {
    std::vector<std::unique_ptr<CRingWriteChunk>> out;
    for (size_t i = 0; i < 16; ++i) out.push_back(ExampleChunk(i * 64));
    return out;
  }();
  return chunks;
}

// The bytes one pass writes: chunks round robin until the file's blocks are full.
uint64_t PassBytes() {
  uint64_t bytes = 0, fill = kRingIndexBytes, blocks = 1;
  for (size_t i = 0;; ++i) {
    const uint32_t l = Chunks()[i % Chunks().size()]->Length();
    if (kRingBlockBytes - fill < l + kRingEndMarker) {
      if (++blocks > kFileBlocks) return bytes;
      fill = kRingIndexBytes;
    }
    fill += l;
    bytes += l;
  }
}

void BM_RingWrite(benchmark::State& state) {
  const CRingKdf kdf{std::string(16, '\x11'), 200000};
  uint64_t bytes = 0;
  int n = 0;
  bool direct = false;
  for (auto _ : state) {
    const std::string path = Scratch().path() + "/ring." + std::to_string(n++);
    {
      CRingWFileDMA writer(path, kFileBlocks * kRingBlockBytes, 60, static_cast<uint32_t>(state.range(0)), "AES-128-CTR",
                           kKey, kdf);
      direct = writer.Direct();
      for (size_t i = 0; writer.WriteChunk(*Chunks()[i % Chunks().size()]); ++i) bytes += Chunks()[i % Chunks().size()]->Length();
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["direct"] = direct ? 1 : 0;
}
// Arg: the stripe size (PcapRAIDStripeSize), the unit of each block write.
BENCHMARK(BM_RingWrite)->Arg(1048576)->Arg(4194304)->ArgName("stripe")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The same record bytes through `openssl enc` to the same file system; arg 1 syncs the file as well.
void BM_OpensslEncWrite(benchmark::State& state) {
  const std::string plain = Scratch().path() + "/plain", out = Scratch().path() + "/enc";
  const uint64_t total = PassBytes();
  {
    std::ofstream f(plain, std::ios::binary);
    uint64_t written = 0;
    for (size_t i = 0; written < total; ++i) {
      const CRingWriteChunk& c = *Chunks()[i % Chunks().size()];
      const uint64_t n = std::min<uint64_t>(c.Length(), total - written);
      f.write(reinterpret_cast<const char*>(c.Data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  const std::string command = "openssl enc -aes-128-ctr -K " + MiscUtils::Bin2HexString(kKey) +
                              " -iv 00000000000000000000000000000000 -in '" + plain + "' -out '" + out + "'" +
                              (state.range(0) ? " && sync '" + out + "'" : "");
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl enc failed");
      break;
    }
    bytes += total;
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
  }
  unlink(plain.c_str());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslEncWrite)->Arg(0)->Arg(1)->ArgName("sync")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The cipher's ceiling on this machine, from `openssl speed` (16 KiB blocks, one second).
void BM_OpensslSpeed(benchmark::State& state) {
  double mbs = 0;
  for (auto _ : state) {
    FILE* p = popen("openssl speed -evp aes-128-ctr -bytes 16384 -seconds 1 2>/dev/null", "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
      double k = 0;
      if (sscanf(line, "AES-128-CTR %lfk", &k) == 1 || sscanf(line, "aes-128-ctr %lfk", &k) == 1) mbs = k / 1000;
    }
    if (p) pclose(p);
  }
  state.counters["MB/s"] = mbs;
}
BENCHMARK(BM_OpensslSpeed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One slab of 64 of the example's datagrams, and the stages on it.
struct StageSlab {
  std::string config;
  std::unique_ptr<CXPlugInManager> manager;
  std::unique_ptr<CPMSQueueArray> frontEnd;
  std::unique_ptr<CPipeContext> slab;
  StageSlab() {
    config = veltor::bench::WriteProbeContext(Scratch().path() + "/ctx");
    {
      // The disposition every datagram gets; a pass phrase is not needed by the stages.
      std::ifstream in(config);
      std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      xml.replace(xml.find("</ZYDASurgeConfig>"), 18, "<Ring><DefaultMode>full</DefaultMode></Ring></ZYDASurgeConfig>");
      std::ofstream(config) << xml;
    }
    manager = std::make_unique<CXPlugInManager>(config, -1);
    frontEnd = std::make_unique<CPMSQueueArray>(1);
    slab = std::make_unique<CPipeContext>(manager.get(), 64, 0, 0, "bench", frontEnd.get());
    slab->BeginSlab();
    const auto& frames = ExampleFrames();
    for (size_t i = 0; i < 64; ++i) {
      const Frame& f = frames[i % frames.size()];
      auto* bytes = static_cast<unsigned char*>(scalable_malloc(f.bytes.size() + 1));
      memcpy(bytes, f.bytes.data(), f.bytes.size());
      slab->PushDatagram(new (slab->NextSlab())
                             CXDatagram(1, 0, CPipeContext::kInBlock, f.header, bytes, &slab->ActiveGuids()));
    }
  }
};

StageSlab& Slab() {
  static StageSlab s;
  return s;
}

void BM_DispositionStage(benchmark::State& state) {
  StageSlab& s = Slab();
  CFilterRingDispose dispose(s.config);
  for (auto _ : state) benchmark::DoNotOptimize(dispose.Process(*s.slab));
  state.counters["ns/datagram"] = benchmark::Counter(static_cast<double>(state.iterations()) * 64,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DispositionStage);

// The stage's copy into a chunk and its hand-over, and the drainer's freeing of it.
void BM_RingQueueStage(benchmark::State& state) {
  StageSlab& s = Slab();
  CFilterRingDispose dispose(s.config);
  dispose.Process(*s.slab);
  CRingChunkQueue queue(16);
  CFilterRingQueue stage(&queue, s.config, CFilterRingQueue::kBlockingPush, true);
  CRingWriteChunk* chunk = nullptr;
  for (auto _ : state) {
    stage.Process(*s.slab);
    while (queue.try_pop(chunk)) delete chunk;
  }
  state.counters["ns/datagram"] = benchmark::Counter(static_cast<double>(state.iterations()) * 64,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingQueueStage);

}  // namespace

BENCHMARK_MAIN();
