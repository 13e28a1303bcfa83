// Cost of the process logger on hot paths: calls filtered out by the level, and lines written from 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "common/VeltLogger.h"

namespace {

VeltLogger::CVeltLogger& Quiet() {
  static VeltLogger::CVeltLogger log(VeltLogger::LOGGER_DEVNULL);
  log.SetPriorityLevel(VeltLogger::WARN);
  return log;
}

void BM_FilteredPrintf(benchmark::State& state) {
  auto& log = Quiet();
  int n = 0;
  for (auto _ : state) {
    log.debug("[BENCH] packet %d of flow %s", ++n, "0A.00.00.01");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredPrintf);

void BM_FilteredStream(benchmark::State& state) {
  auto& log = Quiet();
  int n = 0;
  for (auto _ : state) {
    delete &(log << VeltLogger::DEBUG << "[BENCH] packet " << ++n << " of flow " << "0A.00.00.01");
  }
}
BENCHMARK(BM_FilteredStream);

void BM_WrittenLines(benchmark::State& state) {
  static VeltLogger::CVeltLogger* log = nullptr;
  static std::string path;
  if (state.thread_index() == 0) {
    char templ[] = "/tmp/veltor-bench-log-XXXXXX";
    int fd = mkstemp(templ);
    close(fd);
    path = templ;
    log = new VeltLogger::CVeltLogger;
    log->Open(path.c_str());
  }
  int n = 0;
  for (auto _ : state) log->info("[BENCH] line %d from thread %d", ++n, state.thread_index());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete log;
    unlink(path.c_str());
  }
}
BENCHMARK(BM_WrittenLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
