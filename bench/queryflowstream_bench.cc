// The flow export tool veltor_queryflowstream on the flow benchmarks' day (bench/FlowDay.h: 2,000,000 flows
// among 100,000 hosts in 24 hourly slices of one layer, and the same flows as nfcapd files), run as the
// built program, "fullcsv" into a file (no raw CSV file), beside nfdump writing CSV into a file:
//  - one host over the day (`-i H` beside `nfdump -R DIR 'host H' -o csv`);
//  - the full dump with 1, 4 and 8 worker threads (`-F -j N` beside `nfdump -R DIR -o csv`).
// Before timing, the record counts must agree with nfdump's. Counter "records_per_s": exported records per
// second of wall time.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/FlowDay.h"
#include "bench/ScratchDir.h"

namespace {

using namespace veltor::bench::flowday;

constexpr const char* kDefaultGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

const DayHub& Hub() {
  static const DayHub hub(kDefaultGroup);
  return hub;
}

const std::string kOut = veltor::bench::Scratch().path() + "/export.csv";

// The day as the tool's window: one date given twice selects that whole day.
std::string Export(const std::string& filter) {
  char day[16];
  const time_t t = kDay;
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(day, sizeof day, "%d-%m-%Y", &tm);
  return "TZ=UTC " VELTOR_BIN_DIR "/veltor_queryflowstream -c " + Hub().config + " -f " + day + " -t " + day + " " +
         filter + " --no-raw-csv -o " + kOut + " 2>/dev/null";
}

// Records of the export file (its closing line aside) or of nfdump's CSV (its header and summary aside).
long Records(const std::string& file) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("Exported ", 0) != 0 && line.rfind("ts,", 0) != 0 && line.find(',') != std::string::npos)
      ++n;
  return n;
}

std::string Nfdump(const std::string& filter) {
  return "TZ=UTC /usr/bin/nfdump -R " + NfcapdFiles() + " -q -o csv " + filter + " > " + kOut;
}

void Measure(benchmark::State& state, const std::string& command, long expected) {
  Run(command);
  const long got = Records(kOut);
  if (expected >= 0 && got != expected) {
    state.SkipWithError(("exported " + std::to_string(got) + " records, nfdump " + std::to_string(expected)).c_str());
    return;
  }
  for (auto _ : state) Run(command);
  state.counters["records"] = static_cast<double>(got);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsIterationInvariantRate);
}

// nfdump's count for a filter, once per filter.
long NfdumpCount(const std::string& filter) {
  if (!Installed()) return -1;
  Run(Nfdump(filter));
  return Records(kOut);
}

const std::string kHostFilter = "'host " + Dotted(HostAddress(kHost)) + "'";

void BM_QueryFlowStreamOneHostOfADay(benchmark::State& state) {
  Hub();
  static const long nfdump = NfdumpCount(kHostFilter);
  Measure(state, Export("-i " + Dotted(HostAddress(kHost))), nfdump);
}

void BM_NfdumpOneHostOfADayCsv(benchmark::State& state) {
  if (!Installed()) return state.SkipWithError("nfdump or nfpcapd is not installed");
  Measure(state, Nfdump(kHostFilter), -1);
}

void BM_QueryFlowStreamFullDumpOfADay(benchmark::State& state) {
  Hub();
  static const long nfdump = NfdumpCount("");
  Measure(state, Export("-F -j " + std::to_string(state.range(0))), nfdump);
}

void BM_NfdumpFullDumpOfADayCsv(benchmark::State& state) {
  if (!Installed()) return state.SkipWithError("nfdump or nfpcapd is not installed");
  Measure(state, Nfdump(""), -1);
}

BENCHMARK(BM_QueryFlowStreamOneHostOfADay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_NfdumpOneHostOfADayCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_QueryFlowStreamFullDumpOfADay)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NfdumpFullDumpOfADayCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
