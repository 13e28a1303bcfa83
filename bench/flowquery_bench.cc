// The flow queries on one day of flows: 2,000,000 flows in 24 hourly slices of operator instance 0 (probe
// layer 0), each slice's flow store with its bloom and bumpx indexes as the flush side writes them, among
// 100,000 A-side hosts and 5,000 Z-side hosts. Beside them, nfdump over the nfcapd files that nfpcapd makes
// from a capture of the same flows (one packet per flow from its A side to its Z side, its IP length the
// flow's bytes).
//  - AGGREGATE_SESSIONS top 100 by "source_ip" over the day, beside `nfdump -R DIR -s srcip/bytes -n 100`;
//    with the aggregation's peak memory (the rise of the resident set's high-water mark while it runs) and
//    its CPU time over all its threads;
//  - QUERY_SESSIONS of one host over the day, beside `nfdump -R DIR 'host H'`.
// Before timing, the query's answer must be nfdump's (the top 100 keys and volumes; the host's flows and
// bytes). The query objects run in this process as a request worker runs them; logging is held at WARN.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/FlowDay.h"
#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/queries/AggregateSessions.h"
#include "hub/queries/QuerySessions.h"
#include "hub/stores/FlowStreamerDB.h"

namespace {

using namespace veltor::bench::flowday;

constexpr const char* kGroup = "{7B1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";

const DayHub& Hub() {
  static const DayHub hub(kGroup);
  return hub;
}

void SetDay(VRP::TimeInterval* t) {
  t->mutable_from()->set_tv_sec(kDay);
  t->mutable_from()->set_tv_usec(0);
  t->mutable_to()->set_tv_sec(kDay + 86400);
  t->mutable_to()->set_tv_usec(0);
}

VRP::Message AggregateRequest() {
  VRP::Message m;
  m.set_command(VRP::Message::AGGREGATE_SESSIONS_REQUEST);
  auto* r = m.mutable_aggregate_sessions_request();
  r->set_session_group(kGroup);
  SetDay(r->mutable_time_interval());
  r->set_topcount(100);
  r->add_aggregate_fields("source_ip");
  return m;
}

VRP::Message HostRequest() {
  VRP::Message m;
  m.set_command(VRP::Message::QUERY_SESSIONS_REQUEST);
  auto* r = m.mutable_query_sessions_request();
  r->set_session_group(kGroup);
  SetDay(r->mutable_time_interval());
  r->mutable_any_ip()->set_key(AddressKey(HostAddress(kHost)));
  r->set_maxitems(1000);
  r->set_resolve_keys(false);
  return m;
}

template <class Q>
VRP::Message Answer(const VRP::Message& request, const std::string& config) {
  VRP::Message reply;
  Q query(request, config, 0, 1);
  query();
  query.reduce_to(reply);
  return reply;
}

long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  return 0;
}

// nfdump's top 100 source addresses as address keys with their bytes.
std::map<std::string, int64_t> NfdumpTop100() {
  std::map<std::string, int64_t> top;
  std::istringstream in(Run("TZ=UTC /usr/bin/nfdump -R " + NfcapdFiles() + " -s srcip/bytes -n 100 -q -o csv"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string x; std::getline(s, x, ',');) f.push_back(x);
    if (f.size() < 10 || f[0] == "ts") continue;
    unsigned v[4];
    if (sscanf(f[4].c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) != 4) continue;
    top[AddressKey(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3])] = std::stoll(f[9]);
  }
  return top;
}

void BM_AggregateSourceIPTop100OfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = Hub();
  const VRP::Message request = AggregateRequest();
  if (Installed()) {
    std::map<std::string, int64_t> ours;
    const VRP::Message reply = Answer<CAggregateSessions>(request, hub.config);
    for (const auto& e : reply.aggregate_sessions_response().source_ip())
      if (e.key().key() != "others") ours[e.key().key()] = e.volume();
    const std::map<std::string, int64_t> theirs = NfdumpTop100();
    if (ours != theirs) {
      std::string diff;
      for (const auto& [k, v] : ours)
        if (!theirs.count(k) || theirs.at(k) != v)
          diff += " " + k + "=" + std::to_string(v) + "/" + (theirs.count(k) ? std::to_string(theirs.at(k)) : "-");
      state.SkipWithError(("the top 100 are not nfdump's:" + diff.substr(0, 300)).c_str());
      return;
    }
  }
  long peak = 0;
  for (auto _ : state) {
    // Writing 5 to clear_refs resets the high-water mark to the current resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKB("VmRSS:");
    const VRP::Message reply = Answer<CAggregateSessions>(request, hub.config);
    peak = std::max(peak, StatusKB("VmHWM:") - before);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["flows"] = static_cast<double>(kFlows);
}

void BM_NfdumpSourceIPTop100OfADay(benchmark::State& state) {
  if (!Installed()) return state.SkipWithError("nfdump or nfpcapd is not installed");
  const std::string& dir = NfcapdFiles();
  for (auto _ : state) Run("/usr/bin/nfdump -R " + dir + " -s srcip/bytes -n 100 -q >/dev/null");
}

void BM_QuerySessionsOneHostOfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = Hub();
  const VRP::Message request = HostRequest();
  const VRP::Message reply = Answer<CQuerySessions>(request, hub.config);
  if (Installed()) {
    // Flows and bytes of the host as nfdump lists them.
    std::multiset<int64_t> theirs, ours;
    std::istringstream in(Run("TZ=UTC /usr/bin/nfdump -R " + NfcapdFiles() + " -q -o csv 'host " +
                              Dotted(HostAddress(kHost)) + "'"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream s(line);
      for (std::string x; std::getline(s, x, ',');) f.push_back(x);
      if (f.size() > 12 && f[0] != "ts") theirs.insert(std::stoll(f[12]));
    }
    for (const auto& s : reply.query_sessions_response().sessions()) ours.insert(s.az_bytes() + s.za_bytes());
    if (theirs.empty() || ours != theirs) {
      state.SkipWithError("the host's flows are not nfdump's");
      return;
    }
  }
  for (auto _ : state) {
    const VRP::Message r = Answer<CQuerySessions>(request, hub.config);
    benchmark::DoNotOptimize(r);
  }
  state.counters["flows"] = static_cast<double>(reply.query_sessions_response().sessions_size());
}

void BM_NfdumpOneHostOfADay(benchmark::State& state) {
  if (!Installed()) return state.SkipWithError("nfdump or nfpcapd is not installed");
  const std::string& dir = NfcapdFiles();
  for (auto _ : state) Run("/usr/bin/nfdump -R " + dir + " -q 'host " + Dotted(HostAddress(kHost)) + "' >/dev/null");
}

// The aggregation counts on several threads: its CPU figure is the whole process's.
BENCHMARK(BM_AggregateSourceIPTop100OfADay)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_NfdumpSourceIPTop100OfADay)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuerySessionsOneHostOfADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfdumpOneHostOfADay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
