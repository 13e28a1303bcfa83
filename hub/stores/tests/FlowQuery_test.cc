// The flow query side of the store on real store files: the block scan's tests, the collection's merge, the
// plans each template field builds, the two-pass engine (bitmap-covered and later blocks, its boundaries and
// failures) and the aggregator's counting.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "hub/stores/FlowAggregator.h"
#include "hub/stores/FlowBlockZR.h"
#include "hub/stores/FlowStreamerDB.h"
#include "hub/stores/FlowStreamerQ.h"
#include "hub/stores/QueryPlan.h"
#include "hub/stores/SellColl.h"
#include "hub/stores/tests/support/FlowStoreFixture.h"

namespace veltor::test {
namespace {

using dbz::bumpz::CFlowBlockZR;
using dbz::bumpz::CYSessItem;

CYSessItem Flow(uint64_t id, const char* ipA, const char* portA, const char* ipZ, const char* portZ,
                const char* proto = "06", const char* tags = "") {
  CYSessItem f;
  f.flow_id = id;
  f.ip_a = ipA;
  f.port_a = portA;
  f.ip_z = ipZ;
  f.port_z = portZ;
  f.protocol = proto;
  f.tags = tags;
  f.time_from_sec = 1700000000 + static_cast<uint32_t>(id);
  f.time_to_sec = f.time_from_sec + 10;
  f.az_bytes = 100 * id;
  f.za_bytes = 10 * id;
  f.nf_routerid = "0A.09.09.09";
  f.nf_ifindex_in = id % 2 ? "3" : "4";
  f.nf_ifindex_out = id % 2 ? "7" : "3";
  return f;
}

std::vector<CYSessItem> ScanRecords() {
  return {Flow(1, "C0.A8.01.01", "p-0050", "0A.00.00.01", "p-1000", "06", "[natip]1.2.3.4|[natport]80"),
          Flow(2, "C0.A8.01.02", "p-0016", "0A.00.00.02", "p-0035", "11", "[natport]8080"),
          Flow(3, "0A.00.00.02", "p-0035", "0A.00.00.01", "p-2000", "11", "[a]1x|[a]1"),
          Flow(4, "0A.00.00.01", "p-0400", "0A.00.00.02", "p-0050", "06", "[natip]10.9.9.9"),
          Flow(5, "AC.10.05.05", "p-0400", "C0.A8.02.09", "p-0050", "06")};
}

std::vector<uint64_t> Ids(const YSellColl& c) {
  std::vector<uint64_t> ids;
  for (const auto& i : c) ids.push_back(i->flow_id);
  return ids;
}

TEST(FlowBlockScan, EachTemplateFieldKeepsTheRecordsItsTestAdmits) {
  FlowStoreDir store;
  WriteBlock(store.db(), store.dir(), 1, ScanRecords());
  CFlowBlockZR reader;
  reader.Load(store.db(), 1, store.dir());
  struct Case {
    const char* name;
    std::function<void(CYSessItem&)> set;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](CYSessItem&) {}, {1, 2, 3, 4, 5}},
      {"ip_a prefix", [](CYSessItem& t) { t.ip_a = "C0.A8"; }, {1, 2}},
      {"ip_a of 33 characters", [](CYSessItem& t) { t.ip_a = std::string(33, 'C'); }, {}},
      {"ip_z exact", [](CYSessItem& t) { t.ip_z = "0A.00.00.01"; }, {1, 3}},
      {"any_host", [](CYSessItem& t) { t.any_host = "0A.00.00.01"; }, {1, 3, 4}},
      {"port_a prefix p-00", [](CYSessItem& t) { t.port_a = "p-00"; }, {1, 2, 3}},
      {"any_app with ip_a", [](CYSessItem& t) { t.ip_a = "C0.A8"; t.any_app = "p-0035"; }, {2}},
      {"port_z", [](CYSessItem& t) { t.port_z = "p-0050"; }, {4, 5}},
      {"protocol", [](CYSessItem& t) { t.protocol = "11"; }, {2, 3}},
      {"router", [](CYSessItem& t) { t.nf_routerid = "0A.09.09.09"; }, {1, 2, 3, 4, 5}},
      {"interface in", [](CYSessItem& t) { t.nf_ifindex_in = "3"; }, {1, 3, 5}},
      {"interface out", [](CYSessItem& t) { t.nf_ifindex_out = "3"; }, {2, 4}},
      {"either interface", [](CYSessItem& t) { t.any_intf = "3"; }, {1, 2, 3, 4, 5}},
      {"either interface 7", [](CYSessItem& t) { t.any_intf = "7"; }, {1, 3, 5}},
      {"tag [natport]80", [](CYSessItem& t) { t.tags = "[natport]80"; t.SplitTags(); }, {1}},
      {"tag tail natport]80", [](CYSessItem& t) { t.tags = "natport]80"; t.SplitTags(); }, {1}},
      {"first occurrence only", [](CYSessItem& t) { t.tags = "[a]1"; t.SplitTags(); }, {}},
      {"two tags", [](CYSessItem& t) { t.tags = "[natip]1.2.3.4|[natport]80"; t.SplitTags(); }, {1}},
      {"tokenizer without tokens",
       [](CYSessItem& t) { t.tag_tokens = std::make_shared<StrTokenizer>("", "|"); }, {1, 2, 3, 4}},
      {"/24", [](CYSessItem& t) { t.host_prefix24 = "C0.A8.02."; }, {5}},
      {"/16", [](CYSessItem& t) { t.host_prefix16 = "C0.A8"; }, {1, 2, 5}},
      {"host pair both ways", [](CYSessItem& t) { t.host_pair = "0A.00.00.01,0A.00.00.02"; }, {3, 4}},
      {"key ranges or [natip]", [](CYSessItem& t) { t.key_ranges.AddSubnet("10.0.0.0/8"); }, {1, 2, 3, 4}},
      {"key ranges by [natip] alone", [](CYSessItem& t) { t.key_ranges.AddSubnet("1.2.3.0/24"); }, {1}},
      {"host list", [](CYSessItem& t) { t.host_list = {"AC.10.05.05", "C0.A8.01.02"}; }, {2, 5}},
  };
  for (const Case& c : cases) {
    CYSessItem t;
    c.set(t);
    EXPECT_EQ(Ids(reader.filter(t)), c.ids) << c.name;
  }
  // The callback gets whole items with their hash.
  CYSessItem t;
  t.ip_a = "AC.10.05.05";
  reader.ForEachItem(t, [](std::unique_ptr<CYSessItem> item) {
    EXPECT_EQ(item->port_z, "p-0050");
    EXPECT_NE(item->flow_hash, 0u);
  });
  EXPECT_THROW(reader.ForEachItem(t, CFlowBlockZR::ItemSink()), std::invalid_argument);
}

// The writer fills slots from the first on: an empty slot ends the block, and a flow at second 0 (where an
// import dates a packet without a time of its own) is a record like any other, the block's first included. Of
// a blob that does not decode whole, the records end at the first slot without both times: the data may.
TEST(FlowBlockScan, AnEmptySlotEndsTheBlockAndAnUnknownLayoutYieldsNothing) {
  const struct {
    const char* name;
    size_t slot;
    std::function<void(CYSessItem&)> set;
    bool cut;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"an empty slot", 2, [](CYSessItem& f) { f = CYSessItem(); }, false, {1, 2}},
      {"a flow of second 0", 2, [](CYSessItem& f) { f.time_from_sec = f.time_to_sec = 0; }, false, {1, 2, 3, 4, 5}},
      {"the first flow at second 0", 0, [](CYSessItem& f) { f.time_from_sec = f.time_to_sec = 0; }, false,
       {1, 2, 3, 4, 5}},
      {"a flow from second 0", 2, [](CYSessItem& f) { f.time_from_sec = 0; }, false, {1, 2, 3, 4, 5}},
      {"a cut blob", 2, [](CYSessItem& f) { f.time_from_sec = f.time_to_sec = 0; }, true, {1, 2}},
  };
  for (const auto& c : cases) {
    FlowStoreDir store;
    std::vector<CYSessItem> records = ScanRecords();
    c.set(records[c.slot]);
    WriteBlock(store.db(), store.dir(), 1, records);
    if (c.cut) store.Exec("UPDATE ZFLOWBLOCKS SET ZBLK_SZ = ZBLK_SZ - 5");
    CFlowBlockZR reader;
    reader.Load(store.db(), 1, store.dir());
    EXPECT_EQ(Ids(reader.filter(CYSessItem())), c.ids) << c.name;
    if (!c.cut) {
      EXPECT_EQ(reader.FindItem(5) != nullptr, c.ids.size() == 5) << c.name;
    }
    // The same size with another version byte in the header.
    const_cast<FlowBlockBuffer&>(reader.buffer()).data()[5] = 5;
    EXPECT_TRUE(reader.filter(CYSessItem()).empty()) << c.name;
  }
}

// Two pieces of one flow (the same hash) for the merge tests.
std::unique_ptr<CYSessItem> Piece(uint32_t from, uint32_t to, uint16_t flags, uint64_t bytes, uint64_t hash = 7) {
  auto p = std::make_unique<CYSessItem>();
  p->time_from_sec = from;
  p->time_to_sec = to;
  p->flow_flags = flags;
  p->az_bytes = bytes;
  p->za_bytes = 2 * bytes;
  p->az_packets = 1;
  p->flow_hash = hash;
  return p;
}

TEST(SellColl, TheMergeDropsOutOfWindowItemsAndJoinsCloseFlaggedPieces) {
  struct Case {
    const char* name;
    uint32_t olderEnd, newerStart;
    uint16_t flags;
    bool merge;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"gap 60, flagged 0x800", 1060, 1120, 0x800, true, 1},
      {"gap 119, flagged 0x100", 1060, 1179, 0x100, true, 1},
      {"gap 120", 1060, 1180, 0x800, true, 2},
      {"gap 300", 1060, 1360, 0x800, true, 2},
      {"merge off", 1060, 1120, 0x800, false, 2},
  };
  for (const Case& c : cases) {
    YSellColl in;
    in.Add(Piece(1000, c.olderEnd, c.flags, 10));             // older
    in.Add(Piece(c.newerStart, c.newerStart + 50, c.flags, 5));  // newer: visited first
    YSellColl out;
    out.SetMergeMode(c.merge);
    out << in;
    ASSERT_EQ(out.size(), c.kept) << c.name;
    if (c.kept == 1) {
      EXPECT_EQ(out.at(0)->az_bytes, 15u) << c.name;
      EXPECT_EQ(out.at(0)->za_bytes, 30u) << c.name;
      EXPECT_EQ(out.at(0)->az_packets, 2u) << c.name;
      EXPECT_EQ(out.at(0)->time_from_sec, 1000u) << c.name;
      EXPECT_EQ(out.at(0)->time_to_sec, c.newerStart + 50) << c.name;
    }
  }
  // An unflagged piece inside the kept one's seconds is dropped; one reaching past it stays.
  YSellColl in;
  in.Add(Piece(1010, 1020, 0, 1));
  in.Add(Piece(1030, 1040, 0, 1));
  in.Add(Piece(1000, 1050, 0, 1));
  YSellColl out;
  out.SetMergeMode(true);
  out << in;
  EXPECT_EQ(out.size(), 1u);
  // A second merge does not join with what the first kept.
  out << in;
  EXPECT_EQ(out.size(), 2u);
  // The window of whole seconds holds the flows that share a second with it: one that ends on its first
  // second or starts on its last is in it, one that ends the second before or starts the second after is not.
  YSellColl windowed;
  windowed.SetTimeWindow(CVeltTimeWindow(1050, 2000));
  YSellColl one;
  one.Add(Piece(1000, 1049, 0, 1, 1));
  one.Add(Piece(1000, 1050, 0, 1, 2));
  one.Add(Piece(2000, 2000, 0, 1, 3));
  one.Add(Piece(2001, 2100, 0, 1, 4));
  windowed << one;
  ASSERT_EQ(windowed.size(), 2u);
  EXPECT_EQ(windowed.at(0)->flow_hash, 3u);  // visited from the last
  EXPECT_EQ(windowed.at(1)->flow_hash, 2u);
  EXPECT_EQ(windowed.at(2), nullptr);
  // 1970's first second alone is a window like any other, not an absent one.
  YSellColl first;
  first.SetTimeWindow(CVeltTimeWindow(0, 0));
  YSellColl zero;
  zero.Add(Piece(0, 0, 0, 1, 5));
  zero.Add(Piece(30, 30, 0, 1, 6));
  first << zero;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at(0)->flow_hash, 5u);
}

TEST(SellColl, StampingSortingAndKeepingKeysInOrder) {
  YSellColl layer(5, 1);
  for (uint64_t id : {9, 7, 8}) {
    auto p = std::make_unique<CYSessItem>();
    p->flow_id = id;
    layer.Add(std::move(p));
  }
  EXPECT_EQ(layer.at(0)->slice_id, 5u);
  EXPECT_EQ(layer.at(0)->layer, 1u);
  YSellColl stamped(6, 0);
  stamped.AppendCopies(layer);
  EXPECT_EQ(stamped.at(0)->slice_id, 6u);
  EXPECT_EQ(stamped.at(0)->layer, 1u);  // a zero layer leaves the copy's
  layer.SortByFlowID();
  EXPECT_EQ(Ids(layer), (std::vector<uint64_t>{7, 8, 9}));
  layer.KeepKeysInOrder({"5.1.9", "5.1.7", "5.1.9", "4.1.8"});
  EXPECT_EQ(Ids(layer), (std::vector<uint64_t>{9, 7}));
}

std::vector<std::string> PlanNames(const CYSessItem& t, QueryPlan::Options o = {}) {
  std::vector<std::string> names;
  for (const auto& p : QueryPlan::BuildPlans(t, o)) names.push_back(p->Describe());
  return names;
}

TEST(QueryPlan, EachTemplateFieldBuildsItsPlanInFieldOrder) {
  CYSessItem t;
  t.protocol = "06";
  EXPECT_TRUE(PlanNames(t).empty());
  t.any_host = "0A.00.00.09";
  t.ip_a = "0A.00.00.01";
  t.ip_z = "0A.00.00.02";
  t.port_a = "p-0050";
  t.port_z = "p-0035";
  t.any_app = "p-0016";
  t.nf_routerid = "R";
  t.nf_ifindex_in = "I";
  t.nf_ifindex_out = "O";
  t.any_intf = "X";
  t.tags = "[a]1|[b]2";
  t.SplitTags();
  t.host_prefix24 = "0A.00.00";
  t.host_prefix16 = "0A.00";
  t.host_pair = "0A.00.00.01,0A.00.00.02";
  t.host_list = {"0A.00.00.05", "0A.00.00.04"};
  EXPECT_EQ(PlanNames(t), (std::vector<std::string>{
                              "QueryPlanHost 0A.00.00.01", "QueryPlanHost 0A.00.00.02", "QueryPlanApp p-0050",
                              "QueryPlanApp p-0035", "QueryPlanHost 0A.00.00.09", "QueryPlanApp p-0016",
                              "QueryPlanGen1 R", "QueryPlanGen2 I", "QueryPlanGen3 O", "QueryPlanIntf X",
                              "QueryPlanAux2 [a]1", "QueryPlanAux2 [b]2", "QueryPlanIP4_24 0A.00.00",
                              "QueryPlanIP4_16 0A.00", "QueryPlanHostPair 0A.00.00.01,0A.00.00.02",
                              "QueryPlanHostList 0A.00.00.04 0A.00.00.05"}));
  // A store without the either-interface index, and a host list that is not to use the index.
  CYSessItem u;
  u.any_intf = "X";
  u.host_list = {"0A.00.00.05"};
  u.host_list_no_index = true;
  EXPECT_EQ(PlanNames(u, QueryPlan::Options{false}), (std::vector<std::string>{"QueryPlanNull ", "QueryPlanNull "}));
  for (const char* pair : {"0A.00.00.01", "0A.00.00.01,", ",0A.00.00.01"}) {
    CYSessItem p;
    p.host_pair = pair;
    EXPECT_THROW(QueryPlan::BuildPlans(p), std::invalid_argument) << pair;
  }
  EXPECT_EQ(QueryPlan::IntersectSorted({1, 3, 5}, {3, 4, 5}), (BlockList{3, 5}));
  EXPECT_EQ(QueryPlan::UnionSorted({1, 3}, {2, 3}), (BlockList{1, 2, 3}));
}

// A store of `blocks` blocks of `perBlock` flows each, the first `indexed` of them covered by the bitmap
// index (the index rows of the later ones removed), and the flows written.
struct Store {
  TempDir dir;
  std::string layer;
  std::vector<CYSessItem> flows;
  Store(int blocks, int perBlock, int indexed) : layer(dir / "layer.0") {
    {
      FlowStreamerDB db(layer);
      uint64_t id = 1;
      for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < perBlock; ++i, ++id) {
          char a[16], z[16];
          snprintf(a, sizeof a, "0A.00.%02X.%02X", b, i % 50);
          snprintf(z, sizeof z, "C0.A8.00.%02X", i % 7);
          CYSessItem f = Flow(id, a, i % 2 ? "p-0050" : "p-01BB", z, "p-D000", i % 3 ? "06" : "11");
          f.time_from_sec = 1700000000 + static_cast<uint32_t>(b) * 3600 + static_cast<uint32_t>(i);
          f.time_to_sec = f.time_from_sec + 30;
          flows.push_back(f);
          db.Add(f);
        }
        db.force_flush();
        if (b + 1 == indexed) db.force_flush_bumpx();
      }
    }
    if (indexed < blocks) {
      for (const char* t : {"ZBUMPX_K1", "ZBUMPX_SHADOW0_K1", "ZBUMPX_K1_A", "ZBUMPX_K1_Z", "ZBUMPX_K2", "ZBUMPX_K2_A",
                            "ZBUMPX_K2_Z", "ZBUMPX_PROT", "ZBUMPX_GEN1", "ZBUMPX_GEN2", "ZBUMPX_GEN3", "ZBUMPX_INTF",
                            "ZBUMPX_AUX2", "ZBUMPX_IP4_24", "ZBUMPX_IP4_16"})
        CommandOutput("sqlite3 '" + layer + "/0.flw' \"DELETE FROM " + t + " WHERE FBLK_FROM > " +
                      std::to_string(indexed) + "\"");
    }
  }
  std::set<uint64_t> Expected(const std::function<bool(const CYSessItem&)>& match, const CVeltTimeWindow& w) const {
    std::set<uint64_t> ids;
    for (const CYSessItem& f : flows)
      if (match(f) && f.TimeWindow().SharesSecond(w)) ids.insert(f.flow_id);
    return ids;
  }
};

std::set<uint64_t> IdSet(const YSellColl& c) {
  std::set<uint64_t> ids;
  for (const auto& i : c) ids.insert(i->flow_id);
  return ids;
}

TEST(FlowStreamerQ, BothPassesFindExactlyTheMatchingFlowsOfTheWindow) {
  Store s(4, 300, 2);  // blocks 1 and 2 bitmap-covered, 3 and 4 by bloom filters
  const CVeltTimeWindow day(1700000000, 1700000000 + 86400);
  const CVeltTimeWindow third(1700000000 + 2 * 3600, 1700000000 + 3 * 3600 - 1);
  struct Case {
    const char* name;
    std::function<void(CYSessItem&)> set;
    std::function<bool(const CYSessItem&)> match;
  };
  const std::vector<Case> cases = {
      {"no criteria", [](CYSessItem&) {}, [](const CYSessItem&) { return true; }},
      {"host", [](CYSessItem& t) { t.any_host = "0A.00.03.05"; }, [](const CYSessItem& f) { return f.ip_a == "0A.00.03.05"; }},
      {"host and port", [](CYSessItem& t) { t.any_host = "C0.A8.00.03"; t.any_app = "p-0050"; },
       [](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03" && f.port_a == "p-0050"; }},
      {"protocol", [](CYSessItem& t) { t.protocol = "11"; }, [](const CYSessItem& f) { return f.protocol == "11"; }},
      {"pair", [](CYSessItem& t) { t.host_pair = "0A.00.01.07,C0.A8.00.00"; },
       [](const CYSessItem& f) { return f.ip_a == "0A.00.01.07" && f.ip_z == "C0.A8.00.00"; }},
      {"/24", [](CYSessItem& t) { t.host_prefix24 = "0A.00.02"; }, [](const CYSessItem& f) { return f.ip_a.rfind("0A.00.02", 0) == 0; }},
      {"interface", [](CYSessItem& t) { t.any_intf = "7"; }, [](const CYSessItem& f) { return f.nf_ifindex_out == "7"; }},
      {"absent host", [](CYSessItem& t) { t.any_host = "0B.00.00.01"; }, [](const CYSessItem&) { return false; }},
  };
  for (const CVeltTimeWindow& w : {day, third}) {
    for (const Case& c : cases) {
      CYSessItem t;
      c.set(t);
      CFlowStreamerQ q(s.layer);
      EXPECT_EQ(IdSet(q.QueryFlowDB(t, w, 1000000)), s.Expected(c.match, w)) << c.name;
    }
  }
  // Memory copy: the same answer.
  CYSessItem t;
  t.any_host = "0A.00.03.05";
  CFlowStreamerQ q(s.layer, CFlowStreamerQ::Options{true, false});
  EXPECT_EQ(IdSet(q.QueryFlowDB(t, day, 1000000)).size(), 6u);
}

TEST(FlowStreamerQ, BoundariesOfTheTwoPasses) {
  const CVeltTimeWindow day(1700000000, 1700000000 + 86400);
  CYSessItem host;
  host.any_host = "C0.A8.00.03";
  {
    // A window before every block finds nothing in either pass.
    Store s(3, 100, 2);
    CFlowStreamerQ q(s.layer);
    EXPECT_TRUE(q.QueryFlowDB(host, CVeltTimeWindow(1600000000, 1600003600), 1000).empty());
    // A maximum count of 0 stops after the first block that yields.
    EXPECT_EQ(IdSet(q.QueryFlowDB(host, day, 0)),
              s.Expected([](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03" && f.flow_id <= 100; }, day));
  }
  {
    // A store without bumpx rows: Part-2 reads everything.
    Store s(2, 100, 0);
    CommandOutput("sqlite3 '" + s.layer + "/0.flw' 'DELETE FROM ZBUMPX_K1'");
    CFlowStreamerQ q(s.layer);
    EXPECT_EQ(IdSet(q.QueryFlowDB(host, day, 1000)),
              s.Expected([](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03"; }, day));
  }
  {
    // A store written before the either-interface index: no index for it, the scan still tests both slots.
    Store s(2, 100, 2);
    CommandOutput("sqlite3 '" + s.layer + "/0.flw' 'DROP TABLE ZBUMPX_INTF; DROP TABLE ZFLOWBLOOM_INTF'");
    CFlowStreamerQ q(s.layer);
    EXPECT_FALSE(q.has_intf_index());
    CYSessItem intf;
    intf.any_intf = "3";
    EXPECT_EQ(IdSet(q.QueryFlowDB(intf, day, 1000)),
              s.Expected([](const CYSessItem& f) { return f.nf_ifindex_in == "3" || f.nf_ifindex_out == "3"; }, day));
  }
  {
    // A store without any bitmap table fails the query; a missing file fails the open, and the memory copy
    // creates nothing.
    Store s(1, 10, 1);
    CommandOutput("sqlite3 '" + s.layer + "/0.flw' 'DROP TABLE ZBUMPX_K1'");
    CFlowStreamerQ q(s.layer);
    EXPECT_THROW(q.QueryFlowDB(host, day, 1000), std::domain_error);
    TempDir empty;
    EXPECT_THROW(CFlowStreamerQ(empty.path()), std::domain_error);
    EXPECT_THROW(CFlowStreamerQ(empty.path(), CFlowStreamerQ::Options{true, true}), std::domain_error);
    EXPECT_FALSE(MiscUtils::ValidFile(empty / "0.flw"));
  }
}

// The streaming query hands over what the collecting one finds, each record once, with growing percents.
TEST(FlowStreamerQ, TheStreamingQueryYieldsWhatTheCollectingOneFinds) {
  Store s(4, 300, 2);
  const CVeltTimeWindow day(1700000000, 1700000000 + 86400);
  const CVeltTimeWindow third(1700000000 + 2 * 3600, 1700000000 + 3 * 3600 - 1);
  std::vector<std::function<void(CYSessItem&)>> templates = {
      [](CYSessItem&) {},
      [](CYSessItem& t) { t.any_host = "C0.A8.00.03"; },
      [](CYSessItem& t) { t.any_host = "0A.00.03.05"; t.protocol = "06"; },
      [](CYSessItem& t) { t.any_host = "0B.00.00.01"; },
  };
  for (const CVeltTimeWindow& w : {day, third})
    for (size_t k = 0; k < templates.size(); ++k) {
      CYSessItem t;
      templates[k](t);
      CFlowStreamerQ collecting(s.layer);
      const YSellColl expected = collecting.QueryFlowDB(t, w, 1000000);
      std::multiset<uint64_t> streamed;
      std::vector<int> percents;
      CFlowStreamerQ q(s.layer, CFlowStreamerQ::Options{k == 2, false});
      q.VavezodFlowDB(
          t, w, [&](std::unique_ptr<CYSessItem> item) { streamed.insert(item->flow_id); },
          [&](int p) { percents.push_back(p); });
      EXPECT_EQ(std::set<uint64_t>(streamed.begin(), streamed.end()), IdSet(expected)) << k;
      EXPECT_EQ(streamed.size(), IdSet(expected).size()) << k;  // no record twice
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()) &&
                  std::adjacent_find(percents.begin(), percents.end()) == percents.end())
          << k;
      if (k != 0) {
        ASSERT_FALSE(percents.empty()) << k;
        EXPECT_EQ(percents.back(), 100) << k;
      } else {
        EXPECT_TRUE(percents.empty());  // no plan: no bitmap pass
      }
    }
}

// A block's window holds its flows' ends in whole seconds: a block of one-packet flows of the window's
// first second, or of its last, holds flows of the window, and both passes read it, as a quiet link's hour
// that starts with a few flows gives them; the collection keeps them all, whatever their microseconds.
TEST(FlowStreamerQ, BlocksOfTheWindowsFirstAndLastSecondAreRead) {
  const uint32_t hour = 1798812000;
  const CVeltTimeWindow window(hour, hour + 3599);
  // One block per second, in flow id order: an hour before, the first second, the middle, the last second
  // and an hour after.
  const std::vector<uint32_t> seconds = {hour - 3600, hour, hour + 1800, hour + 3599, hour + 7200};
  struct Case {
    const char* name;
    std::function<void(CYSessItem&)> set;
  };
  const std::vector<Case> cases = {
      {"no criteria", [](CYSessItem&) {}},
      {"host", [](CYSessItem& t) { t.any_host = "0A.4D.00.01"; }},
      {"port", [](CYSessItem& t) { t.any_app = "p-1F90"; }},
      {"/24", [](CYSessItem& t) { t.host_prefix24 = "0A.4D.00"; }},
  };
  for (const bool indexed : {true, false}) {
    TempDir dir;
    const std::string layer = dir / "layer.0";
    std::vector<CYSessItem> flows;
    {
      FlowStreamerDB db(layer);
      uint64_t id = 1;
      for (uint32_t second : seconds) {
        for (int i = 0; i < 6; ++i, ++id) {
          CYSessItem f = Flow(id, "0A.4D.00.01", i % 2 ? "p-8318" : "p-91D9", "0A.4D.00.02", "p-1F90");
          f.time_from_sec = f.time_to_sec = second;
          f.time_from_usec = f.time_to_usec = i < 3 ? 0 : 500000;
          flows.push_back(f);
          db.Add(f);
        }
        db.force_flush();
      }
    }  // the writer's close writes the index block of all five
    if (!indexed) CommandOutput("sqlite3 '" + layer + "/0.flw' 'DELETE FROM ZBUMPX_K1'");
    // The stream hands over every record of the blocks it reads; the collection keeps the records that share
    // a second with the query's window: those of its first second, its middle and its last second.
    std::set<uint64_t> streamedWant, collectedWant;
    for (const CYSessItem& f : flows) {
      if (window.from.tv_sec <= f.time_to_sec && f.time_to_sec <= window.to.tv_sec) streamedWant.insert(f.flow_id);
      if (window.from.tv_sec <= f.time_from_sec && f.time_to_sec <= window.to.tv_sec) collectedWant.insert(f.flow_id);
    }
    ASSERT_EQ(streamedWant.size(), 18u);
    ASSERT_EQ(collectedWant, streamedWant);
    for (const Case& c : cases) {
      CYSessItem t;
      c.set(t);
      std::set<uint64_t> streamed;
      CFlowStreamerQ q(layer);
      q.VavezodFlowDB(t, window, [&](std::unique_ptr<CYSessItem> item) { streamed.insert(item->flow_id); },
                      [](int) {});
      EXPECT_EQ(streamed, streamedWant) << c.name << (indexed ? " indexed" : " bloom");
      EXPECT_EQ(IdSet(CFlowStreamerQ(layer).QueryFlowDB(t, window, 1000)), collectedWant)
          << c.name << (indexed ? " indexed" : " bloom");
    }
  }
}

TEST(FlowStreamerQ, ACancelFromTheRecordCallbackEndsBothPassesAfterTheBlock) {
  CYSessItem host;
  host.any_host = "C0.A8.00.03";
  const CVeltTimeWindow day(1700000000, 1700000000 + 86400);
  {
    Store s(4, 300, 2);
    CFlowStreamerQ q(s.layer);
    size_t count = 0;
    q.VavezodFlowDB(
        host, day,
        [&](std::unique_ptr<CYSessItem>) {
          ++count;
          q.Cancel();
        },
        [](int) {});
    // The first block that yields is streamed whole, nothing after it.
    const auto firstBlock =
        s.Expected([](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03" && f.flow_id <= 300; }, day);
    EXPECT_EQ(count, firstBlock.size());
    // The next query starts with the flag clear.
    std::set<uint64_t> all;
    q.VavezodFlowDB(host, day, [&](std::unique_ptr<CYSessItem> i) { all.insert(i->flow_id); }, [](int) {});
    EXPECT_EQ(all, s.Expected([](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03"; }, day));
  }
  {
    // Cancelled in the bitmap pass, with a second pass of a single block: that pass stops at once, and the
    // percent of its message divides by nothing.
    Store s(2, 100, 1);
    CFlowStreamerQ q(s.layer);
    size_t count = 0;
    q.VavezodFlowDB(
        host, day,
        [&](std::unique_ptr<CYSessItem>) {
          ++count;
          q.Cancel();
        },
        [](int) {});
    EXPECT_EQ(count, s.Expected([](const CYSessItem& f) { return f.ip_z == "C0.A8.00.03" && f.flow_id <= 100; }, day).size());
  }
  {
    Store s(1, 10, 1);
    CommandOutput("sqlite3 '" + s.layer + "/0.flw' 'DROP TABLE ZBUMPX_K1'");
    CFlowStreamerQ q(s.layer);
    EXPECT_THROW(q.VavezodFlowDB(host, day, [](std::unique_ptr<CYSessItem>) {}, [](int) {}), std::domain_error);
  }
}

TEST(FlowStreamerQ, FlowsByIdList) {
  Store s(2, 100, 2);
  CFlowStreamerQ q(s.layer);
  YSellColl found = q.QueryBySessionIDList({150, 3, 150, 999, 0});
  EXPECT_EQ(Ids(found), (std::vector<uint64_t>{150, 3, 150}));
  EXPECT_EQ(found.at(0)->ip_a, s.flows[149].ip_a);
}

TEST(FlowStreamerQ, TheAggregationCountsWhatTheQueryFinds) {
  Store s(3, 300, 2);
  const CVeltTimeWindow day(1700000000, 1700000000 + 86400);
  TempDir dir;
  for (const char* host : {"", "C0.A8.00.03"}) {
    CYSessItem t;
    t.any_host = host;
    CFlowAggregator streamed(dir / "none.sqdb"), collected(dir / "none.sqdb");
    CFlowStreamerQ(s.layer).AggregateFlowDB(&streamed, t, day, 1000000);
    collected.Add(CFlowStreamerQ(s.layer).QueryFlowDB(t, day, 1000000));
    auto sorted = [](const CFlowAggregator::CountMap& m) {
      std::map<std::string, std::pair<uint64_t, uint64_t>> out;
      for (const auto& [k, c] : m) out[k] = {c.volume, c.count};
      return out;
    };
    EXPECT_FALSE(streamed.source_ip.empty());
    for (auto group : {&CFlowAggregator::source_ip, &CFlowAggregator::any_port, &CFlowAggregator::conversation,
                       &CFlowAggregator::router_in, &CFlowAggregator::external_hosts})
      EXPECT_EQ(sorted(streamed.*group), sorted(collected.*group)) << host;
  }
}

// Two slice layers of one day whose flows come back in later blocks and in the second layer: some grown
// (same start), some started anew (900 s later), some earlier; 40 hosts, 16 blocks a layer.
struct GrowingDay {
  TempDir dir;
  std::vector<std::string> layers;
  std::string config;
  GrowingDay() : config(dir / "config.sqdb") {
    CommandOutput("sqlite3 '" + config + "' \"CREATE TABLE VELTOR_HOME_NETWORKS (Af, Prefix, Mask); INSERT INTO "
                  "VELTOR_HOME_NETWORKS VALUES ('IPv4', '10.0.0.0', '255.255.0.0');\"");
    for (int l = 0; l < 2; ++l) {
      layers.push_back(dir / ("slice" + std::to_string(l) + "/layer.0"));
      std::filesystem::create_directories(layers.back());
      FlowStreamerDB db(layers.back());
      uint64_t id = 1;
      for (int b = 0; b < 16; ++b) {
        for (int i = 0; i < 60; ++i, ++id) {
          const int flow = (b * 37 + i * 11 + l * 5) % 150;  // a flow met in many blocks
          char a[16], z[16];
          snprintf(a, sizeof a, "0A.%02X.00.%02X", flow % 3, flow % 40);
          snprintf(z, sizeof z, "C0.A8.00.%02X", flow % 9);
          CYSessItem f = Flow(id, a, flow % 2 ? "p-0050" : "p-01BB", z, flow % 4 ? "p-D000" : "p-0035",
                              flow % 5 ? "06" : "11");
          f.nf_ifindex_in = flow % 2 ? "3" : "4";
          f.nf_ifindex_out = flow % 2 ? "7" : "3";
          const uint32_t step = (b + 16 * static_cast<uint32_t>(l)) % 7;
          f.time_from_sec = 1700000000 + static_cast<uint32_t>(flow) + (step == 3 ? 900 : 0) -
                            (step == 6 ? 100 : 0);
          f.time_to_sec = f.time_from_sec + 30;
          f.az_bytes = 100 + 10 * static_cast<uint64_t>(b + 16 * l) + static_cast<uint64_t>(flow);
          db.Add(f);
        }
        db.force_flush();
      }
    }
  }
  // Every group's totals after counting both layers on `workers` threads.
  std::map<std::string, std::map<std::string, std::pair<uint64_t, uint64_t>>> Count(uint16_t flags, unsigned workers,
                                                                                    const CYSessItem& tmpl) const {
    CFlowAggregator agg(config);
    agg.flags = flags;
    agg.SetWorkers(workers);
    for (const std::string& layer : layers)
      CFlowStreamerQ(layer).AggregateFlowDB(&agg, tmpl, CVeltTimeWindow(1700000000 - 86400, 1700000000 + 86400),
                                            1000000);
    agg.Finish();
    std::map<std::string, std::map<std::string, std::pair<uint64_t, uint64_t>>> out;
    const std::map<std::string, const CFlowAggregator::CountMap*> groups = {
        {"any_ip", &agg.any_ip},         {"source_ip", &agg.source_ip},       {"dest_ip", &agg.dest_ip},
        {"any_port", &agg.any_port},     {"source_port", &agg.source_port},   {"dest_port", &agg.dest_port},
        {"protocol", &agg.protocol},     {"router", &agg.router},             {"router_in", &agg.router_in},
        {"router_out", &agg.router_out}, {"home_port", &agg.home_port},       {"home_hosts", &agg.home_hosts},
        {"external", &agg.external_hosts}, {"conversation", &agg.conversation}};
    for (const auto& [name, map] : groups)
      for (const auto& [k, c] : *map) out[name][k] = {c.volume, c.count};
    for (const auto& [tag, map] : agg.tag_groups)
      for (const auto& [k, c] : map) out["tag " + tag][k] = {c.volume, c.count};
    return out;
  }
};

TEST(FlowAggregator, WorkersCountWhatOneThreadCounts) {
  const GrowingDay day;
  CYSessItem any, oneNet;
  oneNet.host_prefix16 = "0A.01";
  struct Case {
    const char* name;
    uint16_t flags;
    const CYSessItem* tmpl;
  };
  const std::vector<Case> cases = {
      {"source_ip's groups", CFlowAggregator::kSourceIP | CFlowAggregator::kHomePort | CFlowAggregator::kHomeHosts,
       &any},
      {"every group but tags and custom", CFlowAggregator::kAll & ~(CFlowAggregator::kTags | CFlowAggregator::kCustom),
       &any},
      {"ports and exporters of one network",
       CFlowAggregator::kAnyPort | CFlowAggregator::kDestPort | CFlowAggregator::kRouterIn, &oneNet},
      {"dest_ip alone", CFlowAggregator::kDestIP, &any},
      {"every group (tags stay on one thread)", CFlowAggregator::kAll, &any},
  };
  for (const Case& c : cases) {
    const auto serial = day.Count(c.flags, 1, *c.tmpl);
    ASSERT_FALSE(serial.empty()) << c.name;
    for (unsigned workers : {2u, 3u, 5u}) EXPECT_EQ(day.Count(c.flags, workers, *c.tmpl), serial) << c.name << workers;
  }
}

TEST(FlowAggregator, AWorkersStoreFailureIsThrownAndCountingGoesOn) {
  const GrowingDay day;
  // Block 9's row names a blob size no block has: the worker reading it fails the store's query.
  CommandOutput("sqlite3 '" + day.layers[0] + "/0.flw' 'UPDATE ZFLOWBLOCKS SET ZBLK_SZ = -1 WHERE BLK = 9'");
  const CVeltTimeWindow window(1700000000 - 86400, 1700000000 + 86400);
  for (unsigned workers : {1u, 4u}) {
    CFlowAggregator agg(day.config);
    agg.flags = CFlowAggregator::kSourceIP;
    agg.SetWorkers(workers);
    try {
      CFlowStreamerQ(day.layers[0]).AggregateFlowDB(&agg, CYSessItem(), window, 1000000);
      ADD_FAILURE() << "no error with " << workers << " workers";
    } catch (const std::domain_error& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid blob size -1"), std::string::npos) << e.what();
    }
    // The same aggregator still counts the next store.
    CFlowStreamerQ(day.layers[1]).AggregateFlowDB(&agg, CYSessItem(), window, 1000000);
    agg.Finish();
    EXPECT_FALSE(agg.source_ip.empty()) << workers;
  }
}

YSellColl Items(std::vector<std::unique_ptr<CYSessItem>> items) {
  YSellColl c;
  for (auto& i : items) c.Add(std::move(i));
  return c;
}

TEST(FlowAggregator, GrowthIsCountedOncePerFlowStart) {
  TempDir dir;
  auto rec = [](uint32_t start, uint64_t bytes) {
    auto r = std::make_unique<CYSessItem>();
    r->ip_a = "0A.00.00.05";
    r->ip_z = "08.08.08.08";
    r->port_a = "p-C000";
    r->port_z = "p-0035";
    r->time_from_sec = start;
    r->az_bytes = bytes;
    r->flow_hash = 42;
    return r;
  };
  struct Case {
    const char* name;
    uint32_t start2;
    bool oneBlock;
    uint64_t volume, count;
  };
  const std::vector<Case> cases = {
      {"same start, two blocks", 1000, false, 1500, 1},
      {"same start, one block (visited last to first)", 1000, true, 1000, 1},
      {"300 s later", 1300, false, 2500, 1},
      {"900 s later", 1900, false, 2500, 2},
      {"an earlier start", 900, false, 2500, 2},
  };
  for (const Case& c : cases) {
    CFlowAggregator agg(dir / "none.sqdb");
    agg.flags = CFlowAggregator::kSourceIP;
    if (c.oneBlock) {
      std::vector<std::unique_ptr<CYSessItem>> v;
      v.push_back(rec(1000, 1000));
      v.push_back(rec(c.start2, 1500));
      agg.Add(Items(std::move(v)));
    } else {
      std::vector<std::unique_ptr<CYSessItem>> a, b;
      a.push_back(rec(1000, 1000));
      b.push_back(rec(c.start2, 1500));
      agg.Add(Items(std::move(a)));
      agg.Add(Items(std::move(b)));
    }
    ASSERT_EQ(agg.source_ip.size(), 1u) << c.name;
    EXPECT_EQ(agg.source_ip["0A.00.00.05"].volume, c.volume) << c.name;
    EXPECT_EQ(agg.source_ip["0A.00.00.05"].count, c.count) << c.name;
  }
}

TEST(FlowAggregator, HomeNetworksTagsAndGroups) {
  TempDir dir;
  const std::string db = dir / "config.sqdb";
  CommandOutput("sqlite3 '" + db + "' \"CREATE TABLE VELTOR_HOME_NETWORKS (Af TEXT, Prefix TEXT, Mask TEXT); "
                "INSERT INTO VELTOR_HOME_NETWORKS VALUES ('IPv4', '10.0.0.0', '255.0.0.0'), "
                "('IPv4', 'ten', '255.255.0.0'), ('IPv4', '172.16.0.0', ''), ('IPv6', 'fe80::', 'ffff::');\"");
  CFlowAggregator agg(db);
  EXPECT_TRUE(agg.IsHomeKey("0A.01.02.03"));
  EXPECT_TRUE(agg.IsHomeKey("0a.01.02.03"));
  EXPECT_FALSE(agg.IsHomeKey("AC.10.00.01"));
  EXPECT_FALSE(agg.IsHomeKey(""));
  EXPECT_FALSE(agg.IsHomeKey("0A000000000000000000000000000001"));
  std::vector<std::unique_ptr<CYSessItem>> v;
  auto f = std::make_unique<CYSessItem>(Flow(1, "0A.00.00.05", "p-C000", "08.08.08.08", "p-0035", "11",
                                             "[natip]0A.00.00.01|plain"));
  f->flow_hash = 1;
  v.push_back(std::move(f));
  agg.Add(Items(std::move(v)));
  EXPECT_EQ(agg.home_port.count("p-C000"), 1u);
  EXPECT_EQ(agg.home_hosts.count("0A.00.00.05"), 1u);
  EXPECT_EQ(agg.external_hosts.count("08.08.08.08"), 1u);
  EXPECT_EQ(agg.tag_groups["natip"].count("0A.00.00.01"), 1u);
  EXPECT_EQ(agg.tag_groups["untagged"].count("plain"), 1u);
  EXPECT_EQ(agg.conversation.count("0A.00.00.05/08.08.08.08/p-0035"), 1u);
  EXPECT_EQ(agg.router_in.count("0A.09.09.09_3"), 1u);
  for (const auto* m : {&agg.any_ip, &agg.source_ip, &agg.dest_ip, &agg.any_port, &agg.source_port, &agg.dest_port,
                        &agg.protocol, &agg.router, &agg.router_out})
    EXPECT_FALSE(m->empty());
  EXPECT_EQ(agg.any_ip.size(), 2u);
  EXPECT_TRUE(agg.custom.empty());  // no key function
  // A database that cannot be read leaves every address external.
  CFlowAggregator none(dir / "missing.sqdb");
  EXPECT_EQ(none.LoadHomeNets(dir / "missing.sqdb"), 0);
  EXPECT_FALSE(none.IsHomeKey("0A.01.02.03"));
}

// Keys of the IPv4 form go through the address index, the rest through the text index; every text comes
// back as written with its totals, also across the growth of both indexes.
TEST(KeyCounts, EveryKeyFormKeepsItsTextAndTotals) {
  KeyCounts counts;
  std::map<std::string, SAggCount> expected;
  const auto count = [&](const std::string& key, uint64_t volume, bool newFlow) {
    counts.Count(key, volume, newFlow);
    SAggCount& e = expected[key];
    e.volume += volume;
    if (newFlow || e.count == 0) ++e.count;
  };
  for (const char* key : {"0A.00.00.01", "0a.00.00.01", "0A.00.00.0G", "0A-00.00.01", "0A.00.00.010", "FF.FF.FF.FF",
                          "00.00.00.00", "p-0050", "", "20010DB8000000000000000000000001"}) {
    count(key, 10, true);
    count(key, 5, false);
  }
  for (int i = 0; i < 5000; ++i) {
    char key[16];
    snprintf(key, sizeof key, "0A.%02X.%02X.%02X", i >> 16 & 255, i >> 8 & 255, i & 255);
    count(key, static_cast<uint64_t>(i), i % 3 == 0);
    count("p-" + std::to_string(i % 700), 1, true);
  }
  counts["0A.00.00.01"].volume += 1;
  expected["0A.00.00.01"].volume += 1;
  std::map<std::string, SAggCount> got;
  for (const auto& [key, c] : counts) got[key] = c;
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(counts.size(), expected.size());
  for (const auto& [key, e] : expected) {
    EXPECT_EQ(got[key].volume, e.volume) << key;
    EXPECT_EQ(got[key].count, e.count) << key;
    EXPECT_EQ(counts.count(key), 1u) << key;
  }
  EXPECT_EQ(counts.count("0B.00.00.02"), 0u);
  EXPECT_EQ(counts.count("0a.00.00.02"), 0u);
}

}  // namespace
}  // namespace veltor::test
