// The AAA injector's load of one built-in log file of 1,000,000 leases into a new lease database (table and
// index), beside the sqlite3 program's .import of the same five columns into the same table and index.
// Counters: lines per second of each, and the database size per million leases.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "tools/aaa/AAALeaseDB.h"
#include "tools/aaa/AAAParser.h"

namespace {

// Both benchmarks time a bulk load of the same generated leases into a database file that is
// removed before each pass. The input is written once, at the first call of Input(), and then
// shared: a log for the injector and ready-split columns for sqlite3. Each pass ends by reading
// the file's size, which the counters report beside the line rate.
constexpr int kLines = 1000000;

// Members initialise in order, so dir exists before the two paths built on it. The streams close
// when the constructor returns, which puts both files complete on disk before a load reads them.
struct Files {
  veltor::bench::ScratchDir dir;
  std::string log = dir.path() + "/elite_2026-03-10_0606.csv";
  std::string csv = dir.path() + "/leases.csv";
  Files() {
    std::ofstream l(log), c(csv);
    // Only the log gets a heading: .import into an existing table takes the first CSV row as data.
    l << "END,A,ACCT,USER,IP,NAS,G,H,I,DURATION\n";
    const time_t base = 1773136800;
    char when[64];
    for (int i = 0; i < kLines; ++i) {
      const time_t end = base + i % 86400;
      struct tm tm;
      localtime_r(&end, &tm);
      strftime(when, sizeof when, "%a %b %d %H:%M:%S %Z %Y", &tm);
      // Addresses never repeat, as i stays below 2^22: i = 70000 gives 100.65.17.112.
      const std::string ip = "100." + std::to_string(64 + (i >> 16) % 64) + "." + std::to_string((i >> 8) & 255) +
                             "." + std::to_string(i & 255);
      const std::string user = "user" + std::to_string(i % 200000);
      const int duration = 60 + i % 3600;
      l << when << ",x,acct" << i << "," << user << "," << ip << ",10.0.0.1,g,h,i," << duration << "\n";
      // The log carries the end time as text and a duration, the CSV a start already worked out: i
      // = 70000 lasts 1660 seconds, so its start is end - 1660.
      c << ip << "," << end - duration << "," << end << "," << user << ",acct" << i << "\n";
    }
  }
};

Files& Input() {
  static Files files;
  return files;
}

long Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_InjectorLoad(benchmark::State& state) {
  Files& f = Input();
  SURGELOG.SetPriorityLevel(VeltLogger::ERROR);
  veltor::aaa::CAAAParser parser;
  veltor::aaa::LeaseDBOptions o;
  o.store_vorn_bb = true;
  o.parser = &parser;
  long size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = f.dir.path() + "/inj.sqdb";
    std::remove(db.c_str());
    state.ResumeTiming();
    std::string why;
    veltor::aaa::CreateAAADatabase(o, db, why);
    veltor::aaa::LoadAAAFile(o, db, f.log, why);
    size = Size(db);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["MB/1M leases"] = static_cast<double>(size) / 1e6 * (1e6 / kLines);
}

void BM_Sqlite3Import(benchmark::State& state) {
  Files& f = Input();
  long size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db = f.dir.path() + "/imp.sqdb";
    std::remove(db.c_str());
    // The index exists before .import, so its upkeep is part of the timed load. The csv mode must
    // be set first for commas to split the fields.
    const std::string command =
        "sqlite3 '" + db + "' 'CREATE TABLE VELTOR_IP_AAA (IPADDR VARCHAR, LEASE_START INTEGER, LEASE_END INTEGER, "
        "USERID VARCHAR, FULL_RECORD VARCHAR); CREATE INDEX IP_AAA_INDEX ON VELTOR_IP_AAA (IPADDR, LEASE_START, "
        "LEASE_END);' '.mode csv' '.import " + f.csv + " VELTOR_IP_AAA'";
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    size = Size(db);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["MB/1M leases"] = static_cast<double>(size) / 1e6 * (1e6 / kLines);
}

BENCHMARK(BM_InjectorLoad)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Wall-clock time, because sqlite3 works in a child process whose CPU time the benchmark thread's
// clock does not count.
BENCHMARK(BM_Sqlite3Import)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
