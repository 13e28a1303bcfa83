// The derived-group generator stages and the marker stages per datagram, each with 10 definitions of its kind
// (remote offices: 100 branches; flow markers: 10 markers), over 4096 datagrams (slabs of 64, the default
// GrainSize, each slab's blocks used again as a capture stage does) whose accumulators hold what
// the meters leave for a flow between a client in 10.0.0.0/8 and one of 16 servers (Hosts: both ends, Apps:
// the server port, NetworkLayerStats, the flow in the default session group). Beside them in the same run:
// the metering that fills the accumulators (the stats engine's counter and flow updates a meter run makes,
// timed alone as "meter") and the sponge's soak of the same datagrams. Each stage's figure includes the
// metering; its own cost is the difference. Records a stage emits are freed inside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/ProbeContext.h"
#include "bench/ScratchDir.h"
#include "common/KeyTexts.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pipeline/SlabMapTable.h"
#include "engine/pluginhost/Datagram.h"

namespace {

constexpr int kDatagrams = 4096;
constexpr int kSlab = 64;
const char* const kHosts = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";
const char* const kApps = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
const char* const kNet = "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}";
const char* const kSessions = "{99A78737-4B41-4387-8F31-8077DB917336}";

std::string Q(const std::string& s) { return "'" + s + "'"; }
std::string Derived(int kind, int i) {
  char g[40];
  std::snprintf(g, sizeof g, "{%04X%04X-00%02X-4000-8000-0000000000%02X}", 0xD000 + kind * 16 + i, kind, i, kind);
  return g;
}
std::string HostKey(uint32_t a) {
  char k[16];
  std::snprintf(k, sizeof k, "%02X.%02X.%02X.%02X", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return k;
}

std::string Rows() {
  std::string sql = "BEGIN;\n";
  auto group = [&](const std::string& g) {
    sql += "INSERT INTO VELTOR_COUNTER_GROUPS (CounterGUID, Name, RowStatus) VALUES (" + Q(g) + ",'g','Active');\n";
  };
  for (const char* g : {kHosts, kApps, kNet, "{664D68BF-5544-43CE-A895-50F2E179EA5A}",
                        "{3A597F63-29C0-44AF-A7EF-641897D68693}"})
    group(g);
  sql += "INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, RowStatus) VALUES (" + Q(kSessions) + ",'s','Active');\n";
  for (int kind = 0; kind < 6; ++kind)
    for (int i = 0; i < 10; ++i) group(Derived(kind, i));
  const std::string hosts = kHosts;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_STATVALS (CounterGUID, ParentCounterGUID, StatID, Operator, StatVal) "
           "VALUES (" + Q(Derived(0, i)) + "," + Q(hosts) + ",0,'>'," + std::to_string(100 * i) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSETS (id, CounterGUID, ParentCounterGUID, MeterOnlyKeysets) VALUES (" +
           n + "," + Q(Derived(1, i)) + "," + Q(hosts) + ",'true');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_KEYSET_KEYS (veltor_counter_group_keyset_id, KeysetKey, KeyFrom) VALUES (" +
           n + ",'NET" + n + "','0A." + HostKey(i << 24).substr(0, 2) + ".00.00~0A." + HostKey((i + 1) << 24).substr(0, 2) +
           ".00.00,C0.A8');\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESETS (id, CounterGUID, ParentCounterGUID) VALUES (" + n + "," +
           Q(Derived(2, i)) + "," + Q(hosts) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_RULESET_RULES (veltor_counter_group_ruleset_id, TargetKey, TargetRule) "
           "VALUES (" + n + ",'WEB'," + Q(std::string(kApps) + "=p-00" + std::to_string(50 + i)) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_FILTERS (CounterGUID, ParentCounterGUID, FilterCounterGUID, FilterKeyList) "
           "VALUES (" + Q(Derived(3, i)) + "," + Q(hosts) + "," + Q(hosts) + "," + Q(HostKey(0xC0A80001 + i)) + ");\n";
    sql += "INSERT INTO VELTOR_COUNTER_GROUP_CROSSKEYS (CounterGUID, ParentCounterGUID, CrosskeyCounterGUID) VALUES (" +
           Q(Derived(4, i)) + "," + Q(hosts) + "," + Q(i % 2 ? hosts : std::string(kApps)) + ");\n";
    sql += "INSERT INTO VELTOR_CTL_CARDINALITYVARS (HostCounterGUID, CardinalCounterGUID, CardID) VALUES (" +
           Q(i % 2 ? hosts : Derived(4, i)) + "," + Q(i % 2 ? std::string(kApps) : hosts) + "," + n + ");\n";
    sql += "INSERT INTO VELTOR_SESS_TAGGER_POLICIES (TaggerName, TaggerRule, TaggerTag, TaggerGroup, RowStatus) "
           "VALUES ('m" + n + "'," + Q(hosts + "=" + HostKey(0xC0A80001 + i)) + "," +
           Q(i % 2 ? "AUTO:h" : "Server" + n) + ",'Hosts','Active');\n";
  }
  for (int o = 0; o < 10; ++o) {
    sql += "INSERT INTO RO_ORGS (id, code) VALUES (" + std::to_string(o) + ",'ORG" + std::to_string(o) + "');\n";
    sql += "INSERT INTO RO_WHITELISTS (ro_org_id, ips, apps) VALUES (" + std::to_string(o) + ",'192.168.0.0/28','80,443');\n";
    for (int b = 0; b < 10; ++b)
      sql += "INSERT INTO RO_BRANCHES (ro_org_id, code, ips) VALUES (" + std::to_string(o) + ",'B" + std::to_string(b) +
             "','10." + std::to_string(o) + "." + std::to_string(b) + ".0/24');\n";
  }
  return sql + "COMMIT;\n";
}

struct Bed {
  veltor::bench::ScratchDir scratch;
  std::string dir = scratch.path();
  std::string config = veltor::bench::WriteProbeContext(dir);
  std::string db = dir + "/VELTORCONFIG.SQDB";
  CActiveGuidTable table;
  struct Flow {
    std::string flow, client, server, port;
    int64_t bytes;
  };
  std::vector<Flow> flows;
  std::vector<unsigned char*> blocks;
  std::vector<CXDatagram*> datagrams;

  Bed() {
    const std::string rows = dir + "/rows.sql";
    FILE* f = std::fopen(rows.c_str(), "w");
    const std::string sql = Rows();
    std::fwrite(sql.data(), 1, sql.size(), f);
    std::fclose(f);
    if (std::system(("sqlite3 '" + db + "' < '" + rows + "'").c_str()) != 0) std::abort();
    table.LoadFromConfig(db);
    std::mt19937 rng(11);
    for (int i = 0; i < kDatagrams; ++i) {
      const uint32_t client = 0x0A000000u | (rng() & 0x00FFFFFFu), server = 0xC0A80001u + rng() % 16;
      const uint16_t cport = static_cast<uint16_t>(10000 + rng() % 50000), sport = rng() % 2 ? 80 : 53;
      char flow[64], port[8];
      std::snprintf(flow, sizeof flow, "%02XA:%s:p-%04X_%s:p-%04X", sport == 80 ? 6 : 17, HostKey(client).c_str(), cport,
                    HostKey(server).c_str(), sport);
      std::snprintf(port, sizeof port, "p-%04X", sport);
      flows.push_back({flow, HostKey(client), HostKey(server), port, static_cast<int64_t>(64 + rng() % 1400)});
      if (i >= kSlab) continue;
      unsigned char* block = static_cast<unsigned char*>(::operator new(CXDatagram::kBlockSize, std::align_val_t(64)));
      blocks.push_back(block);
      CXDatagram* d = new (block) CXDatagram(&table);
      datagrams.push_back(d);
    }
  }
  ~Bed() {
    for (size_t i = 0; i < datagrams.size(); ++i) {
      datagrams[i]->FreeRecords();
      datagrams[i]->~CXDatagram();
      ::operator delete(blocks[i], std::align_val_t(64));
    }
  }

  // What the meters leave in datagram i: the counter and flow updates of a meter run.
  void Meter(CLocalStatsEngine& engine, size_t i) {
    static const IID hosts = MiscUtils::ParseGUIDString(kHosts), apps = MiscUtils::ParseGUIDString(kApps),
                     net = MiscUtils::ParseGUIDString(kNet), sessions = MiscUtils::ParseGUIDString(kSessions);
    CXDatagram* d = datagrams[i % kSlab];
    d->m_seconds = 1700000000 + i / 100;
    d->Meters().Reset();
    engine.SetDatagram(d);
    const Flow& f = flows[i];
    const int meters[4] = {0, 1, 2, 3};
    const long client[4] = {f.bytes, 0, f.bytes, 1}, server[4] = {f.bytes, f.bytes, 0, 1}, flow[2] = {f.bytes, 0};
    engine.UpdateCounterN(hosts, 11, f.client.c_str(), 4, meters, client);
    engine.UpdateCounterN(hosts, 11, f.server.c_str(), 4, meters, server);
    engine.UpdateCounterN(apps, 6, f.port.c_str(), 4, meters, server);
    engine.UpdateCounterN(net, 4, "IPV4", 4, meters, server);
    engine.UpdateFlow2(sessions, f.flow.c_str(), 0, flow[0], 1, flow[1]);
  }
};

Bed& TheBed() {
  static Bed bed;
  return bed;
}

template <typename Work>
void PerDatagram(benchmark::State& state, Work&& work) {
  Bed& bed = TheBed();
  CLocalStatsEngine engine(nullptr, "bench");
  for (auto _ : state)
    for (size_t i = 0; i < bed.flows.size(); ++i) {
      bed.Meter(engine, i);
      CXDatagram& d = *bed.datagrams[i % kSlab];
      work(d);
      d.FreeRecords();
    }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bed.flows.size()));
  state.counters["ns/datagram"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bed.flows.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Meter(benchmark::State& state) {
  PerDatagram(state, [](CXDatagram&) {});
}
BENCHMARK(BM_Meter);

void BM_Sponge(benchmark::State& state) {
  CSlabMapTable table(&TheBed().table);
  CSlabMapTable::RecordList out;
  size_t n = 0;
  PerDatagram(state, [&](CXDatagram& d) {
    table.Soak(timeval{static_cast<time_t>(d.m_seconds), 0}, d.Meters());
    if (++n % 256 == 0) {
      table.SqueezeAll(out);
      for (void* r : out) FreePMS(static_cast<PMS_BASE*>(r));
      out.clear();
    }
  });
  table.Release();
}
BENCHMARK(BM_Sponge);

template <typename Processor, typename Call>
void Stage(benchmark::State& state, Call call) {
  Processor processor;
  processor.Init(TheBed().db);
  PerDatagram(state, [&](CXDatagram& d) { call(processor, d); });
}

void BM_StatValues(benchmark::State& s) { Stage<CStatValRules>(s, [](auto& p, CXDatagram& d) { p.Apply(d.Meters()); }); }
void BM_Keysets(benchmark::State& s) { Stage<CKeySets>(s, [](auto& p, CXDatagram& d) { p.Apply(d.Meters()); }); }
void BM_Rulesets(benchmark::State& s) { Stage<CRuleSets>(s, [](auto& p, CXDatagram& d) { p.Apply(d.Meters()); }); }
void BM_Dynamic(benchmark::State& s) { Stage<CCmdDynagen>(s, [](auto& p, CXDatagram& d) { p.Apply(d.Meters()); }); }
void BM_CrossKeys(benchmark::State& s) {
  Stage<CounterGroupCrossKey>(s, [](auto& p, CXDatagram& d) { p.Process(d.Meters()); });
}
void BM_Cardinality(benchmark::State& s) {
  uint64_t longKeys = 0;
  Stage<CCardinalityMatrix>(s, [&](auto& p, CXDatagram& d) { p.Process(d, &longKeys); });
}
void BM_RemoteOffices(benchmark::State& s) {
  Stage<CRemoteOffices>(s, [](auto& p, CXDatagram& d) { p.ProcessDatagram(d); });
}
void BM_FlowMarkers(benchmark::State& s) {
  Stage<CFlowMarkers>(s, [](auto& p, CXDatagram& d) { p.MarkDatagram(d); });
}
BENCHMARK(BM_StatValues);
BENCHMARK(BM_Keysets);
BENCHMARK(BM_Rulesets);
BENCHMARK(BM_Dynamic);
BENCHMARK(BM_CrossKeys);
BENCHMARK(BM_Cardinality);
BENCHMARK(BM_RemoteOffices);
BENCHMARK(BM_FlowMarkers);

}  // namespace

BENCHMARK_MAIN();
