// Packet-store cipher throughput (AES-128-CTR) in ring-sized blocks, and SHA-1 of certificate-sized data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/AESCipher.h"

namespace {

// Encrypts one fixed buffer repeatedly with a single cipher object, and hashes one fixed string,
// reporting both as bytes per second. Key setup and buffer allocation stay outside the timed
// loops.
void BM_AesCtr(benchmark::State& state) {
  const std::string key(16, 'k'), iv(16, 'i');
  CAESCipher cipher(key.data(), 16, iv.data(), 16);
  std::vector<unsigned char> in(state.range(0), 0x5a), out(state.range(0));
  for (auto _ : state) {
    int n = 0;
    // Counter mode adds no padding, so an output buffer as long as the input is enough.
    cipher.Encrypt(in.data(), static_cast<int>(in.size()), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCtr)->Arg(1514)->Arg(64 * 1024)->Arg(1 << 20);

void BM_Sha1Hex(benchmark::State& state) {
  const std::string data(state.range(0), 'c');
  for (auto _ : state) benchmark::DoNotOptimize(SHA1Hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1Hex)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
