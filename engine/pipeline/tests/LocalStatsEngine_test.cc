// The local stats engine over a real datagram: meter updates summed in the datagram's accumulator, every
// other report a pipeline record in the datagram's list, refused input counted and never written.

#include "engine/pipeline/LocalStatsEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pluginhost/Datagram.h"
#include "sdk/VeltorHash.h"

namespace {

// kInactive below differs from this id only in its first field and is never added to the table, so
// it stands for a group that the context does not run.
const GUID kCounters = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x11111112, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
const GUID kFlows = {0x99A78737, 0x4B41, 0x4387, {0x8F, 0x31, 0x80, 0x77, 0xDB, 0x91, 0x73, 0x36}};
const GUID kInactive = {0x55555555, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// The form is a protocol byte, then host and port of each end. The ports are hexadecimal: p-9C40
// is 40000 and p-0050 is 80. The edge and alert checks expect parts cut from this text.
constexpr char kFlowKey[] = "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050";

struct Key {
  std::string key;
  uint32_t mask;
  std::vector<int64_t> values;
};

// Gives each test a table with two counter groups and one flow group, one datagram, and an engine
// writing into that datagram. The members are destroyed in reverse order, so the engine goes
// before the datagram and the datagram before the table it points to.
class LocalStatsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_table.AddGuids({kCounters, kOther}, CActiveGuidTable::kCounterKind);
    m_table.AddGuids({kFlows}, CActiveGuidTable::kSessionKind);
    // Runs after every AddGuids call and before the datagram is built on the table, so lookups
    // made through the datagram see the finished table.
    m_table.ResolveTies();
    m_datagram = std::make_unique<CXDatagram>(&m_table);
    // The time is 100.2 s. The fraction matters to the flow duration check, which has to borrow
    // from the seconds.
    m_datagram->SetTimestamp(100, 200000);
    // Operations that take no value add this wire length to their meters, which is where 1514 and
    // its multiples come from in the expected sums.
    m_datagram->SetWireLength(1514);
    m_engine.SetDatagram(m_datagram.get());
  }

  // The accumulator's keys of one group, in order.
  std::vector<Key> Keys(const GUID& group) const {
    std::vector<Key> out;
    const int slot = m_table.Lookup(group);
    // ForEach visits the records of all groups, so the callback keeps just those whose slot is the
    // one looked up for this group.
    m_datagram->Meters().ForEach([&](const CMeterAccumulator::Record& r, int s) {
      if (s != slot) return;
      // The low byte of the hash word is the key's length. Taking it from there, and not from a
      // terminator, keeps binary keys with zero bytes whole.
      const size_t length = r.hashWord & 0xFF;
      // All 32 values are copied, but only those whose bit is set in the mask have been updated.
      out.push_back({std::string(r.key, length), r.mask, std::vector<int64_t>(r.values, r.values + 32)});
    });
    return out;
  }
  // The pointers still belong to the datagram; callers inspect the records and must not free them.
  std::vector<PMS_BASE*> Records() const {
    std::vector<PMS_BASE*> out;
    for (void* r : m_datagram->Records()) out.push_back(static_cast<PMS_BASE*>(r));
    return out;
  }

  CActiveGuidTable m_table;
  std::unique_ptr<CXDatagram> m_datagram;
  CLocalStatsEngine m_engine{nullptr, "pipe0"};
};

TEST_F(LocalStatsEngine, SumsUpdatesOfOneKeyAndKeepsEachMeterApart) {
  m_engine.UpdateCounter(kCounters, "0A.00.00.01", 0, 5);
  m_engine.UpdateCounter(kCounters, "0A.00.00.01", 0, 7);
  // A second meter of the same key joins the existing record: bits 0 and 3 give the mask 0x9,
  // while meter 0 already holds 5 + 7 = 12.
  m_engine.UpdateCounter(kCounters, "0A.00.00.01", 3, 2);
  m_engine.UpdateCounterBytes(kCounters, "0A.00.00.02", 1);
  const char bin[] = {'\x01', '\0', '\x02'};
  // The key length is 3 and the last two arguments are meters. Both get the wire length, so two
  // calls leave 2 * 1514 = 3028 in each.
  m_engine.UpdateCounterBin(kOther, 3, reinterpret_cast<const unsigned char*>(bin), 4, 5);
  m_engine.UpdateCounterBin(kOther, 3, reinterpret_cast<const unsigned char*>(bin), 4, 5);
  // Unlike the two meters of UpdateCounterBin, these differ: meter 0 gets the wire length and
  // meter 1 gets 1. UpdateFlow2 then adds 6 to meter 0, giving 1520, and 9 to meter 2, so the mask
  // is 0x7.
  m_engine.UpdateFlowBytes(kFlows, kFlowKey, 0, 1);
  m_engine.UpdateFlow2(kFlows, kFlowKey, 0, 6, 2, 9);

  const auto counters = Keys(kCounters);
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].key, "0A.00.00.01");
  EXPECT_EQ(counters[0].mask, 0x9u);
  EXPECT_EQ(counters[0].values[0], 12);
  EXPECT_EQ(counters[0].values[3], 2);
  EXPECT_EQ(counters[1].values[1], 1514);

  // A binary key with a zero byte is one key, hashed over all its bytes.
  const auto other = Keys(kOther);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].key, std::string(bin, 3));
  EXPECT_EQ(other[0].values[4], 3028);
  EXPECT_EQ(other[0].values[5], 3028);

  const auto flows = Keys(kFlows);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].key, kFlowKey);
  EXPECT_EQ(flows[0].mask, 0x7u);
  EXPECT_EQ(flows[0].values[0], 1520);
  EXPECT_EQ(flows[0].values[1], 1);
  EXPECT_EQ(flows[0].values[2], 9);
  EXPECT_EQ(m_engine.Refused(), 0u);
  EXPECT_TRUE(Records().empty());  // meter updates make no records
}

TEST_F(LocalStatsEngine, RefusesAndCountsWhatWouldNotFit) {
  const std::string longest(124, 'A');
  const std::string tooLong(125, 'A');
  // At 124 characters this key is still accepted, and it takes the first of the four places that
  // kCounters has in this datagram. The dropped-key check further down counts on that.
  m_engine.UpdateCounter(kCounters, longest.c_str(), 0, 1);
  m_engine.UpdateCounter(kCounters, tooLong.c_str(), 0, 1);  // ignored, as text keys of that length are
  m_engine.UpdateCounter(kInactive, "K", 0, 1);  // a group the context does not run is passed over
  EXPECT_EQ(m_engine.Refused(), 0u);

  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // Each call must raise the count by exactly one, so the order of the list does not matter but
  // the running total does. In the hash word case the low byte 0x0A claims 10 characters while
  // "SHORT" has 5. The raw and multiplexed cases would otherwise append a record, so the empty
  // list afterwards shows they wrote nothing.
  const std::vector<Case> refused = {
      {"meter 32", [&] { m_engine.UpdateCounter(kCounters, "K", 32, 1); }},
      {"meter -1", [&] { m_engine.UpdateCounterWithLen(kCounters, 1, "K", -1, 1); }},
      {"explicit length 125", [&] { m_engine.UpdateCounterWithLen(kCounters, 125, tooLong.c_str(), 0, 1); }},
      {"negative length", [&] { m_engine.UpdateCounterWithLen(kCounters, -4, "K", 0, 1); }},
      {"hash word longer than its key", [&] { m_engine.UpdateCounterHashed(kCounters, 0x1234560A, "SHORT", 0, 1); }},
      {"flow key of no form", [&] { m_engine.UpdateFlow(kFlows, "06Z:junk", 0, 1); }},
      {"raw meter 40", [&] { m_engine.UpdateCounterRaw(kCounters, "K", 40, 1); }},
      {"multiplexed flow meter 33", [&] { m_engine.UpdateFlowMX(kFlows, kFlowKey, 33); }},
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    refused[i].call();
    EXPECT_EQ(m_engine.Refused(), i + 1) << refused[i].what;
  }
  EXPECT_TRUE(Records().empty());

  // Four keys per group and datagram; a fifth is counted as dropped while the first four still take updates.
  for (const char* key : {"K2", "K3", "K4"}) m_engine.UpdateCounter(kCounters, key, 0, 1);
  // The longest key and K2 to K4 now fill the group. Taking the count here keeps the next check
  // independent of how many cases the list above has.
  const uint64_t before = m_engine.Refused();
  m_engine.UpdateCounter(kCounters, "K5", 0, 1);
  EXPECT_EQ(m_engine.Refused(), before + 1);
  // K2 already has a place, so a full group still sums it: 1 + 4 = 5.
  m_engine.UpdateCounter(kCounters, "K2", 0, 4);
  const auto keys = Keys(kCounters);
  ASSERT_EQ(keys.size(), 4u);
  // Keys come back in the order they were first added, so the 124-character key is first and K2
  // second.
  EXPECT_EQ(keys[0].key, longest);
  EXPECT_EQ(keys[1].values[0], 5);

  // The hashed form takes the caller's word and its length.
  const uint32_t word = veltor::KeyHashWord("HASHED", 6);
  // The caller's word is used in place of one computed from the text. The plain update that
  // follows must arrive at the same word, or the group would hold two keys instead of one with 10
  // + 1 = 11 in meter 1.
  m_engine.UpdateCounterHashed2(kOther, word, "HASHED", 1, 10, 2, 20);
  m_engine.UpdateCounter(kOther, "HASHED", 1, 1);
  ASSERT_EQ(Keys(kOther).size(), 1u);
  EXPECT_EQ(Keys(kOther)[0].values[1], 11);
}

// Each counter operation, of any meter count, sums its values into its meters; a meter out of range among
// them is dropped alone and the update refused once.
TEST_F(LocalStatsEngine, EveryCounterOperationSumsEachOfItsMeters) {
  const std::string key = "0A.00.00.01";
  const int n = static_cast<int>(key.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  const uint32_t word = veltor::KeyHashWord(key.data(), key.size());
  const long w = 1514;
  // The engine is a parameter because each case runs against a new one with its own datagram and
  // refusal count.
  struct Case {
    const char* what;
    std::function<void(CLocalStatsEngine&)> call;
    std::vector<std::pair<int, long>> sums;  // (meter, value) of one call; a meter past 31 is refused
  };
  // Forms that take a value expect that value, and forms that take meters only expect w. All of
  // them name the same key, whether as text, text with a length, bytes or a hash word, so each
  // must end in one identical key.
  const std::vector<Case> cases = {
      {"UpdateCounter", [&](CLocalStatsEngine& e) { e.UpdateCounter(kCounters, key.c_str(), 3, 7); }, {{3, 7}}},
      {"UpdateCounterWithLen", [&](CLocalStatsEngine& e) { e.UpdateCounterWithLen(kCounters, n, key.c_str(), 4, -8); },
       {{4, -8}}},
      {"UpdateCounter2", [&](CLocalStatsEngine& e) { e.UpdateCounter2(kCounters, n, key.c_str(), 1, 5, 9, 6); },
       {{1, 5}, {9, 6}}},
      {"UpdateCounter3, one meter out of range",
       [&](CLocalStatsEngine& e) { e.UpdateCounter3(kCounters, n, key.c_str(), 2, 1, 40, 2, 6, 3); },
       {{2, 1}, {40, 2}, {6, 3}}},
      {"UpdateCounterN of one", [&](CLocalStatsEngine& e) {
         const int m[] = {31};
         const long v[] = {12};
         e.UpdateCounterN(kCounters, n, key.c_str(), 1, m, v);
       }, {{31, 12}}},
      {"UpdateCounterN of four", [&](CLocalStatsEngine& e) {
         // The meters are deliberately out of order. The mask depends only on which are set: bits
         // 0, 2, 3 and 6 give 0x4D.
         const int m[] = {0, 2, 6, 3};
         const long v[] = {10, 11, 12, 1};
         e.UpdateCounterN(kCounters, n, key.c_str(), 4, m, v);
       }, {{0, 10}, {2, 11}, {6, 12}, {3, 1}}},
      {"UpdateCounterN of six, one meter -1", [&](CLocalStatsEngine& e) {
         // The bad meter sits in the middle, so meter 5 receiving its 6 shows that the loop
         // carries on past a dropped meter.
         const int m[] = {0, 1, 2, 3, -1, 5};
         const long v[] = {1, 2, 3, 4, 5, 6};
         e.UpdateCounterN(kCounters, n, key.c_str(), 6, m, v);
       }, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {-1, 5}, {5, 6}}},
      {"UpdateCounterHashed", [&](CLocalStatsEngine& e) { e.UpdateCounterHashed(kCounters, word, key.c_str(), 7, 2); },
       {{7, 2}}},
      {"UpdateCounterHashed2", [&](CLocalStatsEngine& e) {
         e.UpdateCounterHashed2(kCounters, word, key.c_str(), 0, -4, 31, 9);
       }, {{0, -4}, {31, 9}}},
      {"UpdateCounterBytes", [&](CLocalStatsEngine& e) { e.UpdateCounterBytes(kCounters, key.c_str(), 5); }, {{5, w}}},
      {"UpdateCounterOne", [&](CLocalStatsEngine& e) { e.UpdateCounterOne(kCounters, n, key.c_str(), 6); }, {{6, w}}},
      {"UpdateCounterBin", [&](CLocalStatsEngine& e) { e.UpdateCounterBin(kCounters, n, bytes, 1, 2); },
       {{1, w}, {2, w}}},
      {"UpdateCounterBin2", [&](CLocalStatsEngine& e) { e.UpdateCounterBin2(kCounters, n, bytes, 1, 2, 3); },
       {{1, w}, {2, w}, {3, w}}},
      {"UpdateCounterBytesHashed", [&](CLocalStatsEngine& e) { e.UpdateCounterBytesHashed(kCounters, word, key.c_str(), 8); },
       {{8, w}}},
  };
  for (const Case& c : cases) {
    // A new datagram per case starts with an empty accumulator. The fixture's m_engine is not
    // given it, so this test makes its calls through the local engine only.
    m_datagram = std::make_unique<CXDatagram>(&m_table);
    m_datagram->SetWireLength(static_cast<uint32_t>(w));
    CLocalStatsEngine engine(m_datagram.get(), "pipe0");
    // Called twice so that a form which overwrites instead of summing would show half the expected
    // value.
    c.call(engine);
    c.call(engine);
    uint32_t mask = 0;
    std::vector<int64_t> values(32, 0);
    uint64_t refused = 0;
    for (const auto& [meter, value] : c.sums) {
      if (meter < 0 || meter > 31) {
        // Assigned rather than added: a call is refused once however many of its meters are bad,
        // and there are two calls. Skipping the rest also keeps an invalid meter out of the shift
        // and the index below.
        refused = 2;
        continue;
      }
      mask |= 1u << meter;
      values[meter] += 2 * value;
    }
    const auto keys = Keys(kCounters);
    ASSERT_EQ(keys.size(), 1u) << c.what;
    EXPECT_EQ(keys[0].key, key) << c.what;
    EXPECT_EQ(keys[0].mask, mask) << c.what;
    // Meters outside the mask are not compared, as their values carry no meaning.
    for (int m = 0; m < 32; ++m)
      if (mask & (1u << m)) {
        EXPECT_EQ(keys[0].values[m], values[m]) << c.what << " meter " << m;
      }
    EXPECT_EQ(engine.Refused(), refused) << c.what;
  }
}

TEST_F(LocalStatsEngine, ReportsBecomeRecordsStampedWithTheDatagramsTime) {
  // Raw updates bypass the accumulator, so two equal calls leave two separate records instead of
  // one sum.
  m_engine.UpdateCounterRaw(kCounters, "K", 2, 5);
  m_engine.UpdateCounterRaw(kCounters, "K", 2, 5);
  m_engine.UpdateFlowRaw(kFlows, kFlowKey, 1, 3);
  m_engine.SetFlowDuration(kFlows, kFlowKey, 1500);
  m_engine.SetFlowState(kFlows, kFlowKey, 4);
  m_engine.AddFlowEdges(kFlowKey, kOther, "VERTEX");
  m_engine.AddAlertEx(kCounters, kFlowKey, "SIG-1234567890123456", "class", 2, "TA0001", "T1059", "T1059.001");
  m_engine.UpdateFlowMX(kFlows, kFlowKey, 31);

  const auto records = Records();
  // Records stand in call order: two raw counter updates, one raw flow update, duration, state,
  // six edges, alert and multiplexed update, 13 in all. The indexes below rely on this.
  ASSERT_EQ(records.size(), 13u);
  for (int i : {0, 1}) {
    EXPECT_EQ(records[i]->msgtype, PM_COUNTER_GROUP_UPDATE_STAT);
    EXPECT_EQ(records[i]->msgsize, 112);
  }
  EXPECT_EQ(records[2]->msgtype, PM_SESSION_GROUP_UPDATE_STAT);
  EXPECT_EQ(records[2]->msgsize, 112);
  const auto* duration = PMSCast<PMS_SESSION_DURATION_UPDATE>(records[3]);
  // The duration is in milliseconds and counts back from the datagram's time: 100.2 s less 1.5 s
  // is 98.7 s, so the seconds lose 2 and the microseconds become 700000.
  EXPECT_EQ(duration->first.tv_sec, 98);
  EXPECT_EQ(duration->first.tv_usec, 700000);
  EXPECT_EQ(duration->last.tv_sec, 100);
  EXPECT_EQ(duration->last.tv_usec, 200000);
  EXPECT_EQ(records[4]->tv.tv_sec, 100);
  // A state change leaves its record and also marks the datagram with this flag.
  EXPECT_TRUE(m_datagram->Flags() & CLocalStatsEngine::kFlagFlowState);

  // One call links the vertex with both hosts and the second port, first with the vertex as the
  // target and then reversed. The first port, p-9C40, gets no edge.
  const std::vector<std::pair<std::string, std::string>> edges = {
      {"0A.00.00.01", "VERTEX"}, {"0A.00.00.02", "VERTEX"}, {"p-0050", "VERTEX"},
      {"VERTEX", "0A.00.00.01"}, {"VERTEX", "0A.00.00.02"}, {"VERTEX", "p-0050"}};
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto* edge = PMSCast<PMS_EDGE1>(records[5 + i]);
    EXPECT_EQ(records[5 + i]->msgtype, PM_EDGE1);
    EXPECT_EQ(edge->subject_key, edges[i].first);
    EXPECT_EQ(edge->vertex_key, edges[i].second);
  }
  EXPECT_TRUE(IsEqualIID(PMSCast<PMS_EDGE1>(records[5])->subject, CLocalStatsEngine::kHostsGroup));
  EXPECT_TRUE(IsEqualIID(PMSCast<PMS_EDGE1>(records[7])->subject, CLocalStatsEngine::kAppsGroup));

  const auto* alert = PMSCast<PMS_ALERT_UPDATE>(records[11]);
  EXPECT_STREQ(alert->src_addr, "0A.00.00.01");
  EXPECT_STREQ(alert->dst_port, "p-0050");
  EXPECT_STREQ(alert->sig_id, "SIG-12345678901");  // 15 characters at most
  EXPECT_STREQ(alert->mitre_subtechnique, "T1059.001");
  EXPECT_EQ(alert->alert_time.tv_sec, 100);

  // The multiplexed flow update uses the counter structure and is told apart by its message type.
  // It holds one value per meter, and the mask says that only meter 31 counts.
  const auto* mx = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT_MULTIPLEX>(records[12]);
  EXPECT_EQ(records[12]->msgtype, PM_SESSION_GROUP_UPDATE_STAT_MULTIPLEX);
  EXPECT_EQ(mx->meter_mask, 1u << 31);
  EXPECT_EQ(mx->values[31], 1514);
}

TEST_F(LocalStatsEngine, ActsOnTheDatagramAndTheFlowInContext) {
  m_engine.SetDisposition(2);
  EXPECT_FALSE(m_datagram->Flags() & 0x400);
  // Bit 0x1 is set beforehand to show that disposition 3 clears it while setting 0x2 and 0x400;
  // disposition 2 above leaves 0x400 clear.
  m_datagram->SetFlags(0x1);
  m_engine.SetDisposition(3);
  EXPECT_EQ(m_datagram->Flags() & 0x403, 0x402u);

  char name[8];
  CLocalStatsEngine named(nullptr, "pipeline-eleven");
  // The name is cut to the buffer: 8 bytes hold 7 characters and the terminator.
  named.GetInstanceID(name, sizeof name);
  EXPECT_STREQ(name, "pipelin");
  // Starts out non-null so that the check can tell the pointer was cleared on failure.
  void* out = &name;
  EXPECT_EQ(m_engine.QueryInterface(kCounters, &out), KOVA_E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  long seconds = 0;
  m_engine.GetCurrentTime(&seconds);
  EXPECT_EQ(seconds, 100);

  // Stands in for the flow and notes which calls the engine passes on, so the test can tell a
  // forwarded call from an ignored one.
  struct Flow : IMeteredFlow {
    const char* FlowKey() const override { return kFlowKey; }
    bool AttachFlowProcCounter(const char* key, int, const GUID&, int meter) override {
      attached.push_back(std::string(key) + "/" + std::to_string(meter));
      return true;
    }
    void DetachFlowProc(const GUID&) override { ++detached; }
    void DisableReassembly() override { stopped = true; }
    std::vector<std::string> attached;
    int detached = 0;
    bool stopped = false;
  } flow;

  // Outside flow context, and for another flow's key, nothing happens.
  EXPECT_EQ(m_engine.AddFlowProcCounter(kFlows, kFlowKey, kCounters, "KEY", 1, 0), KOVA_S_OK);
  m_engine.SetFlow(&flow);
  m_engine.AddFlowProcCounter(kFlows, "11A:0A.00.00.09:p-0001_0A.00.00.02:p-0050", kCounters, "KEY", 1, 0);
  m_engine.DisableReassembly("11A:0A.00.00.09:p-0001_0A.00.00.02:p-0050");
  EXPECT_TRUE(flow.attached.empty());
  EXPECT_FALSE(flow.stopped);

  veltor::test::TempDir dir;
  // Must exist before the calls below, since it has to catch the line logged for the oversized
  // key.
  veltor::test::LogCapture log(dir / "log");
  m_engine.AddFlowProcCounter(kFlows, kFlowKey, kCounters, "KEY", 1, 0);
  // A key of 64 characters already reaches the limit, so it is logged and not attached; 63 is the
  // longest that passes.
  m_engine.AddFlowProcCounter(kFlows, kFlowKey, kCounters, std::string(64, 'K').c_str(), 1, 0);
  // Reaches the flow as DetachFlowProc, which is what the detached count shows.
  m_engine.ResetFlowCounter(kFlows, kCounters, kFlowKey);
  m_engine.DisableReassembly(kFlowKey);
  EXPECT_EQ(flow.attached, std::vector<std::string>{"KEY/1"});
  EXPECT_EQ(flow.detached, 1);
  EXPECT_TRUE(flow.stopped);
  EXPECT_TRUE(log.Has("Ignoring AddFlowProcCounter key too big max=64, val=64, k="));
  bool inFlow = false;
  m_engine.InFlowContext(&inFlow);
  EXPECT_TRUE(inFlow);
}

TEST_F(LocalStatsEngine, FrontEndMessagesReachEveryQueueOrAreFreed) {
  CPMSQueueArray sink(0);
  sink.AddQueue();
  sink.AddQueue();
  // There is no datagram here: posting to the front end needs only the sink.
  CLocalStatsEngine engine(static_cast<IDatagramSupply*>(nullptr), nullptr);
  engine.SetMessageSink(&sink);
  const char payload[] = "hello";
  // The size counts the terminator, 6 bytes in all, and the payload is compared over that length.
  engine.PostMessageFrontend(kCounters, kOther, sizeof payload, payload);
  for (int q : {0, 1}) {
    // Each queue must deliver the message, and the test frees what it pops.
    PMS_BASE* rec = sink.TryPop(q);
    ASSERT_NE(rec, nullptr);
    const auto* bcast = PMSCast<PMS_BROADCAST_TO_CLSID>(rec);
    EXPECT_TRUE(IsEqualIID(bcast->msg_guid, kCounters));
    EXPECT_TRUE(IsEqualIID(bcast->src_guid, kOther));
    EXPECT_EQ(std::memcmp(bcast->payload, payload, sizeof payload), 0);
    FreePMS(rec);
  }
  // Without a sink the record is freed (LeakSanitizer watches), and a bad length is refused.
  CLocalStatsEngine lonely(static_cast<IDatagramSupply*>(nullptr), nullptr);
  lonely.PostMessageFrontend(kCounters, kOther, sizeof payload, payload);
  // Only the negative length counts as refused. The call before it, which merely lacked a sink,
  // leaves the count at zero.
  lonely.PostMessageFrontend(kCounters, kOther, -1, payload);
  EXPECT_EQ(lonely.Refused(), 1u);
}

}  // namespace
