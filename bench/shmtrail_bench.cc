// Cost of keeping every captured packet in the shared-memory trail: one Append per packet.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/ShmTrail.h"

namespace {

void BM_TrailAppend(benchmark::State& state) {
  // mkstemp rewrites the X's in place, so the name must be a writable array.
  char key[] = "/tmp/veltor-bench-trail-XXXXXX";
  const int fd = mkstemp(key);
  close(fd);
  {
    CShmTrail trail(key, 8, SHMTRAIL_CREATE);
    const std::vector<char> packet(static_cast<size_t>(state.range(0)), 'p');
    uint32_t time[2] = {1700000000, 0};
    for (auto _ : state) {
      // Each append gets a new stamp; the count never carries into time[0].
      ++time[1];
      trail.Append(time, static_cast<uint32_t>(packet.size()), packet.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // The segment goes while the trail object and its key file still exist; unlink runs only after
    // the trail's destructor.
    trail.RemoveSegment(key);
  }
  unlink(key);
}
BENCHMARK(BM_TrailAppend)->Arg(64)->Arg(512)->Arg(1514);

}  // namespace

BENCHMARK_MAIN();
