// Prefix database costs: longest match per lookup for IPv4 and IPv6 over tables of internet size (keys over the
// whole table, which walk cold memory, and keys in a hot set), the heap bytes each prefix costs after
// collapsing, lookups with names through the C interface, and the load of a 400,000-line GeoLite2 blocks file.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/GeoAPI.h"
#include "common/ftrie.h"
#include "common/ftrie6.h"

namespace {

constexpr size_t kPrefixes4 = 500000;
constexpr size_t kPrefixes6 = 100000;
constexpr size_t kBlockLines = 400000;
constexpr size_t kKeys = 1 << 20;
constexpr size_t kHotPrefixes = 4096;

// Large blocks (the lookup index) come from mmap and are counted apart from the heap arena.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

using Weights = std::vector<std::pair<unsigned, unsigned>>;  // (prefix length, weight)

unsigned PickLength(std::mt19937_64& rng, const Weights& weights) {
  unsigned total = 0;
  for (const auto& w : weights) total += w.second;
  unsigned pick = static_cast<unsigned>(rng() % total);
  for (const auto& [len, weight] : weights) {
    if (pick < weight) return len;
    pick -= weight;
  }
  return weights.front().first;
}

// Lengths roughly as in full routing tables.
const Weights kLengths4 = {
    {24, 600}, {23, 100}, {22, 90}, {21, 50}, {20, 45}, {19, 35}, {18, 20}, {17, 15}, {16, 30},
    {15, 3},   {14, 2},   {13, 1},  {12, 1},  {28, 3},  {29, 2},  {30, 2},  {32, 1},
};
const Weights kLengths6 = {
    {48, 450}, {32, 150}, {44, 100}, {40, 50}, {36, 40}, {29, 50}, {56, 80}, {64, 50}, {46, 20}, {47, 10},
};

struct Table4 {
  ptreearray_node_4_t tree;
  std::vector<uint32_t> keys;     // inside any stored prefix
  std::vector<uint32_t> hotKeys;  // inside a few thousand prefixes, as a probe's flows mostly are
  size_t bytesBuilt = 0;
  size_t bytesCollapsed = 0;
};

struct Table6 {
  ptreearray_node_5_t tree;
  std::vector<bits128_t> keys;
  std::vector<bits128_t> hotKeys;
  size_t bytesBuilt = 0;
  size_t bytesCollapsed = 0;
};

Table4& Tables4() {
  static Table4* table = [] {
    std::mt19937_64 rng(4);
    std::set<std::pair<uint32_t, unsigned>> prefixes;
    while (prefixes.size() < kPrefixes4) {
      const unsigned len = PickLength(rng, kLengths4);
      const uint32_t addr = static_cast<uint32_t>(rng() % 0xDF000000u + 0x01000000u) & (~0u << (32 - len));
      prefixes.emplace(addr, len);
    }
    auto* t = new Table4;
    const size_t before = HeapInUse();
    unsigned id = 0;
    for (const auto& [addr, len] : prefixes) {
      bits32_t bits{len, addr};
      bits32_t::iterator it(bits);
      t->tree.insert(it, ++id);
    }
    t->bytesBuilt = HeapInUse() - before;
    t->tree.collapse_leaves();
    t->bytesCollapsed = HeapInUse() - before;
    // Keys inside stored prefixes, in random order.
    std::vector<std::pair<uint32_t, unsigned>> list(prefixes.begin(), prefixes.end());
    auto key = [&](size_t spread) {
      const auto& [addr, len] = list[rng() % spread];
      return addr | static_cast<uint32_t>(rng() & (len == 32 ? 0 : ~0u >> len));
    };
    std::shuffle(list.begin(), list.end(), rng);
    for (size_t i = 0; i < kKeys; ++i) t->keys.push_back(key(list.size()));
    for (size_t i = 0; i < kKeys; ++i) t->hotKeys.push_back(key(kHotPrefixes));
    return t;
  }();
  return *table;
}

Table6& Tables6() {
  static Table6* table = [] {
    std::mt19937_64 rng(6);
    // Allocations of /32 and shorter under 2000::/3, with longer prefixes inside them, as registries hand out.
    std::vector<uint64_t> allocations;
    for (int i = 0; i < 30000; ++i) allocations.push_back((0x2000000000000000ull | (rng() >> 3)) & ~0xFFFFFFFFull);
    std::set<std::pair<uint64_t, unsigned>> prefixes;
    while (prefixes.size() < kPrefixes6) {
      const unsigned len = PickLength(rng, kLengths6);
      const uint64_t base = allocations[rng() % allocations.size()];
      const uint64_t inside = len > 32 ? rng() & 0xFFFFFFFFull : 0;
      const uint64_t addr = (base | inside) & (~0ull << (64 - len));
      prefixes.emplace(addr, len);
    }
    auto* t = new Table6;
    const size_t before = HeapInUse();
    unsigned id = 0;
    for (const auto& [high, len] : prefixes) {
      bits128_t bits;
      bits.nbits = len;
      bits.high = high;
      bits128_t::iterator it(bits);
      t->tree.insert(it, ++id);
    }
    t->bytesBuilt = HeapInUse() - before;
    t->tree.collapse_leaves();
    t->bytesCollapsed = HeapInUse() - before;
    std::vector<std::pair<uint64_t, unsigned>> list(prefixes.begin(), prefixes.end());
    auto key = [&](size_t spread) {
      const auto& [high, len] = list[rng() % spread];
      bits128_t k;
      k.nbits = 128;
      k.high = high | (rng() & (~0ull >> len));
      k.low = rng();
      return k;
    };
    std::shuffle(list.begin(), list.end(), rng);
    for (size_t i = 0; i < kKeys; ++i) t->keys.push_back(key(list.size()));
    for (size_t i = 0; i < kKeys; ++i) t->hotKeys.push_back(key(kHotPrefixes));
    return t;
  }();
  return *table;
}

// Arg 0: keys spread over the whole table (every lookup walks cold memory); 1: keys in a hot set of prefixes.
void BM_LongestMatch4(benchmark::State& state) {
  Table4& t = Tables4();
  const auto& keys = state.range(0) ? t.hotKeys : t.keys;
  size_t i = 0;
  for (auto _ : state) {
    bits32_t key{32, keys[i++ & (kKeys - 1)]};
    bits32_t::iterator it(key);
    benchmark::DoNotOptimize(t.tree.longest_match(it, 0xFFFFFFFF));
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes4);
  state.counters["bytes_per_prefix"] = static_cast<double>(t.bytesCollapsed) / kPrefixes4;
  state.counters["bytes_per_prefix_uncollapsed"] = static_cast<double>(t.bytesBuilt) / kPrefixes4;
}
BENCHMARK(BM_LongestMatch4)->ArgName("hot")->Arg(0)->Arg(1);

void BM_LongestMatch6(benchmark::State& state) {
  Table6& t = Tables6();
  const auto& keys = state.range(0) ? t.hotKeys : t.keys;
  size_t i = 0;
  for (auto _ : state) {
    bits128_t::iterator it(keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(t.tree.longest_match(it, 0xFFFFFFFF));
  }
  state.counters["prefixes"] = static_cast<double>(kPrefixes6);
  state.counters["bytes_per_prefix"] = static_cast<double>(t.bytesCollapsed) / kPrefixes6;
  state.counters["bytes_per_prefix_uncollapsed"] = static_cast<double>(t.bytesBuilt) / kPrefixes6;
}
BENCHMARK(BM_LongestMatch6)->ArgName("hot")->Arg(0)->Arg(1);

// A scratch directory with a GeoLite2 City IPv4 blocks file of 400,000 lines and its locations file.
struct BlocksFiles {
  std::string dir;
  std::string blocks;
  BlocksFiles() {
    char templ[] = "/tmp/veltor-bench-geo-XXXXXX";
    dir = mkdtemp(templ);
    blocks = dir + "/GeoLite2-City-Blocks-IPv4.csv";
    std::unique_ptr<FILE, int (*)(FILE*)> b(std::fopen(blocks.c_str(), "w"), std::fclose);
    std::fprintf(b.get(), "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
                          "is_anonymous_proxy,is_satellite_provider,postal_code,latitude,longitude,accuracy_radius\n");
    std::mt19937_64 rng(400);
    for (size_t i = 0; i < kBlockLines; ++i) {
      const uint32_t net = 0x01000000u + static_cast<uint32_t>(i) * 256 * 3;
      const int geoname = 1000000 + static_cast<int>(rng() % 5000);
      std::fprintf(b.get(), "%u.%u.%u.0/24,%d,6252001,,0,0,%05d,%.4f,%.4f,%d\n", net >> 24, (net >> 16) & 255,
                   (net >> 8) & 255, geoname, static_cast<int>(rng() % 99999), 37.0 + (rng() % 1000) / 100.0,
                   -122.0 + (rng() % 1000) / 100.0, 1000);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> l(std::fopen((dir + "/GeoLite2-City-Locations-en.csv").c_str(), "w"),
                                            std::fclose);
    std::fprintf(l.get(), "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
                          "subdivision_1_iso_code,subdivision_1_name,subdivision_2_iso_code,subdivision_2_name,"
                          "city_name,metro_code,time_zone,is_in_european_union\n");
    for (int i = 0; i < 5000; ++i)
      std::fprintf(l.get(), "%d,en,NA,\"North America\",US,\"United States\",CA,California,,,\"City %d\",807,"
                            "America/Los_Angeles,0\n", 1000000 + i, i);
  }
  ~BlocksFiles() { std::filesystem::remove_all(dir); }
};

BlocksFiles& Files() {
  static BlocksFiles files;
  return files;
}

void BM_LoadCityBlocks400k(benchmark::State& state) {
  const std::string& path = Files().blocks;
  for (auto _ : state) {
    void* handle = GeoIP_open(path.c_str(), 0);
    benchmark::DoNotOptimize(handle);
    state.PauseTiming();
    GeoIP_delete(handle);
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(kBlockLines);
}
BENCHMARK(BM_LoadCityBlocks400k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The per-flow question: names of the block covering an address, through the C interface.
void BM_GeoIPByIpnum(benchmark::State& state) {
  static void* handle = GeoIP_open(Files().blocks.c_str(), 0);
  std::mt19937_64 rng(1);
  std::vector<unsigned> keys(kKeys);
  for (auto& k : keys) k = 0x01000000u + static_cast<unsigned>(rng() % (kBlockLines * 256 * 3));
  size_t i = 0;
  const char* first;
  const char* second;
  for (auto _ : state) benchmark::DoNotOptimize(GeoIP_by_ipnum(handle, keys[i++ & (kKeys - 1)], &first, &second));
}
BENCHMARK(BM_GeoIPByIpnum);

// The probe's own per-flow question: is this address at home? A handful of pushed prefixes, most flows
// ending on one side outside them.
void BM_HomeNetworkLookup(benchmark::State& state) {
  void* home = GeoIP_new();
  for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.51.100.0/24",
                           "203.0.113.0/25", "192.0.2.128/26", "44.0.0.0/9"})
    GeoIP_push_v4_str(home, cidr, "HOME", "");
  std::mt19937_64 rng(2);
  std::vector<unsigned> keys(kKeys);
  for (auto& k : keys) k = rng() % 2 ? 0x0A000000u | static_cast<unsigned>(rng() & 0xFFFFFF) : static_cast<unsigned>(rng());
  size_t i = 0;
  const char* first;
  const char* second;
  for (auto _ : state) benchmark::DoNotOptimize(GeoIP_by_ipnum(home, keys[i++ & (kKeys - 1)], &first, &second));
  GeoIP_delete(home);
}
BENCHMARK(BM_HomeNetworkLookup);

}  // namespace

BENCHMARK_MAIN();
