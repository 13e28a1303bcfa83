// Session trackers and their manager on a real configuration database, flushed into a PULL socket.

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/sqlite3x.h"
#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/sessions/SessItem.h"
#include "engine/sessions/SessTrackerManager.h"
#include "engine/sessions/SessTrackers.h"
#include "sdk/VeltorHash.h"

using namespace veltor::test;

namespace {

const char* const kGroup = "{99A78737-4B41-4387-8F31-8077DB917336}";

std::string Clsid(int id) {
  char text[40];
  snprintf(text, sizeof text, "{00000000-0000-0000-0000-0000000000%02X}", id);
  return text;
}

std::string PolicyRow(int id, const std::string& clsid, const std::string& config, int count = 10,
                      int commit = 60, const std::string& status = "Active", const std::string& group = kGroup) {
  return "INSERT INTO VELTOR_SESS_TRACKER_POLICIES (id, TrackerCLSID, SessionGroupID, TrackerName, "
         "CommitIntervalSecs, Count, ConfigString, RowStatus) VALUES (" + std::to_string(id) + ",'" + clsid + "','" +
         group + "','tracker " + std::to_string(id) + "'," + std::to_string(commit) + "," + std::to_string(count) +
         ",'" + config + "','" + status + "');\n";
}

std::string Key(const char* a, const char* pa, const char* z, const char* pz, const char* proto = "06") {
  return std::string(proto) + "A:" + a + ":" + pa + "_" + z + ":" + pz;
}

// A configuration database, a flush socket and flows with six meters that the rig frees.
struct Rig {
  explicit Rig(const std::string& rows = "") : path(dir / "VELTORCONFIG.SQDB") {
    MakeConfigDb(path, rows);
    db = std::make_unique<sqlite3x::sqlite3_connection>(path);
    defs.Clear();
    for (int i = 0; i < 6; ++i) defs.SetType(i, 2);
  }
  ~Rig() {
    for (CXSessItem* f : flows) CXSessItem::Destroy(f);
  }

  // A flow with meters 0, 1 (bytes) and 4, 5 (payload), seen from `from` to `to` seconds.
  CXSessItem* Flow(const std::string& key, long az, long za = 0, long from = 1000, long to = 1000, long pay4 = 0,
                   long pay5 = 0) {
    CXSessItem* f = CXSessItem::Create(defs, key.c_str());
    const int meters[] = {0, 1, 4, 5};
    const long values[] = {az, za, pay4, pay5};
    f->Update(defs, meters, values, 4, timeval{from, 0});
    f->UpdateTimeWindow(CVeltTime(static_cast<uint32_t>(from), 0), CVeltTime(static_cast<uint32_t>(to), 0));
    flows.push_back(f);
    return f;
  }

  // A tracker of the given id configured from one policy row (id 1) through the manager.
  CXTopSessTracker* Load(const std::string& rows) {
    RunSqlite(path, rows);
    manager = std::make_unique<CXSessTrackerManager>();
    manager->LoadPolicies(*db, kGroup, tcas);
    return manager->Find(1);
  }

  // One group flush at `t` offering the flows, then the trackers' flush; returns what the hub received.
  std::vector<FLUSHER::Message> FlushRound(const std::vector<CXSessItem*>& offered, long t = 2000) {
    const timeval at{t, 0};
    manager->BeginBatchUpdate(at);
    for (CXSessItem* f : offered) manager->UpdateItem(f);
    manager->EndBatchUpdate();
    manager->FlushTrackers(kGroup, sink.socket(), at, at);
    return sink.Collect();
  }

  TempDir dir;
  LogCapture log{dir / "log"};
  std::string path;
  std::unique_ptr<sqlite3x::sqlite3_connection> db;
  CMeterDefs defs;
  std::vector<CXSessItem*> flows;
  std::unique_ptr<CXSessTrackerManager> manager;
  ITrafDBOwner::SessTrackerTCAFactory tcas;
  FlushSink sink;
};

// The (metric, rank) pairs of every IPF_TRACK_FLUSH, in the order sent.
std::vector<std::pair<int64_t, int64_t>> Ranked(const std::vector<FLUSHER::Message>& msgs) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& m : msgs)
    if (m.command() == FLUSHER::Message::IPF_TRACK_FLUSH)
      out.emplace_back(m.ipf_track_flush().value(), m.ipf_track_flush().rank());
  return out;
}

// What one tracker ranks of the flows in one flush: the metrics, ascending.
std::vector<int64_t> Metrics(const std::vector<FLUSHER::Message>& msgs) {
  std::vector<int64_t> out;
  for (const auto& [metric, rank] : Ranked(msgs)) out.push_back(metric);
  return out;
}

}  // namespace

// ---- The manager -------------------------------------------------------------------------------------------

TEST(SessTrackerManager, LoadsActiveRowsOfItsGroupByBuiltInClsid) {
  Rig rig;
  std::string lower = Clsid(2);
  for (char& c : lower) c = static_cast<char>(tolower(c));
  rig.Load(PolicyRow(1, Clsid(1), "") + PolicyRow(2, lower, "") + PolicyRow(3, Clsid(7), "") +
           PolicyRow(4, Clsid(1).substr(0, 37), "") + PolicyRow(5, Clsid(1), "", 10, 60, "active") +
           PolicyRow(6, Clsid(1), "", 10, 60, "Active", "{11111111-2222-3333-4444-555555555555}") +
           PolicyRow(8, Clsid(12), "p-0050") + PolicyRow(9, Clsid(255), "") + PolicyRow(10, Clsid(10), "/x.lua") +
           PolicyRow(11, "{10000000-0000-0000-0000-000000000001}", ""));
  EXPECT_EQ(rig.manager->size(), 5u);
  EXPECT_NE(dynamic_cast<CXSTVolume*>(rig.manager->Find(1)), nullptr);
  EXPECT_NE(dynamic_cast<CXSTDuration*>(rig.manager->Find(2)), nullptr);
  EXPECT_NE(dynamic_cast<CXSTPair*>(rig.manager->Find(8)), nullptr);
  EXPECT_NE(dynamic_cast<CXSTFilterFail*>(rig.manager->Find(9)), nullptr);
  EXPECT_NE(dynamic_cast<CXSTLua*>(rig.manager->Find(10)), nullptr);
  for (int absent : {3, 4, 5, 6, 11}) EXPECT_EQ(rig.manager->Find(absent), nullptr) << absent;
  EXPECT_TRUE(rig.log.Has("Session Trackers : Skipping GUID " + Clsid(7)));
  EXPECT_TRUE(rig.log.Has("Sess Tracker , unknown BUILTIN tracker id " + Clsid(7)));
  const auto lines = LogMessages(rig.log.text());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN Session Trackers : Successfully configured =5 failed=3"),
            lines.end())
      << rig.log.text();
  EXPECT_EQ(rig.manager->CommitIntervalOf(1), 60u);
  EXPECT_EQ(rig.manager->CommitIntervalOf(99), 0u);
  CXSessItem* f = rig.Flow(Key("0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050"), 100);
  EXPECT_TRUE(rig.manager->TracksFlow(1, f));
  EXPECT_FALSE(rig.manager->TracksFlow(99, f));

  Rig empty;
  empty.Load("");
  EXPECT_EQ(empty.manager->size(), 0u);
  EXPECT_TRUE(empty.log.Has("Session Trackers : Successfully configured =0 failed=0"));
  EXPECT_TRUE(empty.FlushRound({}).empty());
}

TEST(SessTrackerManager, RejectedSettingsAreLoggedAndTheTrackerStays) {
  struct Case { int count, commit; bool ok; };
  const Case cases[] = {{10, 60, true}, {10, 3600, true}, {0, 60, false}, {10, 90, false}, {10, 0, false}};
  for (const Case& c : cases) {
    Rig rig;
    CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(1), "", c.count, c.commit));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rig.log.Has("Invalid params for FlowTracker tracker 1 count = " + std::to_string(c.count) +
                          " flushfreq " + std::to_string(c.commit)),
              !c.ok)
        << c.count << " " << c.commit;
  }
}

// ---- Ranking, merging, flushing ------------------------------------------------------------------------------

TEST(CXTopSessTracker, TheBatchKeepsTheLargestMetricsOfOneFlush) {
  Rig rig;
  CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(1), "", 3));
  std::vector<CXSessItem*> flows;
  int i = 0;
  for (long m : {5, 7, 7, 9, 1})
    flows.push_back(rig.Flow(Key("0A.00.00.01", "p-C350", "0A.00.00.02", ("p-00" + std::to_string(10 + i++)).c_str()), m));
  t->BeginBatchUpdate(timeval{2000, 0});
  for (CXSessItem* f : flows) t->UpdateItem(f);
  std::multiset<int64_t> batch;
  for (const auto& item : t->Batch()) batch.insert(item.metric);
  EXPECT_EQ(batch, (std::multiset<int64_t>{7, 7, 9}));
  t->EndBatchUpdate();
  t->Flush(kGroup, rig.sink.socket(), timeval{2000, 0});
  EXPECT_EQ(Ranked(rig.sink.Collect()), (std::vector<std::pair<int64_t, int64_t>>{{7, 3}, {7, 2}, {9, 1}}));
}

TEST(CXTopSessTracker, AFlowOfferedAgainIsListedOnceUnlessItsOlderMetricWasLarger) {
  const std::string k = Key("0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050");
  // Two keys that share their 32-bit hash stay two flows.
  const std::string h1 = "06A:0A.00.88.56:p-C350_0A.00.00.02:p-0050";
  const std::string h2 = "06A:0A.02.00.09:p-C350_0A.00.00.02:p-0050";
  ASSERT_EQ(veltor::MurmurHash2(h1.data(), h1.size(), 0x132B982), veltor::MurmurHash2(h2.data(), h2.size(), 0x132B982));
  struct Case { std::string first, second; long m1, m2; std::vector<int64_t> listed; };
  const Case cases[] = {{k, k, 10, 25, {25}}, {k, k, 10, 4, {4, 10}}, {k, k, 10, 10, {10}}, {h1, h2, 25, 10, {10, 25}}};
  for (const Case& c : cases) {
    Rig rig;
    CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(1), "", 5, 600));
    CXSessItem* a = rig.Flow(c.first, c.m1);
    CXSessItem* b = rig.Flow(c.second, c.m2);
    EXPECT_EQ(Commands(rig.FlushRound({}, 2000)), (std::vector<int>{43, 45}));  // the first flush is always due
    EXPECT_TRUE(rig.FlushRound({a}, 2060).empty());  // not due: the flow stays listed
    EXPECT_EQ(t->TopList().size(), 1u);
    EXPECT_EQ(Metrics(rig.FlushRound({b}, 2600)), c.listed) << c.first << " " << c.m2;
  }
}

TEST(CXTopSessTracker, FlushSendsOneBlockStampedWithTheFlushTime) {
  Rig rig;
  rig.Load(PolicyRow(1, Clsid(1), "", 10, 120) + PolicyRow(2, Clsid(2), ""));
  std::vector<CXSessItem*> flows;
  for (int i = 1; i <= 5; ++i) {
    char port[8];
    snprintf(port, sizeof port, "p-%04X", i);
    flows.push_back(rig.Flow(Key("0A.00.00.01", "p-C350", "0A.00.00.02", port), 100 * i, 1, 900 + i, 900 + i));
  }
  flows[2]->SetAuxKey(2, "tag");
  // A capture of long ago: the trackers come due by the flush time, not the wall clock.
  auto msgs = rig.FlushRound(flows, 1000);
  ASSERT_EQ(msgs.size(), 2u + 5u + 2u);
  EXPECT_EQ(msgs[0].command(), FLUSHER::Message::BEGIN_IPF_TRACK_FLUSH);
  EXPECT_EQ(msgs[0].begin_ipf_track_flush().guid(), kGroup);
  EXPECT_EQ(msgs[0].begin_ipf_track_flush().tracker_id(), 1);
  EXPECT_EQ(msgs[0].begin_ipf_track_flush().tracker_name(), "tracker 1");
  for (int i = 1; i <= 5; ++i) {
    const auto& f = msgs[i].ipf_track_flush();
    EXPECT_EQ(f.timestamp(), 1000);
    EXPECT_EQ(f.rank(), 6 - i);
    EXPECT_EQ(f.value(), 100 * i + 1);
    EXPECT_EQ(f.key(), flows[i - 1]->Key());
    EXPECT_EQ(f.start_time(), 900 + i);
    EXPECT_EQ(f.last_time(), 900 + i);
    EXPECT_EQ(f.flow_tag(), i == 3 ? "tag" : "");
  }
  EXPECT_EQ(msgs[6].command(), FLUSHER::Message::END_IPF_TRACK_FLUSH);
  EXPECT_EQ(msgs[6].end_ipf_track_flush().tracker_id(), 1);
  // The duration tracker: every flow lasted 0 s, so its block is empty.
  EXPECT_EQ(Commands({msgs[7], msgs[8]}), (std::vector<int>{43, 45}));
  EXPECT_EQ(msgs[7].begin_ipf_track_flush().tracker_id(), 2);
  EXPECT_EQ(Commands(rig.FlushRound(flows, 1060)), (std::vector<int>{43, 45}));  // only tracker 2 is due
  EXPECT_EQ(Commands(rig.FlushRound(flows, 1120)).size(), 2u + 5u + 2u);
}

// ---- The metrics of the built-in trackers ----------------------------------------------------------------------

TEST(CXSTKeyFilter, ConfigurationAndMatching) {
  const std::string web = Key("0A.01.01.05", "p-C350", "C0.A8.00.01", "p-0050");
  const std::string dns = Key("0A.02.00.01", "p-C351", "08.08.08.08", "p-0035", "11");
  const std::string high = Key("0A.01.01.10", "p-C352", "C0.A8.00.01", "p-01BB");
  const std::string exportFlow = "11C:0A.00.00.01:p-0035_0A.00.00.09:p-0035_C0.A8.01.01_00000003_00000005";
  struct Case { int id; std::string config; bool ok; std::vector<bool> tracked; const char* line; };
  // tracked: web, dns, high, exportFlow
  const Case cases[] = {
      {4, "p-0050", true, {true, false, false, false}, nullptr},
      {4, "0A.01", true, {true, false, true, false}, nullptr},
      {4, "0A.01.01.01~0A.01.01.10", true, {true, false, false, false}, nullptr},
      {4, "0A.01.01.01~~0A.01.01.11", true, {true, false, true, false}, nullptr},
      {4, "NOT 06", true, {false, true, false, true}, nullptr},
      {5, "NOT 06", true, {true, false, true, false}, nullptr},
      {5, "p-0050", true, {false, true, true, true}, nullptr},
      {4, "C0.A8.01.01_00000005", true, {false, false, false, true}, nullptr},
      {4, "C0.A8.01.01_00000004", true, {false, false, false, false}, nullptr},
      {4, "NOT C0.A8.01.01_00000005", true, {true, true, true, false}, nullptr},
      {4, "C0.A8.01.01_00000003,p-0050", true, {true, false, false, true}, nullptr},
      {4, "0A.01.01.01~0A.01~0A.02", false, {false, false, false, false}, "Sess Tracker (Key Filter) Range not in correct format (expecting 0A.01.01.01~0A.01.01.02tracker 1"},
      {4, "p-0035,0A.01.01.01~", false, {false, true, false, true}, "Range not in correct format"},
      {4, "", false, {false, false, false, false}, "Sess Tracker (Key Filter) has no keys or key ranges specified tracker 1"},
      {4, ",,,", false, {false, false, false, false}, "has no keys or key ranges specified"},
      {5, ",", false, {true, true, true, true}, "has no keys or key ranges specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " '" + c.config + "'");
    Rig rig;
    CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(c.id), c.config));
    EXPECT_EQ(rig.log.Has("Sess Tracker (Key Filter)"), !c.ok);
    if (c.line != nullptr) {
      EXPECT_TRUE(rig.log.Has(c.line)) << rig.log.text();
    }
    const std::string keys[] = {web, dns, high, exportFlow};
    for (size_t i = 0; i < 4; ++i) {
      CXSessItem* f = rig.Flow(keys[i], 70, 30);
      EXPECT_EQ(t->GetMetric(f), c.tracked[i] ? 100 : 0) << keys[i];
    }
  }
  // A flow without bytes and one tagged in aux-key set 0.
  Rig rig;
  CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(4), "p-0050,app-x"));
  EXPECT_EQ(t->GetMetric(rig.Flow(web, 0)), 0);
  CXSessItem* tagged = rig.Flow(dns, 5, 5);
  EXPECT_EQ(t->GetMetric(tagged), 0);
  tagged->SetAuxKey(0, "app-x");
  EXPECT_EQ(t->GetMetric(tagged), 10);
}

TEST(CXSTRangeVolume, ConfigurationAndMetric) {
  struct Case { std::string config; bool ok; int64_t low, high; bool higher; const char* line; };
  const Case cases[] = {
      {"lower,100,500", true, 100, 500, false, nullptr},
      {"higher,100,500", true, 100, 500, true, nullptr},
      {"Higher,100,500", true, 100, 500, false, nullptr},
      {"lower,abc,500", true, 0, 500, false, nullptr},
      {"lower,4294967396,500", true, 100, 500, false, nullptr},
      {"lower,abc,def", false, 0, 0, false, "Range volumes not right (min is >= max) or not numbers lower,abc,def"},
      {"lower,500,100", false, 500, 100, false, "Range volumes not right"},
      {"lower,100", false, 0, 0, false, "Range volume not in correct format lower,100"},
      {"lower,100,500,900", false, 0, 0, false, "Use (lower|higher,r1,r2) Eg: lower,100,500 "},
      {"", false, 0, 0, false, "Sess Tracker (Range Volume) has no ranges specified tracker 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Rig rig;
    auto* t = dynamic_cast<CXSTRangeVolume*>(rig.Load(PolicyRow(1, Clsid(9), c.config)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Low(), c.low);
    EXPECT_EQ(t->High(), c.high);
    EXPECT_EQ(t->Higher(), c.higher);
    if (c.line != nullptr) {
      EXPECT_TRUE(rig.log.Has(c.line)) << rig.log.text();
    }
  }
  Rig rig;
  CXTopSessTracker* lower = rig.Load(PolicyRow(1, Clsid(9), "lower,100,500") + PolicyRow(2, Clsid(9), "higher,100,500"));
  CXTopSessTracker* higher = rig.manager->Find(2);
  const std::string k = Key("0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050");
  for (long v : {0L, 99L, 100L, 300L, 500L, 501L}) {
    CXSessItem* f = rig.Flow(k, v);
    const bool in = v >= 100 && v <= 500;
    EXPECT_EQ(lower->GetMetric(f), in ? -v : 0) << v;
    EXPECT_EQ(higher->GetMetric(f), in ? v : 0) << v;
  }
}

TEST(CXSTHomeNets, ModesAndTheirMetrics) {
  const std::string nets = "INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv4','192.168.0.0','255.255.0.0');"
                           "INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv6','2001:db8::','ffff:ffff::');";
  const std::string outbound = Key("C0.A8.01.02", "p-C350", "08.08.08.08", "p-0050");
  const std::string inbound = Key("08.08.08.08", "p-C350", "c0.a8.01.02", "p-0050");
  const std::string local = Key("C0.A8.01.02", "p-C350", "C0.A8.02.02", "p-0050");
  const std::string outside = Key("08.08.08.08", "p-C350", "09.09.09.09", "p-0050");
  // meters: 0 = 1, 1 = 10, 4 = 100, 5 = 1000; expected for outbound, inbound, local, outside
  struct Case { std::string word; bool ok; std::vector<int64_t> metric; };
  const Case cases[] = {
      {"IN", true, {10, 1, 0, 0}},         {"OUT", true, {1, 10, 0, 0}},
      {"LOCAL", true, {0, 0, 11, 0}},      {"INPAY", true, {1000, 100, 0, 0}},
      {"INPAYLOAD", true, {1000, 100, 0, 0}}, {"OUTPAY", true, {100, 1000, 0, 0}},
      {"OUTPAYLOAD", true, {100, 1000, 0, 0}}, {"in", false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Rig rig(nets);
    auto* t = dynamic_cast<CXSTHomeNets*>(rig.Load(PolicyRow(1, Clsid(3), c.word)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rig.log.Has("Sess Tracker (HOME NETS) invalid ConfigString. Expecting IN or OUT (note case)tracker 1"), !c.ok);
    const std::string keys[] = {outbound, inbound, local, outside};
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(t->GetMetric(rig.Flow(keys[i], 1, 10, 1000, 1000, 100, 1000)), c.metric[i]) << keys[i];
  }
  Rig v6("INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv6','2001:db8::','ffff:ffff::');");
  v6.Load(PolicyRow(1, Clsid(3), "IN"));
  EXPECT_TRUE(v6.log.Has("Unable to find any home nets in VELTOR_HOME_NETWORKS while loading tracker :  tracker 1"));
}

TEST(CXSTFilterFail, SkipsFlowsNamedByAnyKeyFilter) {
  Rig rig;
  CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(255), "") + PolicyRow(2, Clsid(4), "C0.A8.01.01,p-0035") +
                                 PolicyRow(3, Clsid(4), "p-01BB", 10, 60, "Inactive", "{11111111-2222-3333-4444-555555555555}") +
                                 PolicyRow(4, Clsid(4), "0A.00.00.01~0A.00.00.09"));
  struct Case { std::string key; int64_t metric; };
  const Case cases[] = {
      {Key("C0.A8.01.01", "p-C350", "08.08.08.08", "p-0050"), 0},
      {Key("08.08.08.08", "p-0050", "C0.A8.01.01", "p-C350"), 0},
      {Key("0A.00.00.05", "p-0035", "08.08.08.08", "p-C350", "11"), 0},
      {Key("0A.00.00.05", "p-C350", "08.08.08.08", "p-01BB"), 0},
      {Key("0A.00.00.05", "p-C350", "08.08.08.08", "p-0050"), 15},  // a range names no key here
  };
  for (const Case& c : cases) EXPECT_EQ(t->GetMetric(rig.Flow(c.key, 10, 5)), c.metric) << c.key;
}

TEST(CXSTPair, TheKeyFilterSelectsAndTheFirstTrackerMeasures) {
  Rig rig("INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv4','192.168.0.0','255.255.0.0');");
  rig.Load(PolicyRow(12, Clsid(12), "p-0050") + PolicyRow(15, Clsid(15), "p-0050") + PolicyRow(16, Clsid(15), "") +
           PolicyRow(6, Clsid(6), ""));
  CXTopSessTracker* out = rig.manager->Find(12);
  CXTopSessTracker* duration = rig.manager->Find(15);
  CXTopSessTracker* unfiltered = rig.manager->Find(16);
  CXTopSessTracker* rogue = rig.manager->Find(6);
  CXSessItem* web = rig.Flow(Key("C0.A8.01.02", "p-C350", "08.08.08.08", "p-0050"), 7, 3, 1000, 1042);
  CXSessItem* dns = rig.Flow(Key("C0.A8.01.02", "p-C350", "08.08.08.08", "p-0035"), 7, 3, 1000, 1042);
  CXSessItem* empty = rig.Flow(Key("C0.A8.01.02", "p-C351", "08.08.08.08", "p-0050"), 0, 0, 1000, 1042);
  EXPECT_EQ(out->GetMetric(web), 7);
  EXPECT_EQ(duration->GetMetric(web), 42);
  for (CXSessItem* f : {dns, empty})
    for (CXTopSessTracker* t : {out, duration}) EXPECT_EQ(t->GetMetric(f), 0);
  for (CXSessItem* f : {web, dns}) EXPECT_EQ(unfiltered->GetMetric(f), 0);
  EXPECT_TRUE(rig.log.Has("Sess Tracker (Key Filter) has no keys or key ranges specified tracker 16"));

  web->SetAuxKey(0, "a");
  web->SetAuxKey(1, "b");
  EXPECT_EQ(rogue->GetMetric(web), 0);
  dns->SetAuxKey(2, "rogue");
  EXPECT_EQ(rogue->GetMetric(dns), 1);
}

namespace {

// A flow-tracker script of the test's own: a fixed getmetric value and a log of its calls.
struct Script final : IFlowTrackerScript {
  Script(std::string p, double v, std::vector<std::string>& l) : path(std::move(p)), value(v), calls(l) {}
  bool IsSameSource(const std::string& p) const override { return p == path; }
  double GetMetric(CXSessItem*) override { return value; }
  void OnBeginFlush(int64_t s) override { calls.push_back(path + " begin " + std::to_string(s)); }
  void OnEndFlush() override { calls.push_back(path + " end"); }
  void OnMetronome(int64_t a, int64_t, int64_t) override { calls.push_back(path + " tick " + std::to_string(a)); }
  void OnMessage(const std::string& id, const std::string& text) override { calls.push_back(path + " " + id + text); }
  void DetachSite() override { calls.push_back(path + " detach " + std::to_string(value)); }
  std::string path;
  double value;
  std::vector<std::string>& calls;
};

}  // namespace

TEST(CXSTLua, TheScriptOfItsPathGivesTheMetric) {
  Rig rig;
  rig.Load(PolicyRow(1, Clsid(10), "/s/a.lua"));
  std::vector<std::string> calls;
  CXSessItem* f = rig.Flow(Key("0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050"), 10);
  EXPECT_TRUE(Metrics(rig.FlushRound({f}, 2000)).empty());  // no script yet
  rig.manager->InstallFlowTracker(std::make_unique<Script>("/s/other.lua", 5, calls));
  EXPECT_EQ(calls, std::vector<std::string>{"/s/other.lua detach 5.000000"});  // attached nowhere
  calls.clear();
  rig.manager->InstallFlowTracker(std::make_unique<Script>("/s/a.lua", 2.9, calls));
  rig.manager->OnMetronome(7, 0, 0);
  rig.manager->OnStateMessage("id", "x");
  EXPECT_EQ(Metrics(rig.FlushRound({f}, 2060)), std::vector<int64_t>{2});
  EXPECT_EQ(calls, (std::vector<std::string>{"/s/a.lua tick 7", "/s/a.lua idx", "/s/a.lua begin 2060", "/s/a.lua end"}));
  calls.clear();
  rig.manager->InstallFlowTracker(std::make_unique<Script>("/s/a.lua", 0.5, calls));
  EXPECT_EQ(calls, std::vector<std::string>{"/s/a.lua detach 2.900000"});
  EXPECT_TRUE(Metrics(rig.FlushRound({f}, 2120)).empty());
  calls.clear();
  rig.manager->UninstallFlowTracker("/s/other.lua");
  EXPECT_TRUE(calls.empty());
  rig.manager->UninstallFlowTracker("/s/a.lua");
  EXPECT_EQ(calls, std::vector<std::string>{"/s/a.lua detach 0.500000"});
  EXPECT_FALSE(dynamic_cast<CXSTLua*>(rig.manager->Find(1))->HasScript());
}

// ---- Threshold alerts through the seam ----------------------------------------------------------------------

namespace {

const GUID kAlertGroup = MiscUtils::ParseGUIDString("{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}");

// An alert of the test's own: remembers its row id and raises one record per flow above 50.
struct TestTCA final : ISessTrackerTCA {
  explicit TestTCA(int& made) { ++made; }
  bool Configure(sqlite3x::sqlite3_connection&, sqlite3x::sqlite3_cursor& row) override {
    id = row.getint(0);
    return row.getstring(1) != "broken";
  }
  bool OnFlow(CXSessItem*, int64_t metric) override {
    if (metric > 50) ++pending;
    return true;
  }
  void CollectAlerts(const timeval& now, std::vector<PMS_ALERT_UPDATE_TCA*>& out) override {
    for (; pending > 0; --pending)
      out.push_back(reinterpret_cast<PMS_ALERT_UPDATE_TCA*>(NewPMS_AL_TCA(&now, &kAlertGroup, id, 1, "tca", "over")));
  }
  int id = 0;
  int pending = 0;
};

std::string TCARow(int id, int policy, const std::string& name = "a", int inEffect = 1) {
  return "INSERT INTO VELTOR_ST_TCAS (id, Name, veltor_sess_tracker_policy_id, HiWater, InEffect) VALUES (" +
         std::to_string(id) + ",'" + name + "'," + std::to_string(policy) + ",50," + std::to_string(inEffect) + ");\n";
}

}  // namespace

TEST(CXTopSessTracker, ThresholdAlertsLoadSeeFlowsAndReload) {
  int made = 0;
  Rig rig;
  rig.tcas = [&] { return std::make_unique<TestTCA>(made); };
  CXTopSessTracker* t = rig.Load(PolicyRow(1, Clsid(1), "") + PolicyRow(2, Clsid(1), "") + TCARow(1, 1) +
                                 TCARow(2, 1) + TCARow(3, 2, "broken") + TCARow(4, 2));
  EXPECT_EQ(t->TCACount(), 2u);
  EXPECT_EQ(rig.manager->Find(2)->TCACount(), 0u);  // the rows after a broken one are not read
  EXPECT_TRUE(rig.log.Has("TCA : SQL Error initializing TCA ST, Alert will not fire "));
  const std::string k = Key("0A.00.00.01", "p-C350", "0A.00.00.02", "p-0050");
  rig.FlushRound({rig.Flow(k, 60), rig.Flow(k, 40), rig.Flow(k, 0)});
  std::vector<PMS_BASE*> alerts;
  rig.manager->CollectTCAAlerts(timeval{2000, 0}, alerts);
  EXPECT_EQ(alerts.size(), 2u);  // one flow above 50, two alerts
  for (PMS_BASE* a : alerts) FreePMS(a);

  // A reload rebuilds the alerts when one is out of effect or the table's row count changed.
  struct Case { std::string sql; size_t held; bool rebuilt; };
  const Case cases[] = {{"DELETE FROM VELTOR_ST_TCAS WHERE id >= 3;", 2, false},
                        {"UPDATE VELTOR_ST_TCAS SET InEffect = 0 WHERE id = 2;", 2, true},
                        {TCARow(5, 1), 3, true},
                        {"UPDATE VELTOR_ST_TCAS SET InEffect = 1;", 3, false}};
  for (const Case& c : cases) {
    const int before = made;
    RunSqlite(rig.path, c.sql);
    rig.manager->ReloadTCAs(*rig.db);
    EXPECT_EQ(t->TCACount(), c.held) << c.sql;
    EXPECT_EQ(made > before, c.rebuilt) << c.sql;
  }

  // Without a factory the rows are read and no alert is kept.
  Rig bare;
  EXPECT_EQ(bare.Load(PolicyRow(1, Clsid(1), "") + TCARow(1, 1))->TCACount(), 0u);
}
