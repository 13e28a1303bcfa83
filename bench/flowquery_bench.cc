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

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/queries/AggregateSessions.h"
#include "hub/queries/QuerySessions.h"
#include "hub/stores/FlowStreamerDB.h"

namespace {

constexpr const char* kGroup = "{7B1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr int kHours = 24;
constexpr int64_t kFlows = 2'000'000;
constexpr int kHosts = 100000;
constexpr int kServers = 5000;
constexpr int64_t kDay = 1'700'000'000 - 1'700'000'000 % 86400;
constexpr int kHost = 12345;  // the host of the flow query

uint32_t HostAddress(int64_t n) { return 0x0A000000u | static_cast<uint32_t>(n % kHosts); }
uint32_t ServerAddress(int64_t n) { return 0xAC100000u | static_cast<uint32_t>((n * 7) % kServers); }
uint16_t HostPort(int64_t n) { return static_cast<uint16_t>(20000 + n / kHosts); }
uint16_t ServerPort(int64_t n) { return static_cast<uint16_t>(n % 3 == 0 ? 443 : n % 3 == 1 ? 80 : 53); }
// Every host's day adds up to a volume of its own (no ties in the top 100): host h's rank r (a permutation of
// the hosts) gives each of its flows r / 2 bytes more, and its first flow r % 2 more again.
uint32_t Bytes(int64_t n) {
  const int64_t r = (n % kHosts) * 7919 % kHosts;
  return static_cast<uint32_t>(40 + r / 2 + (n < kHosts ? r % 2 : 0));
}
uint32_t Start(int64_t n) { return static_cast<uint32_t>(kDay + n * 86400 / kFlows); }

std::string AddressKey(uint32_t a) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02X.%02X.%02X.%02X", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return buf;
}
std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}
std::string PortKey(uint16_t p) {
  char buf[8];
  snprintf(buf, sizeof buf, "p-%04X", p);
  return buf;
}

class DayHub {
 public:
  DayHub() : m_root(veltor::bench::Scratch().path() + "/flowday") {
    const std::string traffic = m_root + "/traffic";
    std::filesystem::create_directories(traffic);
    config = m_root + "/veltorHubConfig.xml";
    std::ofstream(config) << "<ZYDASurgeConfig><App><TrafficDBRoot>" << traffic << "</TrafficDBRoot><ConfigDB>"
                          << m_root << "/VELTORCONFIG.SQDB</ConfigDB></App><Probes><Probe><ProbeID>probe0</ProbeID>"
                          << "<Layer>0</Layer></Probe></Probes><StatsEngine><Flushers><Flusher><DBInstance>0"
                          << "</DBInstance></Flusher></Flushers></StatsEngine></ZYDASurgeConfig>\n";
    {
      sqlite3x::sqlite3_connection cfg(m_root + "/VELTORCONFIG.SQDB");
      cfg.executenonquery("CREATE TABLE VELTOR_HOME_NETWORKS (Af, Prefix, Mask); INSERT INTO VELTOR_HOME_NETWORKS "
                          "VALUES ('IPv4', '10.0.0.0', '255.0.0.0');");
    }
    sqlite3x::sqlite3_connection catalog(traffic + "/METASLICE.SQDB");
    catalog.executenonquery(
        "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE "
        "VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC);");
    const std::string guid(kGroup);
    int64_t n = 0;
    for (int h = 0; h < kHours; ++h) {
      const std::string name = "SLICE.h" + std::to_string(h);
      const int64_t from = kDay + 3600 * h;
      catalog.executenonquery("INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) "
                              "VALUES ('" + name + "', 'oper', '0', " + std::to_string(from) + ", " +
                              std::to_string(from + 3599) + ");");
      const std::string layer =
          traffic + "/oper/0/" + name + "/s-" + guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
      std::filesystem::create_directories(layer);
      FlowStreamerDB store(layer);
      dbz::bumpz::CYSessItem f;
      f.protocol = "06";
      for (; n < kFlows && Start(n) < from + 3600; ++n) {
        f.flow_id = static_cast<uint64_t>(n + 1);
        f.ip_a = AddressKey(HostAddress(n));
        f.port_a = PortKey(HostPort(n));
        f.ip_z = AddressKey(ServerAddress(n));
        f.port_z = PortKey(ServerPort(n));
        f.time_from_sec = Start(n);
        f.time_to_sec = Start(n) + 1;
        f.az_bytes = Bytes(n);
        f.az_packets = 1;
        store.Add(f);
      }
    }
  }
  std::string config;

 private:
  std::string m_root;
};

const DayHub& Hub() {
  static const DayHub hub;
  return hub;
}

// ---- nfdump over the same flows ----

// One TCP packet per flow from its A side to its Z side, its IP length the flow's bytes.
void WriteCapture(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, sizeof header, 1, f);
  for (int64_t n = 0; n < kFlows; ++n) {
    unsigned char frame[54] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    unsigned char* ip = frame + 14;
    const uint32_t bytes = Bytes(n), src = htonl(HostAddress(n)), dst = htonl(ServerAddress(n));
    ip[0] = 0x45;
    ip[2] = static_cast<unsigned char>(bytes >> 8);
    ip[3] = static_cast<unsigned char>(bytes);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    const uint16_t sport = htons(HostPort(n)), dport = htons(ServerPort(n));
    memcpy(ip + 20, &sport, 2);
    memcpy(ip + 22, &dport, 2);
    ip[32] = 0x50;
    ip[33] = 0x18;
    const uint32_t record[] = {Start(n), static_cast<uint32_t>(n % 1000) * 1000, sizeof frame, 14 + bytes};
    fwrite(record, sizeof record, 1, f);
    fwrite(frame, sizeof frame, 1, f);
  }
  fclose(f);
}

std::string Run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  if (pclose(p) != 0) throw std::runtime_error(command + " failed");
  return out;
}

const std::string& NfcapdFiles() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = veltor::bench::Scratch().path() + "/nfcapd";
  std::filesystem::create_directories(dir);
  const std::string capture = dir + ".pcap";
  WriteCapture(capture);
  Run("/usr/bin/nfpcapd -r " + capture + " -w " + dir + " >/dev/null 2>&1");
  std::filesystem::remove(capture);
  return dir;
}

bool Installed() { return access("/usr/bin/nfdump", X_OK) == 0 && access("/usr/bin/nfpcapd", X_OK) == 0; }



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
