// Cost per key of the counter groups' new-key filter: 524288 bits, 3 hashes, keys of flow-key length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/BloomFilter.h"

namespace {

// Times insertion and lookup separately over the same 65536 generated keys, which are built before
// the timed loops so that formatting them is not measured. Each benchmark makes its own filter;
// the query one first adds every second key, so added and absent keys alternate in its lookups.
std::vector<std::string> Keys(size_t n) {
  std::vector<std::string> keys(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02X.%02X.%02X.%02X-p-%04X", 10u, unsigned(i >> 16 & 255), unsigned(i >> 8 & 255),
             unsigned(i & 255), unsigned(i * 7 & 0xffff));
    keys[i] = buf;
  }
  return keys;
}

void BM_BloomAdd(benchmark::State& state) {
  const auto keys = Keys(1 << 16);
  CBloomFRW filter(524288, 3);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index only because the key count, 65536, is a power of two: i = 65537
    // takes key 1.
    const std::string& k = keys[i++ & (keys.size() - 1)];
    filter.add(k.data(), k.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BloomAdd);

void BM_BloomQuery(benchmark::State& state) {
  const auto keys = Keys(1 << 16);
  CBloomFRW filter(524288, 3);
  for (size_t i = 0; i < keys.size(); i += 2) filter.add(keys[i].data(), keys[i].size());  // half present
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ & (keys.size() - 1)];
    benchmark::DoNotOptimize(filter.maybe_present(k.data(), k.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BloomQuery);

}  // namespace

BENCHMARK_MAIN();
