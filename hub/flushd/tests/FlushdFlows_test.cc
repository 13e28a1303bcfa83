// Flow, flow-tracker and edge flushes pushed to the built veltor_flushd: flows read back from "0.flw" with the
// store's reader, flow ids continuing across engine flushes and restarts, interleaved session groups kept
// apart, what groups hold before their write and the bound on it, flushes under engine ids the connection
// may not write, tracker rows read with the sqlite3 program and edges read from the LevelDB store by
// python3-plyvel.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/FlushdFixture.h"
#include "hub/stores/FlowBlockZR.h"

namespace veltor::test {
namespace {

constexpr const char* kGroup = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kOther = "{21111111-2222-4333-8444-555555555555}";
constexpr const char* kKeyA = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";
constexpr const char* kKeyB = "11A:C0.A8.01.07:p-D431_08.08.08.08:p-0035";

using FLUSHER::Message;

class FlushdFlows : public FlushdFixture {
 protected:
  void Flow(FlusherSender& s, const std::string& key, int64_t bytes, const std::string& tags = "") {
    Message m;
    m.set_command(Message::IP_FLOW_FLUSH);
    FLUSHER::IPFlowFlush* f = m.mutable_ip_flow_flush();
    f->set_key(key);
    f->set_start_time(t0 - 30);
    f->set_last_time(t0 - 2);
    f->set_az_bytes(bytes);
    f->set_za_bytes(bytes * 2);
    f->set_az_packets(3);
    f->set_za_packets(4);
    f->set_az_payload_bytes(5);
    f->set_za_payload_bytes(6);
    f->set_setup_rtt(7);
    f->set_retransmissions(8);
    f->set_state_flags(0x10012);
    if (!tags.empty()) f->set_aux_keys_2(tags);
    f->set_start_time_usec(111);
    f->set_last_time_usec(222);
    s.Send(m);
  }
  // One engine flush of `count` flows of `guid` at t0 + offset.
  void FlowFlush(FlusherSender& s, const std::string& guid, int64_t offset, int count, int64_t engine = 0) {
    s.BeginEngineFlush(engine, t0 + offset);
    BeginFlows(s, guid);
    for (int i = 0; i < count; ++i) Flow(s, i % 2 ? kKeyB : kKeyA, 100 + i);
    EndFlows(s);
    s.EndEngineFlush(engine, t0 + offset);
  }
  // The expected StoredFlows of `count` flows of FlowFlush whose ids start at `first`.
  static std::vector<std::string> Expected(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(std::to_string(first + i) + (i % 2 ? " C0.A8.01.07 " : " 0A.00.00.01 ") + std::to_string(100 + i));
    return out;
  }
  static std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The resident set of the daemon, in kB.
  int64_t DaemonRssKb() const {
    const std::string status = ReadFile("/proc/" + std::to_string(daemon->pid()) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
  }
  // "<flow id> <ip_a> <az_bytes>" of every record of every block of the store, in block order.
  std::vector<std::string> StoredFlows(const std::string& dir) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir + "/0.flw").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const std::string& block : Lines(Sql(dir + "/0.flw", "SELECT BLK FROM ZFLOWBLOCKS ORDER BY BLK"))) {
      dbz::bumpz::CFlowBlockZR reader;
      reader.Load(db, std::stoll(block), dir);
      for (uint32_t i = 0; i < reader.record_count(); ++i) {
        const auto item = reader.ExtractItem(i);
        out.push_back(std::to_string(item->flow_id) + " " + item->ip_a + " " + std::to_string(item->az_bytes));
      }
    }
    sqlite3_close(db);
    return out;
  }
  std::string RunningSid(const std::string& guid) {
    return MiscUtils::File2String((tree.dbRoot + "/run/backend_states/0/0/" + guid.substr(1, guid.size() - 2) +
                                   "/running_sid").c_str());
  }
};

TEST_F(FlushdFlows, FlowsAreStoredAndTheirIdsContinueAcrossFlushesAndRestarts) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    FlowFlush(probe0, kGroup, 0, 3);
    FlowFlush(probe0, kGroup, 60, 2);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
    // Saved at each flow flush's end, not only when the daemon ends.
    ASSERT_TRUE(WaitFor([&] { return MiscUtils::ValidFile(tree.dbRoot + "/run/backend_states/0/0/" +
                                                           std::string(kGroup).substr(1, 36) + "/running_sid") &&
                                     RunningSid(kGroup) == "5"; },
                        20000))
        << tree.Log();
  }
  Stop();
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    FlowFlush(probe0, kGroup, 120, 1);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 3)) << tree.Log();
  }
  Stop();

  const std::string dir = LayerDir("s-", kGroup);
  EXPECT_EQ(StoredFlows(dir), (std::vector<std::string>{"1 0A.00.00.01 100", "2 C0.A8.01.07 101", "3 0A.00.00.01 102",
                                                         "4 0A.00.00.01 100", "5 C0.A8.01.07 101",
                                                         "6 0A.00.00.01 100"}));
  EXPECT_EQ(RunningSid(kGroup), "6");
  // Every engine flush wrote a block; the restart continued the numbering of blocks and index blocks.
  EXPECT_EQ(Sql(dir + "/0.flw", "SELECT BLK, ID_FROM, ID_TO FROM ZFLOWBLOCKS ORDER BY BLK"), "1|1|3\n2|4|5\n3|6|6\n");
  EXPECT_EQ(Sql(dir + "/0.flw", "SELECT BLK, FBLK_FROM, FBLK_TO FROM ZBUMPX_K1 ORDER BY BLK"), "1|1|2\n2|3|3\n");

  // Every field of a record as the flow carried it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/0.flw").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  dbz::bumpz::CFlowBlockZR reader;
  reader.Load(db, 1, dir);
  const auto item = reader.ExtractItem(1);
  sqlite3_close(db);
  EXPECT_EQ(item->protocol, "11");
  EXPECT_EQ(item->ip_z, "08.08.08.08");
  EXPECT_EQ(item->port_a, "p-D431");
  EXPECT_EQ(item->port_z, "p-0035");
  EXPECT_EQ(item->time_from_sec, static_cast<uint32_t>(t0 - 30));
  EXPECT_EQ(item->time_to_sec, static_cast<uint32_t>(t0 - 2));
  EXPECT_EQ(std::vector<uint64_t>({item->za_bytes, item->az_packets, item->za_packets, item->az_payload_bytes,
                                   item->za_payload_bytes, item->setup_rtt, item->retransmissions}),
            std::vector<uint64_t>({202u, 3u, 4u, 5u, 6u, 7u, 8u}));
  EXPECT_EQ(item->flow_flags, 0x12);
  EXPECT_EQ(item->time_from_usec, 111u);
  EXPECT_EQ(item->time_to_usec, 222u);
}

TEST_F(FlushdFlows, AFlowHoldsNothingOfTheFlowBeforeIt) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    BeginFlows(probe0, kGroup);
    Flow(probe0, kKeyB, 100, "[natport]80");
    Flow(probe0, kKeyA, 101);
    EndFlows(probe0);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 1)) << tree.Log();
  }
  Stop();
  const std::string dir = LayerDir("s-", kGroup);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/0.flw").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  dbz::bumpz::CFlowBlockZR reader;
  reader.Load(db, 1, dir);
  sqlite3_close(db);
  ASSERT_EQ(reader.record_count(), 2u);
  const auto first = reader.ExtractItem(0);
  const auto second = reader.ExtractItem(1);
  EXPECT_EQ(std::vector<std::string>({first->protocol, first->ip_z, first->port_a, first->tags}),
            std::vector<std::string>({"11", "08.08.08.08", "p-D431", "[natport]80"}));
  EXPECT_EQ(std::vector<std::string>({second->protocol, second->ip_z, second->port_a, second->tags}),
            std::vector<std::string>({"06", "0A.00.00.02", "p-9C40", ""}));
}

TEST_F(FlushdFlows, EachSessionGroupWritesItsOwnStoreAndCounter) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    BeginFlows(probe0, kGroup);
    Flow(probe0, kKeyA, 1);
    Flow(probe0, kKeyA, 2);
    EndFlows(probe0);
    // The first group's writer stays open while the second group flushes.
    BeginFlows(probe0, kOther);
    Flow(probe0, kKeyB, 3, "[natip]0A.01.01.01|[natport]p-0101");
    EndFlows(probe0);
    BeginFlows(probe0, kGroup);
    Flow(probe0, kKeyA, 4);
    EndFlows(probe0, FLUSHER::EndIPFlowFlush::FLUSH_AND_CLOSE);
    // Outside a flow flush a flow is dropped, not stored.
    Flow(probe0, kKeyA, 5);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  }
  Stop();
  EXPECT_EQ(StoredFlows(LayerDir("s-", kGroup)),
            (std::vector<std::string>{"1 0A.00.00.01 1", "2 0A.00.00.01 2", "3 0A.00.00.01 4"}));
  EXPECT_EQ(StoredFlows(LayerDir("s-", kOther)), (std::vector<std::string>{"1 C0.A8.01.07 3"}));
  EXPECT_EQ(RunningSid(kGroup), "3");
  EXPECT_EQ(RunningSid(kOther), "1");
  // The tags' parts are keys of their own index.
  EXPECT_EQ(Sql(LayerDir("s-", kOther) + "/0.flw", "SELECT COUNT(*) FROM ZBUMPX_AUX2"), "1\n");
}

TEST_F(FlushdFlows, TrackerRowsGoToTheTableOfTheirTracker) {
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    probe0.BeginEngineFlush(0, t0);
    BeginTracker(probe0, kGroup, 0x100000105);  // the low 32 bits name the tracker
    for (int rank : {2, 1}) {
      Message r;
      r.set_command(Message::IPF_TRACK_FLUSH);
      FLUSHER::IPFTrackFlush* t = r.mutable_ipf_track_flush();
      t->set_timestamp(t0);
      t->set_rank(rank);
      t->set_key(rank == 1 ? kKeyA : kKeyB);
      t->set_value(1000 / rank);
      t->set_start_time(t0 - 10);
      t->set_last_time(t0 - 1);
      t->set_flow_tag("tag" + std::to_string(rank));
      probe0.Send(r);
    }
    EndTracker(probe0, kGroup, 0x105);
    // A tracker row outside its flush is dropped.
    Message stray;
    stray.set_command(Message::IPF_TRACK_FLUSH);
    stray.mutable_ipf_track_flush()->set_key("stray");
    probe0.Send(stray);
    probe0.EndEngineFlush(0, t0);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  }
  Stop();
  const std::string file = LayerDir("s-", kGroup) + "/0.trki";
  EXPECT_EQ(Sql(file, "SELECT BucketTS - " + std::to_string(t0) +
                          ", Rank, SessionKey, StatVal, LastTS - StartTS, FlowTag FROM TRACKERS_105 ORDER BY Rank"),
            std::string("0|1|") + kKeyA + "|1000|9|tag1\n0|2|" + kKeyB + "|500|9|tag2\n");
}

TEST_F(FlushdFlows, EdgesMergeIntoTheHourlyStore) {
  constexpr const char* kSubject = "{31111111-2222-4333-8444-555555555555}";
  constexpr const char* kVertex = "{41111111-2222-4333-8444-555555555555}";
  Start();
  {
    FlusherSender probe0(tree.endpoint, "probe0");
    probe0.OpenEngine(0);
    for (int64_t offset : {0, 60}) {
      probe0.BeginEngineFlush(0, t0 + offset);
      Message b;
      b.set_command(Message::BEGIN_EDGE_FLUSH);
      b.mutable_begin_edge_flush()->set_subject_guid(kSubject);
      b.mutable_begin_edge_flush()->set_vertex_guid(kVertex);
      b.mutable_begin_edge_flush()->set_timestamp(t0 + offset);
      probe0.Send(b);
      auto edge = [&](const std::string& subject, const std::vector<std::string>& vertices) {
        Message m;
        m.set_command(Message::EDGE_FLUSH);
        m.mutable_edge_flush()->set_subject_key(subject);
        for (const std::string& v : vertices) m.mutable_edge_flush()->add_vertex_keys(v);
        probe0.Send(m);
      };
      edge("k1", offset == 0 ? std::vector<std::string>{"a", "b", "a"} : std::vector<std::string>{"c"});
      edge("k2", {});
      Message e;
      e.set_command(Message::END_EDGE_FLUSH);
      e.mutable_end_edge_flush()->set_subject_guid(kSubject);
      e.mutable_end_edge_flush()->set_owner_tag("owner");
      e.mutable_end_edge_flush()->set_timestamp(t0 + offset);
      probe0.Send(e);
      probe0.EndEngineFlush(0, t0 + offset);
    }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  }
  Stop();
  const std::string store = LayerDir("e-", "{00000000-0000-4000-0000-000006152010}") + "/e-10.ldb";
  WriteFile(tree.Path("edges.py"), R"PY(
import plyvel, sys
db = plyvel.DB(sys.argv[1])
for k, v in db:
    print(k.decode(), '|'.join(sorted(x for x in v.decode().split('\t') if x)), v.decode().endswith('\t') or v == b'0' or v.isdigit())
)PY");
  EXPECT_EQ(CommandOutput("/usr/bin/python3 " + tree.Path("edges.py") + " '" + store + "' 2>&1"),
            "fromts " + std::to_string(t0) + " True\ntots " + std::to_string(t0 + 60) + " True\n" +
                std::string(kSubject) + "/k1/" + kVertex + " a|b|c True\n");
}

TEST_F(FlushdFlows, AFlowGroupHoldsWhatItsFlowsNeedUntilItIsWritten) {
  // The sanitizer build's allocator keeps freed blocks (up to 256 MB) before reusing them: without that the
  // resident set shows what the daemon holds.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  Start();
  if (asan != nullptr)
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  FlusherSender probe0(tree.endpoint, "probe0");
  probe0.OpenEngine(0);
  FlowFlush(probe0, kGroup, 0, 1);  // the layer's thread and its buffers are there before the count
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH")) << tree.Log();
  const int64_t before = DaemonRssKb();
  // Groups of one flow each stay open in the layer until its slice slides: each once held a block buffer and
  // index arrays sized for 4096 flows, 7 MB a group.
  constexpr int kGroups = 100;
  auto guid = [](int g) {
    char text[40];
    snprintf(text, sizeof text, "{%08X-2222-4333-8444-555555555555}", 0x51000000 + g);
    return std::string(text);
  };
  probe0.BeginEngineFlush(0, t0 + 60);
  for (int g = 0; g < kGroups; ++g) {
    BeginFlows(probe0, guid(g));
    Flow(probe0, kKeyA, g);
    EndFlows(probe0);
  }
  probe0.EndEngineFlush(0, t0 + 60);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
  const int64_t grown = DaemonRssKb() - before;
  EXPECT_LT(grown, 64 * 1024) << "kB";
  Stop();
  for (int g : {0, kGroups - 1})
    EXPECT_EQ(StoredFlows(LayerDir("s-", guid(g))), (std::vector<std::string>{"1 0A.00.00.01 " + std::to_string(g)}));
}

TEST_F(FlushdFlows, PendingFlowsPastTheirBoundAreWrittenEarlyAndNoneIsLost) {
  tree.Set("StatsEngine/PendingFlowsMBytes", "1");
  Start();
  constexpr int kFlows = 2500;  // a block's records of one layer stay below the bound, those of two pass it
  auto GroupOf = [](const std::string& probe) { return probe == "probe0" ? kGroup : kOther; };
  {
    FlusherSender s(tree.endpoint, "probe0");  // one socket: the layers get their messages in this order
    s.OpenEngine(0);
    s.SetProbe("probe2");
    s.OpenEngine(0);
    // A group of each layer: the layers of an instance share its groups' flow id counters.
    for (const char* probe : {"probe0", "probe2"}) {
      s.SetProbe(probe);
      FlowFlush(s, GroupOf(probe), 0, 3);
    }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();
    // Both layers' flows stay unwritten until the End of their group, which comes once the bound has acted.
    for (const char* probe : {"probe0", "probe2"}) {
      s.SetProbe(probe);
      s.BeginEngineFlush(0, t0 + 60);
      BeginFlows(s, GroupOf(probe));
      for (int i = 0; i < kFlows; ++i) Flow(s, i % 2 ? kKeyB : kKeyA, 100 + i);
    }
    ASSERT_TRUE(tree.WaitForLog("flow stores written early")) << tree.Log();
    for (const char* probe : {"probe0", "probe2"}) {
      s.SetProbe(probe);
      EndFlows(s);
      s.EndEngineFlush(0, t0 + 60);
    }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 4)) << tree.Log();
    // The daemon goes on: the next flush is stored as it came.
    for (const char* probe : {"probe0", "probe2"}) {
      s.SetProbe(probe);
      FlowFlush(s, GroupOf(probe), 120, 2);
    }
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 6)) << tree.Log();
  }
  Stop();
  EXPECT_EQ(tree.Log().find("IP_FLOW_FLUSH refused"), std::string::npos);
  const std::string layer0 = LayerDir("s-", kGroup);
  const std::string layer2 = LayerDir("s-", kOther).substr(0, layer0.size() - 1) + "2";
  const std::vector<std::string> expected = Joined(Joined(Expected(1, 3), Expected(4, kFlows)), Expected(4 + kFlows, 2));
  EXPECT_EQ(StoredFlows(layer0), expected);
  EXPECT_EQ(StoredFlows(layer2), expected);
  // Three blocks per layer without the bound; the layer that reached it wrote its records of the flush in two.
  const int blocks = std::stoi(Sql(layer0 + "/0.flw", "SELECT COUNT(*) FROM ZFLOWBLOCKS")) +
                     std::stoi(Sql(layer2 + "/0.flw", "SELECT COUNT(*) FROM ZFLOWBLOCKS"));
  EXPECT_GT(blocks, 6);
}

// The index block of a store's 500th block cannot be saved (a trigger stands in for a full disk) while a
// flush fills that block: the flushes after the save works again are stored and indexed with the others.
TEST_F(FlushdFlows, AFailedIndexSaveAtTheFiveHundredthBlockLosesNoLaterFlush) {
  Start();
  {
    FlusherSender s(tree.endpoint, "probe0");
    s.OpenEngine(0);
    for (int i = 0; i < 499; ++i) FlowFlush(s, kGroup, i, 1);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 499, 120000)) << tree.Log();
    ASSERT_EQ(Sql(LayerDir("s-", kGroup) + "/0.flw",
                  "CREATE TRIGGER nospace BEFORE INSERT ON ZBUMPX_K1 BEGIN "
                  "SELECT RAISE(ABORT, 'database or disk is full'); END;"),
              "");
    FlowFlush(s, kGroup, 500, 4096 + 2);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 500)) << tree.Log();
    EXPECT_TRUE(tree.WaitForLog("disk is full", 1, 3000));
    ASSERT_EQ(Sql(LayerDir("s-", kGroup) + "/0.flw", "DROP TRIGGER nospace;"), "");
    FlowFlush(s, kGroup, 501, 3);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 501)) << tree.Log();
  }
  Stop();
  const std::string dir = LayerDir("s-", kGroup);
  EXPECT_TRUE(tree.WaitForLog("IP_FLOW_FLUSH dropping interval. Error in Add e=")) << tree.Log();
  EXPECT_FALSE(tree.WaitForLog("already saved", 1, 0)) << tree.Log();
  // The flows of the flush after the save works again are stored, and every block is covered by an index
  // block again.
  const std::vector<std::string> flows = StoredFlows(dir);
  ASSERT_GE(flows.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(flows.end() - 3, flows.end()),
            (std::vector<std::string>{"4597 0A.00.00.01 100", "4598 C0.A8.01.07 101", "4599 0A.00.00.01 102"}));
  EXPECT_EQ(Sql(dir + "/0.flw", "SELECT COUNT(*) FROM ZFLOWBLOCKS WHERE NOT EXISTS (SELECT 1 FROM ZBUMPX_K1 WHERE "
                                "ZFLOWBLOCKS.BLK BETWEEN FBLK_FROM AND FBLK_TO)"),
            "0\n");
}

TEST_F(FlushdFlows, AFlushUnderAnEngineIdTheConnectionMayNotWriteIsRefused) {
  tree.flushers.push_back({1, {{tree.Ipc("flusher1"), ""}}});
  Start();
  FlusherSender zero(tree.endpoint, "probe0"), one(tree.Ipc("flusher1"), "probe0");
  zero.OpenEngine(0);
  FlowFlush(zero, kGroup, 0, 3);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 1)) << tree.Log();
  one.OpenEngine(1);
  FlowFlush(one, kGroup, 0, 2, 1);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", 2)) << tree.Log();

  // Instance 0's id on instance 1's connection, and ids no instance has, each after an OPEN_ENGINE of its own.
  const std::vector<int64_t> foreign = {0, -1, int64_t{1} << 40, std::numeric_limits<int64_t>::max(), 99};
  int ends = 2;
  for (const int64_t engine : foreign) {
    one.OpenEngine(engine);
    FlowFlush(one, kGroup, 30, 4, engine);
    ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", ++ends)) << tree.Log();
    EXPECT_TRUE(tree.WaitForLog("[LAYERF][I.1-L.0:probe0]  BEGIN_ENGINE_FLUSH refused: engine id " +
                                std::to_string(engine) + " is not instance 1"))
        << tree.Log();
  }
  // The instance's own engine goes on where it was.
  FlowFlush(one, kGroup, 60, 1, 1);
  ASSERT_TRUE(tree.WaitForLog("END-ENGINE-FLUSH", ++ends)) << tree.Log();
  Stop();

  EXPECT_EQ(CommandOutput("ls " + tree.trafficRoot + "/oper"), "0\n1\n");
  EXPECT_EQ(tree.Catalog("SELECT OPERINSTANCE, COUNT(*) FROM SLICES GROUP BY OPERINSTANCE"), "0|1\n1|1\n");
  EXPECT_EQ(StoredFlows(LayerDir("s-", kGroup, 0, 0)), Expected(1, 3));
  EXPECT_EQ(StoredFlows(LayerDir("s-", kGroup, 1, 1)), Joined(Expected(1, 2), Expected(3, 1))) << tree.Log();
}

}  // namespace
}  // namespace veltor::test
