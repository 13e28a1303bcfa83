// Latency of the counter queries on one day of one counter group, in 24 hourly slices of operator instance
// 0 (probe layer 0):
//  - COUNTER_GROUP_TOPPER for the top 100 keys over the day; each 1-minute bucket of the topper table holds
//    the bucket's top N keys (N = the argument) drawn from a population of 100,000 keys, and the group total;
//  - COUNTER_ITEM for one key over the day, from traffic-interval stores of 10,000 keys a minute;
//  - beside them, nfdump -s ip/bytes -n 100 over the nfcapd files that nfpcapd (of the nfdump package) makes
//    from a capture of the same top lists (one UDP packet per key and bucket, its IP length the key's byte
//    count), when both are installed. softflowd, reading a capture file, exports nothing before it is told to
//    shut down, and then had counted no packet, so the package's own converter stands in for it.
// The query objects run in this process as a request worker runs them; logging is held at WARN.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
#include "hub/queries/QCounterGroupTopper.h"
#include "hub/queries/QCounterItem.h"
#include "hub/stores/TrfStreamerDB.h"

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

class DayHub {
 public:
  explicit DayHub(int perBucket) : m_root(veltor::bench::Scratch().path() + "/day-" + std::to_string(perBucket)) {
    const std::string traffic = m_root + "/traffic";
    std::filesystem::create_directories(traffic);
    config = m_root + "/veltorHubConfig.xml";
    std::ofstream(config) << "<ZYDASurgeConfig><App><TrafficDBRoot>" << traffic << "</TrafficDBRoot><ConfigDB>"
                          << m_root << "/VELTORCONFIG.SQDB</ConfigDB></App><Probes><Probe><ProbeID>probe0</ProbeID>"
                          << "<Layer>0</Layer></Probe></Probes><StatsEngine><Flushers><Flusher><DBInstance>0"
                          << "</DBInstance></Flusher></Flushers></StatsEngine></ZYDASurgeConfig>\n";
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
    for (int h = 0; h < kHours; ++h) {
      const std::string name = "SLICE.h" + std::to_string(h);
      const int64_t from = kDay + 3600 * h;
      catalog.executenonquery("INSERT INTO SLICES (NAME, STATUS, OPERINSTANCE, FIRST_FLUSH_TS, LAST_FLUSH_TS) "
                              "VALUES ('" + name + "', 'oper', '0', " + std::to_string(from) + ", " +
                              std::to_string(from + 3540) + ");");
      const std::string layer =
          traffic + "/oper/0/" + name + "/c-" + guid.substr(1, guid.size() - 2) + ".SQT/layer.0";
      std::filesystem::create_directories(layer);
      WriteToppers(layer, h, perBucket);
      WriteTraffic(layer, h);
    }
  }

  std::string config;

 private:
  static void WriteToppers(const std::string& layer, int hour, int perBucket) {
    sqlite3x::sqlite3_connection con(layer + "/0.topi");
    con.executenonquery("CREATE TABLE TOPS_00 (Rank NUMERIC, BucketTS NUMERIC, Key VARCHAR, StatVal NUMERIC);");
    sqlite3x::sqlite3_transaction trans(con);
    sqlite3x::sqlite3_command insert(con, "INSERT INTO TOPS_00 VALUES (?,?,?,?);");
    for (int minute = 60 * hour; minute < 60 * (hour + 1); ++minute) {
      int64_t total = 0;
      for (int j = 0; j <= perBucket; ++j) {
        const int64_t bytes = j < perBucket ? TopBytes(minute, j, perBucket) : total;
        insert.bind(1, j + 1);
        insert.bind(2, static_cast<long long>(kDay + 60 * minute));
        insert.bind(3, j < perBucket ? KeyOf(TopKey(minute, j)) : std::string("SYS:GROUP_TOTALS"));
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

const DayHub& Hub(int perBucket) {
  static std::map<int, std::unique_ptr<DayHub>> hubs;
  auto& hub = hubs[perBucket];
  if (!hub) hub = std::make_unique<DayHub>(perBucket);
  return *hub;
}

void SetDay(VRP::TimeInterval* ti) {
  ti->mutable_from()->set_tv_sec(kDay);
  ti->mutable_to()->set_tv_sec(kDay + 86400 - 1);
}

void BM_TopperTop100OfADay(benchmark::State& state) {
  SURGELOG.SetPriorityLevel(VeltLogger::WARN);
  const DayHub& hub = Hub(static_cast<int>(state.range(0)));
  VRP::Message request;
  request.set_command(VRP::Message::COUNTER_GROUP_TOPPER_REQUEST);
  VRP::CounterGroupTopperRequest* r = request.mutable_counter_group_topper_request();
  r->set_counter_group(kGroup);
  r->set_meter(0);
  r->set_maxitems(100);
  r->set_spare_8(false);  // no persist database to resolve labels from
  SetDay(r->mutable_time_interval());
  for (auto _ : state) {
    VRP::Message reply;
    CQCounterGroupTopper query(request, hub.config, 0, 1);
    query();
    query.reduce_to(reply);
    if (reply.counter_group_topper_response().keys_size() != 101) state.SkipWithError("toppers missing");
    benchmark::DoNotOptimize(reply);
  }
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

BENCHMARK(BM_TopperTop100OfADay)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfdumpTop100OfADay)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CounterItemOneKeyOfADay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
