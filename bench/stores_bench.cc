// The traffic-interval store's query side: samples per second that the streamer query reads for one key and
// for 10,000 keys over a day of 1-minute intervals (one record per key and interval, four meters), from the
// raw interval files and from the packed file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ScratchDir.h"
#include "hub/stores/TrfCombinedDB.h"
#include "hub/stores/TrfStreamerDB.h"
#include "hub/stores/TrfStreamerQ.h"

namespace {

constexpr int kIntervals = 1440;
constexpr int kKeys = 10000;
constexpr int64_t kEpoch = 1'700'000'000 - 1'700'000'000 % 60;

std::string KeyOf(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", unsigned(i >> 16 & 255), unsigned(i >> 8 & 255), unsigned(i & 255));
  return buf;
}

// One day of a 10,000-key group, written once per program with the flush daemon's writer. Asked for the
// packed form, the same store is packed in place (its raw files go): the raw benchmarks run first.
const std::string& Store(bool packed) {
  static veltor::bench::ScratchDir scratch;
  static std::string dir;
  static bool isPacked = false;
  if (dir.empty()) {
    dir = scratch.path() + "/store";
    std::filesystem::create_directories(dir);
    veltor::trf::TrfStreamerDB db(dir, 12, kIntervals, 60);
    for (int interval = 0; interval < kIntervals; ++interval) {
      db.SetInterval(kEpoch + interval * 60);
      for (int k = 0; k < kKeys; ++k) {
        const int64_t values[] = {interval, k, 1500 * k, 1};
        db.Add(KeyOf(k), 4, values);
      }
    }
    db.CloseInterval();
  }
  if (packed && !isPacked) {
    veltor::trf::CTrfCombinedDBW w(dir);
    w.ProcessDirectory();
    w.DeleteRawFiles();
    isPacked = true;
  }
  if (!packed && isPacked) throw std::logic_error("the raw benchmarks run before the store is packed");
  return dir;
}

void Read(benchmark::State& state, bool packed, int keys) {
  const std::string& dir = Store(packed);
  std::vector<std::string> names;
  for (int k = 0; k < keys; ++k) names.push_back(KeyOf(k * (kKeys / keys)));
  const CVeltTimeWindow day(kEpoch, kEpoch + kIntervals * 60 - 1);
  uint64_t samples = 0, sum = 0;
  for (auto _ : state) {
    veltor::trf::CTrfStreamerQ q(dir);
    for (const std::string& key : names)
      q.query_packed(day, key.data(), key.size(), 60, [&](const timeval&, int, const uint64_t* v) {
        ++samples;
        sum += v[0];
      });
  }
  benchmark::DoNotOptimize(sum);
  if (samples != static_cast<uint64_t>(state.iterations()) * keys * kIntervals) state.SkipWithError("samples missing");
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

void BM_StreamerOneKeyRaw(benchmark::State& state) { Read(state, false, 1); }
void BM_StreamerOneKeyPacked(benchmark::State& state) { Read(state, true, 1); }
void BM_Streamer10kKeysRaw(benchmark::State& state) { Read(state, false, kKeys); }
void BM_Streamer10kKeysPacked(benchmark::State& state) { Read(state, true, kKeys); }

// The raw form first: packing removes its files.
BENCHMARK(BM_StreamerOneKeyRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streamer10kKeysRaw)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StreamerOneKeyPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streamer10kKeysPacked)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
