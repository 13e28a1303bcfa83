// The parts of the session queries that need no flows: the reply record of a flow item, the group-by names,
// the custom conversation key (names matched as written) and the top-N cut with its "others" row.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/queries/AggregateSessions.h"
#include "hub/queries/tests/support/QueryHub.h"

namespace veltor::test {
namespace {

using dbz::bumpz::CYSessItem;

// Checks the session query helpers by calling them directly on hand-built items, maps and name
// lists, so no daemon is started and no flow is stored. The fixture writes the hub tree before
// each test, and the query objects are built from its config and the shared request. One test
// follows an item into its reply record and labels, one builds conversation keys from ports and
// tags, and one covers the top-N cut and the group flags.
class SessionQueryParts : public ::testing::Test {
 protected:
  void SetUp() override { hub.tree.Write(); }
  CAggregateSessions Query(const std::vector<std::string>& custom) {
    request.set_command(VRP::Message::AGGREGATE_SESSIONS_REQUEST);
    // The request outlives the call, so without this a second Query in one test would add its
    // names to those of the first.
    request.mutable_aggregate_sessions_request()->clear_custom_fields();
    for (const std::string& c : custom) request.mutable_aggregate_sessions_request()->add_custom_fields(c);
    return CAggregateSessions(request, hub.tree.config, 0, 1);
  }
  QueryHub hub;
  VRP::Message request;
};

TEST_F(SessionQueryParts, TheReplyRecordOfAFlow) {
  CAggregateSessions q = Query({});
  CYSessItem f;
  f.slice_id = 12;
  f.layer = 2;
  f.flow_id = 4096;
  f.ip_a = "0A.00.00.01";
  f.nf_routerid = "0A000001";
  f.nf_ifindex_in = "3";
  f.nf_ifindex_out = "7";
  f.az_bytes = 5;
  VRP::SessionT s;
  q.FillSessionT(s, &f);
  EXPECT_EQ(s.session_id(), "12.2.4096");
  EXPECT_EQ(s.source_ip().key(), "0A.00.00.01");
  // A bare interface index is joined to its router id, "0A000001" and "3" giving "0A000001_3". An
  // index already in that form, as set below, must not get the prefix twice.
  EXPECT_EQ(s.nf_ifindex_in().key(), "0A000001_3");
  EXPECT_EQ(s.nf_ifindex_out().key(), "0A000001_7");
  EXPECT_EQ(s.probe_id(), "probe2");
  EXPECT_FALSE(s.has_tags());
  f.nf_ifindex_in = "0A000001_3";
  f.layer = 3;
  q.FillSessionT(s, &f);
  EXPECT_EQ(s.nf_ifindex_in().key(), "0A000001_3");
  EXPECT_EQ(s.probe_id(), "unknown");
  // Without a router id even the set interface indexes are left out. This needs a fresh message,
  // since s already holds router fields from the earlier fills.
  f.nf_routerid.clear();
  VRP::SessionT bare;
  q.FillSessionT(bare, &f);
  EXPECT_FALSE(bare.has_nf_routerid() || bare.has_nf_ifindex_in() || bare.has_nf_ifindex_out());
  // A null item must be tolerated and leave the record as it was: the source address filled before
  // is still labelled below.
  q.FillSessionT(bare, nullptr);
  // Labels of a list without router keys leave those fields absent.
  google::protobuf::RepeatedPtrField<VRP::SessionT> list;
  *list.Add() = bare;
  q.ResolveSessionLabels(list);
  EXPECT_EQ(list[0].source_ip().readable(), "10.0.0.1");
  EXPECT_FALSE(list[0].has_nf_routerid());

  // An id is exactly three runs of digits parted by dots. The first may reach 2^64 - 1, while a
  // 21-digit one is refused.
  for (const char* id : {"5.1.9", "0.0.0", "18446744073709551615.1.2"}) EXPECT_TRUE(CSessionQueryBase::IsSessionId(id)) << id;
  for (const char* id : {"5.1", "5.1.9.4", "5..9", "a.1.2", "1.2.3 ", "", "-1.2.3", "184467440737095516150.1.2"})
    EXPECT_FALSE(CSessionQueryBase::IsSessionId(id)) << id;
}

TEST_F(SessionQueryParts, CustomConversationNamesAreMatchedAsWritten) {
  // Names that would be special in a pattern, and one that would not compile unquoted.
  CAggregateSessions q = Query({"dest_port", "vlan", "a.b", "x(", "protocol"});
  EXPECT_THROW(q(), std::domain_error);  // no window: refused before anything is read
  CYSessItem f;
  f.port_z = "p-0035";
  f.protocol = "11";
  // Read as a pattern, "a.b" would also match the "[axb]" tag ahead of it and give 1 instead of 7.
  f.tags = "[axb]1|[a.b]7|[x(]9|";
  // Parts follow the order of the requested names. A missing vlan becomes "unknown", and the
  // custom tags keep their closing bar, unlike the vlan value "12" below.
  EXPECT_EQ(q.CustomConversationKey(f), "p-0035/unknown/7|/9|/11");
  CAggregateSessions vlan = Query({"dest_port", "vlan"});
  f.tags = "[natip]1.2.3.4";
  EXPECT_EQ(vlan.CustomConversationKey(f), "p-0035/unknown");
  f.tags = "[vlan]12|[natip]1.2.3.4";
  EXPECT_EQ(vlan.CustomConversationKey(f), "p-0035/12");
}

TEST_F(SessionQueryParts, TopNKeepsTheLargestAndFoldsTheRestIntoOthers) {
  using Map = CAggregateSessions::MergeMap;
  Map map;
  for (int i = 1; i <= 15; ++i) map["k" + std::to_string(i)] = {static_cast<uint64_t>(100 * i), 1};
  struct Case {
    const char* name;
    Map map;
    int64_t n;
    std::vector<std::string> keys;
    int64_t othersVolume, othersCount;
  };
  Map withOthers = map;
  // With N = 14 only k1 is cut, so the others row is 50 + 100 = 150 in volume and 4 + 1 = 5 in
  // count.
  withOthers["others"] = {50, 4};
  const Map ties = {{"k3", {100, 1}}, {"k1", {100, 2}}, {"k2", {100, 3}}, {"k0", {50, 1}}};
  const std::vector<Case> cases = {
      {"N + 5 keys", map, 10, {"k15", "k14", "k13", "k12", "k11", "k10", "k9", "k8", "k7", "k6"}, 1500, 5},
      {"fewer keys than N", map, 20, {"k15", "k14", "k13", "k12", "k11", "k10", "k9", "k8", "k7", "k6", "k5", "k4",
                                      "k3", "k2", "k1"}, 0, 0},
      {"N of 0", map, 0, {}, 12000, 15},
      {"an others key seeds the totals", withOthers, 14, {"k15", "k14", "k13", "k12", "k11", "k10", "k9", "k8",
                                                            "k7", "k6", "k5", "k4", "k3", "k2"}, 150, 5},
      {"equal volumes rank by key", ties, 2, {"k1", "k2"}, 150, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    // Zeros stand when no others row is emitted, so a case expecting 0, 0 accepts either a missing
    // row or an empty one.
    int64_t ov = 0, oc = 0;
    CAggregateSessions::TopNWithOthers(c.map, c.n, [&](const CAggregateSessions::KeyTCount& e) {
      if (e.key().key() == "others") {
        ov = e.volume();
        oc = e.count();
        EXPECT_EQ(e.key().label(), "all others");
      } else {
        keys.push_back(e.key().key());
      }
    });
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(ov, c.othersVolume) << c.name;
    EXPECT_EQ(oc, c.othersCount) << c.name;
  }
  google::protobuf::RepeatedPtrField<std::string> names;
  EXPECT_EQ(CAggregateSessions::GroupFlags(names), CFlowAggregator::kAll);
  *names.Add() = "no such group";
  // An empty list selects every group, but a list holding just an unknown name selects none.
  EXPECT_EQ(CAggregateSessions::GroupFlags(names), 0);
  *names.Add() = "source_ip";
  *names.Add() = "ip_pair";
  EXPECT_EQ(CAggregateSessions::GroupFlags(names), CFlowAggregator::kSourceIP | CFlowAggregator::kHomePort |
                                                       CFlowAggregator::kHomeHosts | CFlowAggregator::kAnyIP);
}

}  // namespace
}  // namespace veltor::test
