// Latency of the counter queries on one day of one counter group, in 24 hourly slices of operator instance
// 0 (probe layer 0):
//  - COUNTER_GROUP_TOPPER for the top 100 keys over the day; each 1-minute bucket of the topper table holds
//    the bucket's top N keys (N = the argument) drawn from a population of 100,000 keys, and the group total;
//  - COUNTER_ITEM for one key over the day, from traffic-interval stores of 10,000 keys a minute;
//  - beside them, nfdump -s ip/bytes -n 100 over the nfcapd files that nfpcapd (of the nfdump package) makes
//    from a capture of the same top lists (one UDP packet per key and bucket, its IP length the key's byte
//    count), when both are installed. softflowd, reading a capture file, exports nothing before it is told to
//    shut down, and then had counted no packet, so the package's own converter stands in for it.
//  - the same top 100 on the copies of the day that the rebucketing makes (a resolution of 300 s traffic and
//    3600 s topper buckets, read from a day on; and, for the rank-order reading over several windows, copies of
//    300 s topper buckets), for two mixes of keys: the rotating one above (no key recurs,
//    the worst case for the copies) and a traffic-shaped one (each minute's top 1,000 drawn from 100,000 keys
//    whose volumes fall off as a power law, with per-minute noise, so heavy keys recur); with the rows the
//    tables hold ("rows"), those each query reads ("rows_read"), and the time the rebucketing of the day's toppers takes. Before timing, the copies must give
//    the raw files' keys and sums.
//  - TOPPER_TREND for the top 100 keys over the same day of 1,000-key minutes (the rotating mix), one series
//    per key with a point per bucket, beside the sqlite3 program running the trend's statement over the same
//    24 files (one process, one ".open" per file) in the same run.
//  - SESSION_TRACKER for the top 100 sessions of one tracker over the same day, whose 1-minute buckets each
//    hold 1,000 tracker rows drawn from a rotating population of 100,000 conversations.
// And the event queries on one day in 24 hourly slices, each beside the sqlite3 program running the equivalent
// statements over the same files in one run (one process, ".open" per file):
//  - QUERY_ALERTS grouped by source_ip (every group of every store) and in pattern mode (a message that 1 alert
//    in 10,000 carries, 100 at most) over 1,000,000 alerts from 5,000 hosts;
//  - QUERY_FTS for a word that 1 document in 1,000 holds, over 24 shards of 10,000 documents, with the documents'
//    texts and flows.
// The query objects run in this process as a request worker runs them; logging is held at WARN.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ScratchDir.h"
#include "common/VeltLogger.h"
#include "common/sqlite3x.h"
#include "hub/flushd/EventTables.h"
#include "hub/flushd/SliceTables.h"
#include "hub/queries/QCounterGroupTopper.h"
#include "hub/queries/QCounterItem.h"
#include "hub/queries/QSessionTracker.h"
#include "hub/queries/QTopperTrend.h"
#include "hub/queries/QueryAlerts.h"
#include "hub/queries/QueryFTS.h"
#include "hub/stores/TrfStreamerDB.h"
#include "tools/hubtasks/Bucketizer.h"

namespace {

constexpr const char* kGroup = "{6A1C2E3F-0B4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr int kHours = 24;
constexpr int kPopulation = 100000;
constexpr int kStoreKeys = 10000;
constexpr int64_t kDay = 1'700'000'000 - 1'700'000'000 % 86400;

// Key i as the hosts group writes an IPv4 address: 10.x.y.z in hex.
std::string KeyOf(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "0A.%02X.%02X.%02X", unsigned(i >> 16 & 255), unsigned(i >> 8 & 255), unsigned(i & 255));
  return buf;
}

// The j-th key of minute m's top list and its byte count: the lists rotate through the population, so the
// day's keys number about the population.
int TopKey(int m, int j) { return static_cast<int>((static_cast<int64_t>(m) * 7919 + j * 101) % kPopulation); }
int64_t TopBytes(int m, int j, int perBucket) { return 1000 + (perBucket - j) * (60000 / perBucket) + (m % 7); }

enum class Mix { kRotating, kTrafficShaped };

// One minute's top list, largest first.
using TopList = std::vector<std::pair<int, int64_t>>;

// Traffic-shaped: key i's volume falls off as (i + 1)^-1.2, each minute draws its keys with that weight and
// puts noise of up to +-30 % on their volumes.
class ShapedDay {
 public:
  ShapedDay() : m_random(72), m_draw(Weights().begin(), Weights().end()) {}
  TopList Minute(int perBucket) {
    std::set<int> picked;
    TopList list;
    std::uniform_real_distribution<double> noise(0.7, 1.3);
    while (static_cast<int>(list.size()) < perBucket) {
      const int key = m_draw(m_random);
      if (!picked.insert(key).second) continue;
      list.push_back({key, static_cast<int64_t>(1e9 * std::pow(key + 1.0, -1.2) * noise(m_random)) + 100});
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
  }

 private:
  static const std::vector<double>& Weights() {
    static const std::vector<double> w = [] {
      std::vector<double> v(kPopulation);
      for (int i = 0; i < kPopulation; ++i) v[static_cast<size_t>(i)] = std::pow(i + 1.0, -1.2);
      return v;
    }();
    return w;
  }
  std::mt19937_64 m_random;
  std::discrete_distribution<int> m_draw;
};

class DayHub {
 public:
  DayHub(int perBucket, Mix mix)
      : m_root(veltor::bench::Scratch().path() + "/day-" + std::to_string(perBucket) +
               (mix == Mix::kRotating ? "" : "-shaped")) {
    const std::string traffic = m_root + "/traffic";
    std::filesystem::create_directories(traffic);
    config = m_root + "/veltorHubConfig.xml";
    copiesConfig = m_root + "/veltorHubConfig-copies.xml";
    fineCopiesConfig = m_root + "/veltorHubConfig-fine-copies.xml";
    for (const int copies : {0, 1, 2})
      std::ofstream(copies == 0 ? config : copies == 1 ? copiesConfig : fineCopiesConfig)
          << "<ZYDASurgeConfig><App><TrafficDBRoot>" << traffic << "</TrafficDBRoot><ConfigDB>" << m_root
          << "/VELTORCONFIG.SQDB</ConfigDB></App><Probes><Probe><ProbeID>probe0</ProbeID>"
          << "<Layer>0</Layer></Probe></Probes><StatsEngine><Flushers><Flusher><DBInstance>0"
          << "</DBInstance></Flusher></Flushers></StatsEngine>"
          << (copies == 0 ? ""
                          : "<DBTasks><Rebucketizer><Resolutions><Resolution><ID>" + std::to_string(copies) +
                                "</ID><BucketSize>300</BucketSize><TopperBucketSize>" +
                                (copies == 1 ? "3600" : "300") +
                                "</TopperBucketSize><ThresholdDays>1</ThresholdDays></Resolution>"
                                "</Resolutions></Rebucketizer></DBTasks>")
          << "</ZYDASurgeConfig>\n";
    {
      sqlite3x::sqlite3_connection cfg(m_root + "/VELTORCONFIG.SQDB");
      cfg.executenonquery(
          "CREATE TABLE VELTOR_COUNTER_GROUPS (CounterGUID, Name, TopNCommitIntervalSecs, BucketSizeMS, "
          "ResolverCounterGUID); CREATE TABLE VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, "
          "CrosskeyCounterGUID, CrosskeyThirdCounterGUID);");
      cfg.executenonquery(std::string("INSERT INTO VELTOR_COUNTER_GROUPS VALUES ('") + kGroup +
                          "', 'hosts', 60, 60000, NULL);");
    }
    sqlite3x::sqlite3_connection catalog(traffic + "/METASLICE.SQDB");
    catalog.executenonquery(
        "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE "
        "VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC);");
    const std::string guid(kGroup);
    ShapedDay shaped;
    for (int h = 0; h < kHours; ++h) {
      const std::string name = "SLICE.h" + std::to_string(h);
      const int64_t from = kDay + 3600 * h;
      catalog.executenonquery("INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) "
                              "VALUES ('" + name + "', 'oper', '0', " + std::to_string(from) + ", " +
                              std::to_string(from + 3540) + ");");
      const std::string layer =
          traffic + "/oper/0/" + name + "/c-" + guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
      std::filesystem::create_directories(layer);
      WriteToppers(layer, h, perBucket, mix, shaped);
      WriteTraffic(layer, h);
      layers.push_back(layer);
    }
  }

  // The copies of every slice, once; the seconds the rebucketing of hourly topper buckets took. The fine
  // copies (12 windows of 300 s a slice) show the rank-order reading over several windows.
  double MakeCopies() const {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& layer : layers)
      veltor::hubtasks::Rebucketize_Toppers(veltor::hubtasks::Resolution{1, 300, 3600, 0, 1}, layer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const std::string& layer : layers)
      veltor::hubtasks::Rebucketize_Toppers(veltor::hubtasks::Resolution{2, 300, 300, 0, 1}, layer);
    return seconds;
  }
  // Rows of TOPS_00 over the day's files: raw (0) or the copies of resolution 1 or 2.
  int64_t Rows(int copies) const {
    int64_t rows = 0;
    for (const std::string& layer : layers) {
      sqlite3x::sqlite3_connection con(layer + (copies == 0 ? "" : "/resol." + std::to_string(copies)) + "/0.topi");
      rows += con.executeint64("SELECT COUNT(*) FROM TOPS_00;");
    }
    return rows;
  }

  std::string config, copiesConfig, fineCopiesConfig;
  std::vector<std::string> layers;

 private:
  static void WriteToppers(const std::string& layer, int hour, int perBucket, Mix mix, ShapedDay& shaped) {
    CTopperDBW::CreateSchema(layer + "/0.topi");
    sqlite3x::sqlite3_connection con(layer + "/0.topi");
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command insert(con, "INSERT INTO TOPS_00 VALUES (?,?,?,?);");
    TopList list;
    for (int minute = 60 * hour; minute < 60 * (hour + 1); ++minute) {
      if (mix == Mix::kRotating) {
        list.clear();
        for (int j = 0; j < perBucket; ++j) list.push_back({TopKey(minute, j), TopBytes(minute, j, perBucket)});
      } else {
        list = shaped.Minute(perBucket);
      }
      int64_t total = 0;
      for (int j = 0; j <= perBucket; ++j) {
        const int64_t bytes = j < perBucket ? list[static_cast<size_t>(j)].second : total;
        insert.bind(1, j + 1);
        insert.bind(2, static_cast<long long>(kDay + 60 * minute));
        insert.bind(3, j < perBucket ? KeyOf(list[static_cast<size_t>(j)].first) : std::string("SYS:GROUP_TOTALS"));
        insert.bind(4, static_cast<long long>(bytes));
        insert.executenonquery();
        total += bytes;
      }
    }
    trans.commit();
  }
  static void WriteTraffic(const std::string& layer, int hour) {
    veltor::trf::TrfStreamerDB db(layer, 12, 60, 60);
    for (int minute = 60 * hour; minute < 60 * (hour + 1); ++minute) {
      db.SetInterval(kDay + 60 * minute);
      for (int k = 0; k < kStoreKeys; ++k) {
        const int64_t values[] = {1500 * k + minute, k};
        db.Add(KeyOf(k), 2, values);
      }
    }
    db.CloseInterval();
  }

  std::string m_root;
};

const DayHub& Hub(int perBucket, Mix mix = Mix::kRotating) {
  static std::map<std::pair<int, Mix>, std::unique_ptr<DayHub>> hubs;
  auto& hub = hubs[{perBucket, mix}];
  if (!hub) hub = std::make_unique<DayHub>(perBucket, mix);
  return *hub;
}

void SetDay(VRP::TimeInterval* ti) {
  ti->mutable_from()->set_tv_sec(kDay);
  ti->mutable_to()->set_tv_sec(kDay + 86400 - 1);
}

VRP::Message TopperRequest() {
  VRP::Message request;
  request.set_command(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST);
  VRP::CounterGroupTopperRequest* r = request.mutable_counter_group_topper_request();
  r->set_counter_group(kGroup);
  r->set_meter(0);
  r->set_maxitems(100);
  r->set_spare_8(false);  // no persist database to resolve labels from
  SetDay(r->mutable_time_interval());
  return request;
}

VRP::Message Top100(const VRP::Message& request, const std::string& config, int64_t* rowsRead = nullptr) {
  VRP::Message reply;
  CQCounterGroupTopper query(request, config, 0, 1);
  query();
  query.reduce_to(reply);
  if (rowsRead != nullptr) *rowsRead = query.RowsRead();
  return reply;
}

void BM_TopperTop100OfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = Hub(static_cast<int>(state.range(0)));
  const VRP::Message request = TopperRequest();
  for (auto _ : state) {
    const VRP::Message reply = Top100(request, hub.config);
    if (reply.counter_group_topper_response().keys_size() != 101) state.SkipWithError("toppers missing");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rows"] = static_cast<double>(hub.Rows(0));
}

// The day of 1,000-key minutes in either mix (argument 0 rotating, 1 traffic-shaped), on the raw files
// (second argument 0), on the copies of hourly topper buckets (1) or on those of 300 s buckets (2).
void BM_TopperTop100OfADayMixes(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const Mix mix = state.range(0) == 0 ? Mix::kRotating : Mix::kTrafficShaped;
  const int copies = static_cast<int>(state.range(1));
  const DayHub& hub = Hub(1000, mix);
  static std::map<Mix, double> rebucketed;
  if (!rebucketed.count(mix)) rebucketed[mix] = hub.MakeCopies();
  const VRP::Message request = TopperRequest();
  const auto sums = [](const VRP::Message& reply) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const VRP::KeyT& k : reply.counter_group_topper_response().keys()) out.push_back({k.key(), k.metric()});
    std::sort(out.begin(), out.end());
    return out;
  };
  const VRP::Message raw = Top100(request, hub.config), copy = Top100(request, hub.copiesConfig),
                     fine = Top100(request, hub.fineCopiesConfig);
  if (raw.counter_group_topper_response().keys_size() != 101 || sums(raw) != sums(copy) || sums(raw) != sums(fine)) {
    state.SkipWithError("the copies do not give the raw files' keys and sums");
    return;
  }
  const std::string& config = copies == 0 ? hub.config : copies == 1 ? hub.copiesConfig : hub.fineCopiesConfig;
  int64_t read = 0;
  for (auto _ : state) {
    const VRP::Message reply = Top100(request, config, &read);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rows"] = static_cast<double>(hub.Rows(copies));
  state.counters["rows_read"] = static_cast<double>(read);
  state.counters["rebucket_s"] = rebucketed[mix];
}

void BM_CounterItemOneKeyOfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = Hub(1000);
  VRP::Message request;
  request.set_command(VRP::Message::COUNTER_ITEM_REQUEST);
  VRP::CounterItemRequest* r = request.mutable_counter_item_request();
  r->set_counter_group(kGroup);
  r->mutable_key()->set_key(KeyOf(4321));
  r->set_volumes_only(state.range(0));
  SetDay(r->mutable_time_interval());
  for (auto _ : state) {
    VRP::Message reply;
    CQCounterItem query(request, hub.config, 0, 1);
    query();
    query.reduce_to(reply);
    const auto& out = reply.counter_item_response();
    if ((state.range(0) == 0 ? out.stats_size() : out.counts().values(0)) != 1440) state.SkipWithError("samples missing");
    benchmark::DoNotOptimize(reply);
  }
}

// ---- nfdump over the same top lists ----

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// One UDP packet per key and bucket from the key's address, its IP length the key's bytes; a source port per
// minute, so that every packet is a flow of its own as every topper row is a bucket of its own.
void WriteCapture(const std::string& path, int perBucket) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};  // Ethernet
  fwrite(header, sizeof header, 1, f);
  for (int minute = 0; minute < 24 * 60; ++minute) {
    for (int j = 0; j < perBucket; ++j) {
      const int key = TopKey(minute, j);
      const uint32_t bytes = static_cast<uint32_t>(TopBytes(minute, j, perBucket));
      unsigned char frame[42] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
      unsigned char* ip = frame + 14;
      const unsigned char ipHeader[20] = {0x45, 0, static_cast<unsigned char>(bytes >> 8),
                                          static_cast<unsigned char>(bytes), 0, 0, 0, 0, 64, 17, 0, 0, 10,
                                          static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                                          static_cast<unsigned char>(key), 192, 0, 2, 1};
      memcpy(ip, ipHeader, sizeof ipHeader);
      const uint16_t sport = htons(static_cast<uint16_t>(1024 + minute));
      const uint16_t dport = htons(53);
      const uint16_t ulen = htons(static_cast<uint16_t>(bytes - 20));
      memcpy(ip + 20, &sport, 2);
      memcpy(ip + 22, &dport, 2);
      memcpy(ip + 24, &ulen, 2);
      const uint32_t record[] = {static_cast<uint32_t>(kDay + 60 * minute + 1), static_cast<uint32_t>(j % 1000000),
                                 sizeof frame, 14 + bytes};
      fwrite(record, sizeof record, 1, f);
      fwrite(frame, sizeof frame, 1, f);
    }
  }
  fclose(f);
}

pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// nfcapd files of the day, made once per argument.
const std::string& NfcapdFiles(int perBucket) {
  static std::map<int, std::string> dirs;
  std::string& dir = dirs[perBucket];
  if (!dir.empty()) return dir;
  dir = veltor::bench::Scratch().path() + "/nfcapd-" + std::to_string(perBucket);
  std::filesystem::create_directories(dir);
  const std::string capture = dir + ".pcap";
  WriteCapture(capture, perBucket);
  if (Reap(Spawn({"/usr/bin/nfpcapd", "-r", capture, "-w", dir})) != 0) throw std::runtime_error("nfpcapd failed");
  return dir;
}

void BM_NfdumpTop100OfADay(benchmark::State& state) {
  if (!Installed("/usr/bin/nfdump") || !Installed("/usr/bin/nfpcapd")) {
    state.SkipWithError("nfdump or nfpcapd is not installed");
    return;
  }
  const std::string& dir = NfcapdFiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const pid_t nfdump = Spawn({"/usr/bin/nfdump", "-R", dir, "-s", "ip/bytes", "-n", "100", "-q"});
    if (Reap(nfdump) != 0) state.SkipWithError("nfdump failed");
  }
}

// ---- Topper trends, and the sqlite3 program over the same files ----

constexpr const char* kTrendStatement =
    "SELECT Key, BucketTS, StatVal FROM TOPS_00 WHERE BucketTS BETWEEN %lld AND %lld AND Rank <= 101 "
    "GROUP BY Key, BucketTS;";

void BM_TopperTrendTop100OfADay(benchmark::State& state) {
  // No persist database to label from: its absence is a WARN line per request.
  SURGELOG.SetPriorityLevel(VeltLogger::ERROR);
  const DayHub& hub = Hub(1000);
  VRP::Message request;
  request.set_command(VRP::Message::TOPPER_TREND_REQUEST);
  VRP::TopperTrendRequest* r = request.mutable_topper_trend_request();
  r->set_counter_group(kGroup);
  r->set_meter(0);
  r->set_maxitems(100);
  SetDay(r->mutable_time_interval());
  int64_t points = 0;
  for (auto _ : state) {
    VRP::Message reply;
    CQTopperTrend query(request, hub.config, 0, 1);
    query();
    query.reduce_to(reply);
    if (reply.topper_trend_response().keystats_size() != 101) state.SkipWithError("series missing");
    points = 0;
    for (const VRP::KeyStats& k : reply.topper_trend_response().keystats()) points += k.meters(0).values_size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["points"] = static_cast<double>(points);
}

void BM_SqliteTopperTrendOfADay(benchmark::State& state) {
  if (!Installed("/usr/bin/sqlite3")) {
    state.SkipWithError("sqlite3 is not installed");
    return;
  }
  const DayHub& hub = Hub(1000);
  const std::string script = veltor::bench::Scratch().path() + "/trend.sql";
  {
    char statement[256];
    snprintf(statement, sizeof statement, kTrendStatement, static_cast<long long>(kDay),
             static_cast<long long>(kDay + 86400 - 1));
    std::ofstream out(script);
    for (const std::string& layer : hub.layers) out << ".open --readonly " << layer << "/0.topi\n" << statement << "\n";
  }
  for (auto _ : state) {
    const pid_t sqlite = Spawn({"/bin/sh", "-c", "/usr/bin/sqlite3 -batch < '" + script + "'"});
    if (Reap(sqlite) != 0) state.SkipWithError("sqlite3 failed");
  }
}

// ---- Event queries ----

constexpr const char* kAlertGroup = "{5A1E2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr const char* kDocGroup = "{7C3A4D5E-6F70-4182-AC9D-1E2F3A4B5C6D}";
constexpr int kAlertsPerDay = 1000000;
constexpr int kAlertHosts = 5000;
constexpr int kDocsPerShard = 10000;

std::string Braceless(const std::string& guid) { return guid.substr(1, guid.size() - 2); }

// The day's alert stores and document shards, written by the flush daemon's own writers.
class EventDay {
 public:
  EventDay() : m_root(veltor::bench::Scratch().path() + "/events") {
    const std::string traffic = m_root + "/traffic";
    std::filesystem::create_directories(traffic);
    config = m_root + "/veltorHubConfig.xml";
    std::ofstream(config) << "<ZYDASurgeConfig><App><TrafficDBRoot>" << traffic << "</TrafficDBRoot><ConfigDB>"
                          << m_root << "/VELTORCONFIG.SQDB</ConfigDB></App><Probes><Probe><ProbeID>probe0</ProbeID>"
                          << "<Layer>0</Layer></Probe></Probes></ZYDASurgeConfig>\n";
    sqlite3x::sqlite3_connection catalog(traffic + "/METASLICE.SQDB");
    catalog.executenonquery(
        "CREATE TABLE SLICES (id INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR, STATUS VARCHAR, OPERINSTANCE "
        "VARCHAR, FIRST_FLUSH_TS NUMERIC, LAST_FLUSH_TS NUMERIC, SLICE_DUE_TS NUMERIC);");
    int alert = 0;
    for (int h = 0; h < kHours; ++h) {
      const std::string name = "SLICE.h" + std::to_string(h);
      const int64_t from = kDay + 3600 * h;
      catalog.executenonquery(
          "INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) "
          "VALUES ('" +
          name + "', 'oper', '0', " + std::to_string(from) + ", " + std::to_string(from + 3599) + ");");
      const std::string slice = traffic + "/oper/0/" + name;
      const std::string alerts = slice + "/a-" + Braceless(kAlertGroup) + ".SQT/layer.0";
      const std::string docs = slice + "/f-" + Braceless(kDocGroup) + ".SQT/layer.0";
      std::filesystem::create_directories(alerts);
      std::filesystem::create_directories(docs);
      CAlertDBW a;
      a.Open(alerts);
      a.Prepare();
      for (const int end = kAlertsPerDay / kHours * (h + 1); alert < end; ++alert) {
        FLUSHER::AlertFlush f;
        f.set_timestamp(from + alert % 3600);
        f.set_source_ip(KeyOf(alert % kAlertHosts));
        f.set_source_port("p-0035");
        f.set_dest_ip(KeyOf(alert % 97 + 60000));
        f.set_dest_port("p-00" + std::to_string(10 + alert % 50));
        f.set_sig_id("1:" + std::to_string(2000 + alert % 300));
        f.set_priority(alert % 4);
        f.set_dispatch_message_1(alert % 10000 == 7 ? "rare beacon to 10.9.9.9"
                                                    : "ET scan from a host " + std::to_string(alert % 977));
        a.Insert(f);
      }
      a.Close();
      alertStores.push_back(alerts + "/0.alert");
      CFtsDBW d;
      d.Open(docs, from);
      d.Prepare();
      for (int n = 0; n < kDocsPerShard; ++n) {
        FLUSHER::FTSFlush f;
        f.set_timestamp(from + n % 3600);
        f.set_doc_id(h * kDocsPerShard + n + 1);
        char flow[64];
        snprintf(flow, sizeof flow, "06A:0A.01.02.03:p-%04X_0A.09.08.07:p-0050", 4000 + n % 5000);
        f.set_flow_key(flow);
        f.set_full_content("GET /page/" + std::to_string(n) + " HTTP/1.1 Host: www.example.com User-Agent: " +
                           (n % 1000 == 3 ? "zorbulator/1.0" : "Mozilla/5.0"));
        d.Insert(f);
      }
      d.Close();
      shards.push_back(d.Path());
    }
  }

  // Seconds of one sqlite3 run of the statement over every file.
  static double Sqlite3(const std::vector<std::string>& files, const std::string& sql, const std::string& dir) {
    const std::string script = dir + "/script.sql";
    {
      std::ofstream out(script);
      for (const std::string& f : files) out << ".open --readonly " << f << "\n" << sql << "\n";
    }
    const auto start = std::chrono::steady_clock::now();
    if (Reap(Spawn({"/bin/sh", "-c", "/usr/bin/sqlite3 -batch -bail :memory: < '" + script + "' > /dev/null"})) != 0)
      throw std::runtime_error("sqlite3 failed on " + script);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::string config;
  std::vector<std::string> alertStores, shards;
  std::string Root() const { return m_root; }

 private:
  std::string m_root;
};

const EventDay& Events() {
  static const EventDay day;
  return day;
}

VRP::Message AlertRequest(bool grouped) {
  VRP::Message request;
  request.set_command(VRP::Message::QUERY_ALERTS_REQUEST);
  VRP::QueryAlertsRequest* r = request.mutable_query_alerts_request();
  r->set_alert_group(kAlertGroup);
  r->set_resolve_keys(false);
  SetDay(r->mutable_time_interval());
  if (grouped) {
    r->set_group_by("source_ip");
    r->set_maxitems(1000000);
  } else {
    r->set_message_regex("rare beacon");
  }
  return request;
}

// The run beside it: the same rows, per store.
std::string AlertSql(bool grouped) {
  const std::string window =
      " WHERE BucketTS BETWEEN " + std::to_string(kDay - 60) + " AND " + std::to_string(kDay + 86400 - 1 + 60);
  return grouped ? "SELECT MAX(id), BucketTS, SourceIP, SourcePort, DestIP, DestPort, SigID, Classification, Priority, "
                   "TacticID, TechniqueID, SubtechniqueID, DispatchTime, DispatchMessage1, DispatchMessage2, "
                   "AlertStatus, AcknowledgeFlag, COUNT(*), SourceIP FROM ALERTS" +
                       window + " GROUP BY SourceIP LIMIT 1000000;"
                 : "SELECT id, BucketTS, SourceIP, SourcePort, DestIP, DestPort, SigID, Classification, Priority, "
                   "TacticID, TechniqueID, SubtechniqueID, DispatchTime, DispatchMessage1, DispatchMessage2, "
                   "AlertStatus, AcknowledgeFlag FROM ALERTS" +
                       window +
                       " AND DispatchMessage1 REGEXP 'rare beacon' "
                       "LIMIT 100;";
}

// Argument 0: grouped by source_ip, 1: pattern mode.
void BM_QueryAlertsOfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const EventDay& day = Events();
  const bool grouped = state.range(0) == 0;
  const VRP::Message request = AlertRequest(grouped);
  size_t alerts = 0;
  for (auto _ : state) {
    VRP::Message reply;
    CQueryAlerts query(request, day.config, 0, 1);
    query();
    query.reduce_to(reply);
    alerts = static_cast<size_t>(reply.query_alerts_response().alerts_size());
    benchmark::DoNotOptimize(reply);
  }
  if (alerts != (grouped ? static_cast<size_t>(kAlertHosts) * kHours : 100u)) state.SkipWithError("alerts missing");
  state.counters["alerts"] = static_cast<double>(alerts);
}

void BM_Sqlite3AlertsOfADay(benchmark::State& state) {
  const EventDay& day = Events();
  const std::string sql = AlertSql(state.range(0) == 0);
  for (auto _ : state) {
    state.SetIterationTime(EventDay::Sqlite3(day.alertStores, sql, day.Root()));
  }
}

void BM_QueryFTSOfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const EventDay& day = Events();
  VRP::Message request;
  request.set_command(VRP::Message::QUERY_FTS_REQUEST);
  VRP::QueryFTSRequest* r = request.mutable_query_fts_request();
  r->set_fts_group(kDocGroup);
  r->set_query("zorbulator");
  r->set_maxitems(1000);
  SetDay(r->mutable_time_interval());
  int docs = 0;
  for (auto _ : state) {
    VRP::Message reply;
    CQueryFTS query(request, day.config, 0, 1);
    query();
    query.reduce_to(reply);
    docs = reply.query_fts_response().documents_size();
    benchmark::DoNotOptimize(reply);
  }
  if (docs != kDocsPerShard / 1000 * kHours) state.SkipWithError("documents missing");
  state.counters["documents"] = docs;
}

void BM_Sqlite3FTSOfADay(benchmark::State& state) {
  const EventDay& day = Events();
  // The matches once, then their texts and their flows (a join on the index makes SQLite scan the texts per match).
  const std::string matches = "(SELECT docid FROM VELTOR_FTSI WHERE VELTOR_FTSI MATCH 'zorbulator' LIMIT 1000)";
  const std::string sql = "SELECT DocID, fullcontent, attributes FROM VELTOR_FTSC WHERE DocID IN " + matches +
                          "; SELECT DocID, BucketTS, FlowKey FROM VELTOR_FTSF WHERE DocID IN " + matches + ";";
  for (auto _ : state) state.SetIterationTime(EventDay::Sqlite3(day.shards, sql, day.Root()));
}

// ---- Session trackers over the same day ----

constexpr const char* kSessionGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";
constexpr int kTrackerRows = 1000;

// Conversation i as a form A flow key from host 10.x.y.z to one server.
std::string SessionKeyOf(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "06A:%s:p-%04X_C0.00.02.01:p-01BB", KeyOf(i).c_str(), unsigned(1024 + i % 60000));
  return buf;
}

// Tracker 1's rows in the session group's "0.trki" beside the counter group of every slice of the day, once.
const DayHub& TrackerDay() {
  const DayHub& hub = Hub(1000);
  static bool written = false;
  if (written) return hub;
  const std::string group(kSessionGroup);
  for (int hour = 0; hour < kHours; ++hour) {
    const std::filesystem::path slice =
        std::filesystem::path(hub.layers[static_cast<size_t>(hour)]).parent_path().parent_path();
    const std::string layer = (slice / ("s-" + group.substr(1, group.size() - 2) + ".SQT") / "layer.0").string();
    std::filesystem::create_directories(layer);
    CTrackerDBW::CreateSchema(layer + "/0.trki");
    sqlite3x::sqlite3_connection con(layer + "/0.trki");
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command insert(con, "INSERT INTO TRACKERS_01 VALUES (?,?,?,?,?,?,?);");
    for (int minute = 60 * hour; minute < 60 * (hour + 1); ++minute) {
      const int64_t bucket = kDay + 60 * minute;
      for (int j = 0; j < kTrackerRows; ++j) {
        insert.bind(1, static_cast<long long>(bucket));
        insert.bind(2, j + 1);
        insert.bind(3, SessionKeyOf(TopKey(minute, j)));
        insert.bind(4, static_cast<long long>(TopBytes(minute, j, kTrackerRows)));
        insert.bind(5, static_cast<long long>(bucket - 120));
        insert.bind(6, static_cast<long long>(bucket + 59));
        insert.bind(7, std::string(j % 10 == 0 ? "web" : ""));
        insert.executenonquery();
      }
    }
    trans.commit();
  }
  written = true;
  return hub;
}

void BM_SessionTrackerTop100OfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = TrackerDay();
  VRP::Message request;
  request.set_command(VRP::Message::SESSION_TRACKER_REQUEST);
  VRP::SessionTrackerRequest* r = request.mutable_session_tracker_request();
  r->set_session_group(kSessionGroup);
  r->set_tracker_id(1);
  r->set_maxitems(99);
  r->set_resolve_keys(false);
  SetDay(r->mutable_time_interval());
  for (auto _ : state) {
    VRP::Message reply;
    CQSessionTracker query(request, hub.config, 0, 1);
    query();
    query.reduce_to(reply);
    if (reply.session_tracker_response().sessions_size() != 100) state.SkipWithError("sessions missing");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["rows"] = static_cast<double>(kHours) * 60 * kTrackerRows;
}

BENCHMARK(BM_QueryAlertsOfADay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3AlertsOfADay)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryFTSOfADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3FTSOfADay)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TopperTop100OfADay)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopperTop100OfADayMixes)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfdumpTop100OfADay)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopperTrendTop100OfADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTopperTrendOfADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionTrackerTop100OfADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CounterItemOneKeyOfADay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
