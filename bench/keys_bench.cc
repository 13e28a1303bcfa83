// Per-packet and per-flow key work: counter-key builders and readers, flow-key builders and the flow-key parser.
// Each benchmark also reports heap allocations per operation (allocs/op), which should be 0.
#include <benchmark/benchmark.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/FlowKeys.h"
#include "common/KeyTexts.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Replaced out of line, so that the compiler does not pair the malloc here with the frees below.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Counts the allocations of the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : m_state(state), m_start(g_allocations.load()) {}
  ~AllocationCounter() {
    m_state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - m_start),
                                                       benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& m_state;
  long m_start;
};

void BM_UInt32ToIP4Key(benchmark::State& state) {
  uint32_t a = 0xC0A8010A;
  AllocationCounter count(state);
  for (auto _ : state) {
    std::string key = UInt32ToIP4Key(a++);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_UInt32ToIP4Key);

void BM_UInt16ToPortKey(benchmark::State& state) {
  uint16_t p = 0;
  AllocationCounter count(state);
  for (auto _ : state) {
    std::string key = UInt16ToPortKey(p++);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_UInt16ToPortKey);

void BM_HexIP4KeyToUIntTable(benchmark::State& state) {
  const unsigned char key[] = "C0.A8.01.0A";
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(HexIP4KeyToUIntTable(key));
  }
}
BENCHMARK(BM_HexIP4KeyToUIntTable);

void BM_PortKeyToUInt16(benchmark::State& state) {
  const char key[] = "p-0050";
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(PortKeyToUInt16(key));
  }
}
BENCHMARK(BM_PortKeyToUInt16);

void BM_MakeSessionKeyIP4(benchmark::State& state) {
  char out[kSessionKeyIP4Size];
  uint16_t port = 1024;
  AllocationCounter count(state);
  for (auto _ : state) {
    MakeSessionKeyIP4(6, 0x0A000001, port++, 0x0A000002, 80, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MakeSessionKeyIP4);

void BM_MakeSessionKeyFromIP4Header(benchmark::State& state) {
  unsigned char packet[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                              0x9C, 0x40, 0x00, 0x35, 0, 8, 0, 0};
  char out[kSessionKeyIP4Size];
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet);
    MakeSessionKeyFromIP4Header(reinterpret_cast<const iphdr*>(packet), reinterpret_cast<const udphdr*>(packet + 20),
                                out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MakeSessionKeyFromIP4Header);

void BM_MakeSessionKeyIP6(benchmark::State& state) {
  unsigned char header[40] = {0x60};
  header[8] = 0x20;
  header[9] = 0x01;
  header[23] = 1;
  header[24] = 0x20;
  header[25] = 0x01;
  header[39] = 2;
  char out[kSessionKeyIP6Size];
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(header);
    MakeSessionKeyIP6(reinterpret_cast<const ip6_hdr*>(header), 6, 40000, 443, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MakeSessionKeyIP6);

void BM_ParseFormA(benchmark::State& state) {
  const char* text = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";
  CSessKeyParser parser;
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    parser.Parse(text);
    benchmark::DoNotOptimize(parser.portz);
  }
}
BENCHMARK(BM_ParseFormA);

void BM_ParseFormD(benchmark::State& state) {
  const char* text =
      "11D:20010DB8000000000000000000000001:p-0035_20010DB8000000000000000000000002:p-C350"
      "_C0.A8.01.01_0000000A_0000000014";
  CSessKeyParser parser;
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    parser.Parse(text);
    benchmark::DoNotOptimize(parser.ifout);
  }
}
BENCHMARK(BM_ParseFormD);

void BM_ParseAndRejoin(benchmark::State& state) {
  const char* text = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";
  CSessKeyParser parser;
  char out[128];
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    parser.Parse(text);
    benchmark::DoNotOptimize(parser.KeyText(out, sizeof out));
  }
}
BENCHMARK(BM_ParseAndRejoin);

}  // namespace

BENCHMARK_MAIN();
