#include "engine/pipeline/MsgSponge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/metering/KeyConstraints.h"
#include "engine/pluginhost/PlugInManager.h"
#include "engine/pluginhost/tests/support/HostTree.h"

namespace {

using veltor::packetpipe::CFilterMsgSponge;
using veltor::packetpipe::CPipeContext;
using MX = PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX;

const GUID kHosts = MiscUtils::ParseGUIDString("{11111111-2222-3333-4444-555555555555}");
const GUID kFlows = MiscUtils::ParseGUIDString("{99A78737-4B41-4387-8F31-8077DB917336}");
const char* const kFlowKey = "06A:0A.00.00.01:p-0050_0A.00.00.02:p-1234";

// One slab of a pipe without plug-ins whose active groups are kHosts and kFlows.
struct Slab {
  veltor::test::HostTree tree{{}};
  CPMSQueueArray frontEnd{0};
  std::unique_ptr<CXPlugInManager> manager;
  std::unique_ptr<CPipeContext> slab;
  CFilterMsgSponge sponge;
  explicit Slab(int32_t window = 1, int32_t slice = 0) : sponge(window, slice) {
    manager = std::make_unique<CXPlugInManager>(tree.config, 0);
    slab = std::make_unique<CPipeContext>(manager.get(), 8, 0, 0, "test", &frontEnd);
    slab->ActiveGuids().Clear();
    slab->ActiveGuids().AddGuids({kHosts}, CActiveGuidTable::kCounterKind);
    slab->ActiveGuids().AddGuids({kFlows}, CActiveGuidTable::kSessionKind);
    slab->ActiveGuids().ResolveTies();
  }
  ~Slab() { slab->ClearSlab(); }
  // A second slab context of the same pipe, with the hosts group active.
  std::unique_ptr<CPipeContext> Another(int index) {
    auto other = std::make_unique<CPipeContext>(manager.get(), 8, 0, index, "test", &frontEnd);
    other->ActiveGuids().Clear();
    other->ActiveGuids().AddGuids({kHosts}, CActiveGuidTable::kCounterKind);
    other->ActiveGuids().ResolveTies();
    return other;
  }
  static void AddTo(CPipeContext& slab, long sec, const std::string& key, int64_t bytes) {
    CXDatagram* dg = slab.NewDatagram();
    dg->m_seconds = static_cast<uint64_t>(sec);
    EXPECT_TRUE(dg->Meters().Accumulate(kHosts, KLenHash(key), key.c_str(), 0, bytes));
    slab.PushDatagram(dg);
  }
  // A datagram at sec.usec with one update, and `records` of its own.
  CXDatagram* Add(long sec, long usec, const GUID& g, const std::string& key, int64_t bytes,
                  std::vector<PMS_BASE*> records = {}) {
    CXDatagram* dg = slab->NewDatagram();
    dg->m_seconds = static_cast<uint64_t>(sec);
    dg->m_microseconds = static_cast<uint64_t>(usec);
    EXPECT_TRUE(dg->Meters().Accumulate(g, KLenHash(key), key.c_str(), 0, bytes));
    for (PMS_BASE* r : records) dg->Records().push_back(r);
    slab->PushDatagram(dg);
    return dg;
  }
  void Run() { ASSERT_EQ(sponge.Process(*slab), slab.get()); }
  // The records of datagram i: "T:key:value0" for multi-meter records, the type code for the others.
  std::vector<std::string> Records(size_t i) const {
    std::vector<std::string> out;
    for (void* r : slab->DatagramAt(i)->Records()) {
      auto* rec = static_cast<const PMS_BASE*>(r);
      if (rec->msgtype & PM_MULTIPLEX_MSG) {
        auto* mx = reinterpret_cast<const MX*>(rec);
        out.push_back(std::string(rec->msgtype == PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX ? "S:" : "C:") + mx->key +
                      ":" + std::to_string(mx->values[0]));
      } else {
        out.push_back(std::to_string(rec->msgtype));
      }
    }
    return out;
  }
  uint64_t Stat(int field) { return slab->GetFilterStats(CFilterMsgSponge::kPage, CFilterMsgSponge::kFields)[field]; }
};

// Every record of the slab in the order the output stage passes them on, carriers included: "key@seconds"
// for multi-meter records, "type@seconds" for the others.
std::vector<std::string> InOutputOrder(const CPipeContext& slab) {
  std::vector<std::string> out;
  for (size_t i = 0; i < slab.DatagramCount(); ++i)
    for (void* r : slab.DatagramAt(i)->Records()) {
      auto* rec = static_cast<const PMS_BASE*>(r);
      const std::string what = rec->msgtype & PM_MULTIPLEX_MSG ? std::string(reinterpret_cast<const MX*>(rec)->key)
                                                               : std::to_string(rec->msgtype);
      out.push_back(what + "@" + std::to_string(rec->tv.tv_sec));
    }
  return out;
}

TEST(MsgSponge, UpdatesOfAWindowLeaveAheadOfTheDatagramThatEndsIt) {
  Slab s;
  s.Add(100, 200000, kHosts, "A", 10);
  s.Add(100, 700000, kHosts, "A", 5);
  s.Run();
  EXPECT_TRUE(s.Records(0).empty());  // the first datagram's squeeze had nothing pending
  EXPECT_EQ(s.sponge.TableOf(*s.slab).NextSqueeze(), 101);
  EXPECT_EQ(s.sponge.TableOf(*s.slab).PendingCount(), 1u);
  s.slab->ClearSlab();

  s.Add(101, 500000, kHosts, "A", 1);  // 101 is not past the squeeze time 101
  s.Add(102, 0, kHosts, "B", 2, {NewPMS_NEW_FLOW(nullptr, kFlowKey)});
  s.Run();
  EXPECT_TRUE(s.Records(0).empty());
  EXPECT_EQ(s.Records(1), (std::vector<std::string>{"C:A:16", std::to_string(PM_NEW_FLOW)}));
  EXPECT_EQ(s.sponge.TableOf(*s.slab).NextSqueeze(), 102);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kSqueezes), 2u);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kMessagesOut), 1u);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kSoaks), 4u);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kDatagramTsTrigger), 102u);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kTokens), 2u);
}

TEST(MsgSponge, AFlowStateChangeTakesTheFlowsPendingRecordAlong) {
  Slab s;
  s.Add(100, 0, kFlows, kFlowKey, 60);
  s.Add(100, 1, kHosts, "A", 1);
  s.Run();
  s.slab->ClearSlab();
  const timeval tv{100, 2};
  CXDatagram* dg = s.Add(100, 2, kHosts, "A", 1, {NewPMS_SGSTATE(&kFlows, &tv, kFlowKey, 3)});
  dg->SetFlags(static_cast<int>(CFilterMsgSponge::kFlowState));
  s.Run();
  EXPECT_EQ(s.Records(0), (std::vector<std::string>{std::to_string(PM_SESSION_GROUP_SET_STATE),
                                                    std::string("S:") + kFlowKey + ":60"}));
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kKeySqueezes), 1u);
  EXPECT_EQ(s.sponge.TableOf(*s.slab).PendingCount(), 1u);  // host A stays pending
}

TEST(MsgSponge, EmptySlabsAndTheEndOfInputGetACarrier) {
  Slab s;
  s.Run();  // nothing pending: an empty carrier
  ASSERT_EQ(s.slab->DatagramCount(), 1u);
  EXPECT_TRUE(s.slab->DatagramAt(0)->Flags() & CFilterMsgSponge::kCarrier);
  EXPECT_TRUE(s.Records(0).empty());
  s.slab->ClearSlab();

  s.Add(100, 0, kHosts, "A", 7);
  s.Add(100, 1, kFlows, kFlowKey, 8);
  s.Run();
  s.slab->ClearSlab();
  s.slab->SetEndOfInput();
  s.Add(100, 2, kHosts, "A", 1);
  s.Run();
  ASSERT_EQ(s.slab->DatagramCount(), 2u);
  EXPECT_TRUE(s.slab->DatagramAt(1)->Flags() & CFilterMsgSponge::kCarrier);
  std::vector<std::string> carried = s.Records(1);
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<std::string>{"C:A:8", std::string("S:") + kFlowKey + ":8"}));
  EXPECT_EQ(s.sponge.TableOf(*s.slab).PendingCount(), 0u);
  EXPECT_EQ(s.Stat(CFilterMsgSponge::kIdleCtxSqueezes), 2u);
}

// The last slab of the input meets the other slab contexts' tables once every other slab is out: what they
// hold, soaked from packets taken before the last slab's, leaves ahead of every record of the last slab, its
// datagrams' own (a flow's start) as much as its table's. When the last slab opens the next slice, an update
// of the closing one behind them would reach its meter pipe after a record of the next slice and be filed
// under that slice.
TEST(MsgSponge, TheLastSlabPutsWhatTheOtherTablesHoldAheadOfItsOwnRecords) {
  struct Case {
    const char* name;
    int32_t window, slice;
    long other;              // the other context's update of key B
    std::vector<long> last;  // the last slab's updates of key A, the first with a flow's start record
    std::vector<std::string> order;
  };
  const std::string started = std::to_string(PM_NEW_FLOW);
  const std::vector<Case> cases = {
      {"without flush slices", 1, 0, 100, {101}, {"B@100", started + "@101", "A@101"}},
      {"the last slab opens the next slice", 600, 60, 59, {61, 62}, {"B@59", started + "@61", "A@61"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slab s(c.window, c.slice);
    std::unique_ptr<CPipeContext> holder = s.Another(1);
    CPipeContext& other = *holder;
    Slab::AddTo(other, c.other, "B", 4);
    ASSERT_EQ(s.sponge.Process(other), &other);
    other.ClearSlab();

    s.slab->SetEndOfInput();
    for (size_t i = 0; i < c.last.size(); ++i) {
      const timeval at{c.last[i], 0};
      std::vector<PMS_BASE*> own;
      if (i == 0) own.push_back(NewPMS_NEW_FLOW(&at, kFlowKey));
      s.Add(c.last[i], 0, kHosts, "A", 1, own);
    }
    s.Run();
    EXPECT_EQ(InOutputOrder(*s.slab), c.order);
    EXPECT_EQ(s.sponge.TableOf(other).PendingCount(), 0u);
    EXPECT_EQ(s.sponge.TableOf(*s.slab).PendingCount(), 0u);
  }
}

// With 60 s flush slices and a window longer than a slice, every update still leaves in the slice of its
// packet, ahead of the next slice's first records, from whichever slab context holds it.
TEST(MsgSponge, EveryUpdateLeavesInTheFlushSliceOfItsPacket) {
  Slab s(600, 60);
  std::unique_ptr<CPipeContext> holder = s.Another(1);
  CPipeContext& other = *holder;

  // Another slab context soaks the last update of slice 0 and is not taken again.
  Slab::AddTo(other, 59, "B", 4);
  ASSERT_EQ(s.sponge.Process(other), &other);
  EXPECT_EQ(s.sponge.TableOf(other).PendingCount(), 1u);
  other.ClearSlab();

  // The first slab of slice 60 takes it ahead of its own; its own table's slice-0 update leaves at once too.
  s.Add(59, 0, kHosts, "A", 1);
  s.Add(61, 0, kHosts, "A", 2);
  s.Add(62, 0, kHosts, "A", 3);
  s.Run();
  EXPECT_EQ(s.Records(1), (std::vector<std::string>{"C:B:4", "C:A:1"}));
  EXPECT_TRUE(s.Records(2).empty());
  EXPECT_EQ(s.sponge.TableOf(other).PendingCount(), 0u);
  EXPECT_EQ(s.sponge.TableOf(*s.slab).PendingCount(), 1u);  // A of slice 60 waits for its window
  s.slab->ClearSlab();

  // A slab of slice 60 that the sponge meets after slice 120 was opened sends its updates in a carrier.
  s.Add(121, 0, kHosts, "C", 5);
  s.Run();
  EXPECT_EQ(s.Records(0), (std::vector<std::string>{"C:A:5"}));
  s.slab->ClearSlab();
  Slab::AddTo(other, 119, "B", 6);
  ASSERT_EQ(s.sponge.Process(other), &other);
  ASSERT_EQ(other.DatagramCount(), 2u);
  EXPECT_TRUE(other.DatagramAt(1)->Flags() & CFilterMsgSponge::kCarrier);
  ASSERT_EQ(other.DatagramAt(1)->Records().size(), 1u);
  const auto* carried = static_cast<const MX*>(other.DatagramAt(1)->Records()[0]);
  EXPECT_EQ(std::string(carried->key) + ":" + std::to_string(carried->values[0]), "B:6");
  EXPECT_EQ(carried->head.tv.tv_sec, 119);
  other.ClearSlab();
}

}  // namespace
