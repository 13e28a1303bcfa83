// Session groups on the meter-pipeline path: multi-meter updates of existing flows (form A, 8 meters) over
// 100,000 and 1,000,000 flows beside a floor (a plain hash map from key text to 8 summed values fed the same
// records), the resident memory a flow costs, and the flush of 100,000 flows into a PULL socket.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/FlushDrain.h"
#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "engine/EngineGlobals.h"
#include "engine/engines/TrafficStatsEngine.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/TrafficDB.h"
#include "engine/sessions/SessionGroup.h"
#include "engine/sessions/SessionGroupKind.h"

namespace {

const char* const kGuid = "{99A78737-4B41-4387-8F31-8077DB917336}";

struct Context {
  Context() {
    char tmpl[] = "/tmp/sessions-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = dir + "/VELTORCONFIG.SQDB";
    xml = dir + "/veltorProbeConfig.xml";
    std::ofstream(xml) << "<ZYDASurgeConfig><App><ConfigDB>" << db << "</ConfigDB></App></ZYDASurgeConfig>";
    sqlite3x::sqlite3_connection c(db);
    c.executenonquery("CREATE TABLE VELTOR_COUNTER_GROUPS (id INTEGER PRIMARY KEY, CounterGUID, Name, Description, "
                      "TopNCommitIntervalSecs, BucketSizeMS, TrackHiWater, TrackLoWater, TailPruneFactor, RowStatus, "
                      "TopperTrafficOnly, CardinalityEstimateBits, EnableSliceKeys)");
    c.executenonquery("CREATE TABLE VELTOR_CTL_COUNTERVARS (ItemGUID, SubItem, VarType, TopNCount, BottomNCount, Description)");
    c.executenonquery("CREATE TABLE VELTOR_SESSION_GROUPS (id INTEGER PRIMARY KEY, SessionGUID, Name, Description, "
                      "TimeoutSecs, TrackHiWater, TrackLoWater, ActiveTrackingAgeLimit, VolumeCutoffBytes, RowStatus, "
                      "SKH, SKP, SKI, SKA0, SKA1, SKA2)");
    // The session group loads its trackers from this table; none is configured here.
    c.executenonquery("CREATE TABLE VELTOR_SESS_TRACKER_POLICIES (id INTEGER PRIMARY KEY, TrackerCLSID, "
                      "SessionGroupID, TrackerName, CommitIntervalSecs, Count, ConfigString, RowStatus)");
    c.executenonquery(std::string("INSERT INTO VELTOR_SESSION_GROUPS (SessionGUID, Name, TimeoutSecs, TrackHiWater, "
                                  "TrackLoWater, ActiveTrackingAgeLimit, VolumeCutoffBytes, RowStatus) VALUES ('") +
                      kGuid + "', 'Flows', 100000, 4000000, 100, 3600, 0, 'Active')");
    for (int m = 0; m < 8; ++m)
      c.executenonquery(std::string("INSERT INTO VELTOR_CTL_COUNTERVARS VALUES ('") + kGuid + "', " +
                        std::to_string(m) + ", 2, 0, 0, '')");
  }
  ~Context() { std::system(("rm -rf " + dir).c_str()); }
  std::string dir, db, xml;
};

// The hub's end of the flush socket.
struct Drain : veltor::bench::FlushDrain {
  Drain() : FlushDrain("inproc://sessions-bench") {}
};

struct Rig {
  explicit Rig(void* socket, CPMSQueue* feedback = nullptr) {
    CTrafficStatsEngine::Settings s;
    s.configFile = context.xml;
    s.flushSocket = socket;
    s.feedbackQueue = feedback;
    engine = std::make_unique<CTrafficStatsEngine>(s);
    trafdb = std::make_unique<CXTrafDB>(engine.get());
    trafdb->AddGroupKind(EGroupKind::Session, MakeSessionGroupKind());
    if (!trafdb->Init(context.db)) throw std::runtime_error("traffic database did not load");
    group = trafdb->FindSessionGroup(MiscUtils::ParseGUIDString(kGuid));
  }
  Context context;
  std::unique_ptr<CTrafficStatsEngine> engine;
  std::unique_ptr<CXTrafDB> trafdb;
  CXSessionGroup* group = nullptr;
};

std::string FlowKey(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "06A:0A.%02X.%02X.%02X:p-C350_0A.00.00.01:p-0050", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
           i & 0xFF);
  return buf;
}

constexpr int kRecords = 1000000;

std::vector<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*> Records(int flows) {
  const GUID g = MiscUtils::ParseGUIDString(kGuid);
  const timeval t{1700000000, 0};
  std::vector<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX*> recs;
  for (int i = 0; i < kRecords; ++i) {
    // With the key's hash word, as the sponge's records carry it.
    const std::string key = FlowKey(static_cast<int>((i * 7919L) % flows));
    auto* r = NewPMS_CGUMX_Values(&g, &t, key.data(), key.size());
    r->head.msgtype = PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX;
    r->meter_mask = 0xFF;
    for (int m = 0; m < 8; ++m) r->values[m] = m + 1;
    recs.push_back(r);
  }
  return recs;
}

// 1,000,000 records of flows already in the group.
void BM_SessionUpdate(benchmark::State& state) {
  g_strProbeID = "bench";
  const int flows = static_cast<int>(state.range(0));
  Drain drain;
  Rig rig(drain.push);
  auto recs = Records(flows);
  for (auto* r : recs) rig.trafdb->Execute(&r->head);
  for (auto _ : state)
    for (auto* r : recs) rig.trafdb->Execute(&r->head);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["flows"] = static_cast<double>(rig.group->FlowCount());
  for (auto* r : recs) FreePMS(&r->head);
}
BENCHMARK(BM_SessionUpdate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The floor: the same records summed into a plain hash map by key text.
void BM_SessionUpdateFloor(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  auto recs = Records(flows);
  std::unordered_map<std::string, std::array<int64_t, 8>> map;
  auto feed = [&] {
    for (auto* r : recs) {
      auto& v = map[r->key];
      int meters[PMS_MX_SLOTS];
      long values[PMS_MX_SLOTS];
      const size_t n = CXTrafDB::UnpackMultiplex(r, meters, values);
      for (size_t i = 0; i < n; ++i)
        if (meters[i] < 8) v[meters[i]] += values[i];
    }
  };
  feed();
  for (auto _ : state) feed();
  state.SetItemsProcessed(state.iterations() * kRecords);
  for (auto* r : recs) FreePMS(&r->head);
}
BENCHMARK(BM_SessionUpdateFloor)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

using veltor::bench::ResidentBytes;

// Resident memory of a flow of 8 meters (item, key, values, map entry), feedback left out.
void BM_MemoryPerFlow(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  const GUID g = MiscUtils::ParseGUIDString(kGuid);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000000; ++i) keys.push_back(FlowKey(i));
  int meters[8];
  long values[8];
  for (int m = 0; m < 8; ++m) meters[m] = m, values[m] = 1;
  double perFlow = 0;
  for (auto _ : state) {
    Rig rig(drain.push);
    const long before = ResidentBytes();
    for (const auto& k : keys) rig.group->Update(k.c_str(), meters, values, 8, {1700000001, 0});
    perFlow = static_cast<double>(ResidentBytes() - before) / static_cast<double>(keys.size());
    rig.engine->Feedback().ResetStats();
    (void)g;
  }
  state.counters["bytes_per_flow"] = perFlow;
}
BENCHMARK(BM_MemoryPerFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 flows of eight meters, each updated and ended at one second: the input of a flush.
struct EndedFlows {
  int meters[8];
  long values[8];
  std::vector<std::string> keys;
  EndedFlows() {
    for (int m = 0; m < 8; ++m) meters[m] = m, values[m] = 100;
    for (int i = 0; i < 100000; ++i) keys.push_back(FlowKey(i));
  }
  void UpdateAndEnd(CXSessionGroup& group, long second) const {
    for (const auto& k : keys) {
      group.Update(k.c_str(), meters, values, 8, {second, 0});
      group.Terminate({second, 0}, k.c_str());
    }
  }
};

// 100,000 ended flows written to the PULL socket and removed by one flush.
void BM_GlobalFlush100kFlows(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  Rig rig(drain.push);
  const EndedFlows flows;
  long second = 1700000000;
  for (auto _ : state) {
    state.PauseTiming();
    flows.UpdateAndEnd(*rig.group, second);
    state.ResumeTiming();
    rig.group->GlobalFlush({second + 60, 0});
    second += 60;
  }
  state.counters["messages"] = benchmark::Counter(static_cast<double>(drain.received.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GlobalFlush100kFlows)->Unit(benchmark::kMillisecond)->Iterations(5);

// The flow-tuple feedback of 100,000 flows: each new flow's group set (and its flow edges) as it is created,
// each closed flow's as the flush removes it; the group sets are taken from the feedback queue and freed, as
// the workers take them. Read it with callgrind (--toggle-collect on CXSessionGroup::PushFlowFeedback).
void BM_FlowFeedback100kFlows(benchmark::State& state) {
  g_strProbeID = "bench";
  Drain drain;
  CPMSQueue feedback;
  Rig rig(drain.push, &feedback);
  const EndedFlows flows;
  long second = 1700000000;
  int64_t groupSets = 0;
  for (auto _ : state) {
    flows.UpdateAndEnd(*rig.group, second);
    rig.group->GlobalFlush({second + 60, 0});
    second += 60;
    PMS_BASE* rec = nullptr;
    while (feedback.try_pop(rec)) {
      groupSets += rec->msgtype == PM_PM_GROUPSET;
      FreePMS(rec);
    }
  }
  state.counters["group_sets"] = static_cast<double>(groupSets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlowFeedback100kFlows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
