// The broadcast and message-monitor stages, one slab at a time on the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pipeline/ChannelStages.h"
#include "engine/pipeline/tests/support/PipelineRig.h"
#include "sdk/KovaObject.h"

namespace veltor::test {
namespace {

using namespace veltor::packetpipe;

const IID kChannel = {0x6ECC7051, 0x616B, 0x4AD8, {0x91, 0xC7, 0x40, 0xBE, 0x8B, 0x39, 0x6A, 0x26}};
// Plays two parts: the source of the broadcast messages, and the group of the resource record that
// CWatcher checks for.
const IID kSource = {0x7E570099, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

// Keeps what it heard as "<channel is kChannel>:<payload>".
class CHeard : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorChannelListener {
 public:
  BEGIN_KOVA_MAP(CHeard)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  END_KOVA_MAP()
  long OnChannelMessage(const IID& channel, unsigned int length, void* payload) override {
    // The payload is read by its length, not to a terminator: Message sends strlen(text) bytes, so
    // no zero byte follows.
    heard.push_back(std::string(IsEqualIID(channel, kChannel) ? "channel:" : "other:") +
                    std::string(static_cast<const char*>(payload), length));
    return KOVA_S_OK;
  }
  long FlushDeferredMessages() override { return KOVA_S_OK; }
  long SetDeferredMode(bool) override { return KOVA_S_OK; }
  std::vector<std::string> heard;
};

// Keeps each call as one line; on a new flow "append" it appends one more new-flow record to the datagram
// its engine is bound to.
class CWatcher : public CKovaObjectRootEx<CKovaSingleThreadModel>, public IVeltorMessageMonitor {
 public:
  BEGIN_KOVA_MAP(CWatcher)
  KOVA_INTERFACE_ENTRY(IVeltorMessageMonitor)
  END_KOVA_MAP()
  long OnNewFlow(IVeltorStatsEngine* engine, const char* key) override {
    // The cast holds only while the stage's engines are TestStatsEngine objects. The datagram's
    // seconds go into the line, so a test sees which datagram the engine was bound to during the
    // call; @0 means none.
    CXDatagram* d = static_cast<TestStatsEngine*>(engine)->Datagram();
    calls.push_back("flow " + std::string(key) + " @" + std::to_string(d ? d->m_seconds : 0));
    if (std::string(key) == "append") {
      const timeval tv{1, 0};
      // Grows the record list of the very datagram whose records are being shown to the monitors,
      // so the stage has to cope with the list changing under it.
      d->Records().push_back(NewPMS_NEW_FLOW(&tv, "appended"));
    }
    return KOVA_S_OK;
  }
  long OnResourceUpdate(IVeltorStatsEngine*, const IID* group, const char* key, const char* resource) override {
    calls.push_back(std::string("rgu ") + (IsEqualIID(*group, kSource) ? "group " : "? ") + key + " " + resource);
    return KOVA_S_OK;
  }
  long OnFlowAttribute(IVeltorStatsEngine*, const char* key, const char* name, const unsigned char* value,
                       unsigned int length) override {
    calls.push_back(std::string("attr ") + key + " " + name + "=" +
                    std::string(reinterpret_cast<const char*>(value), length));
    return KOVA_S_OK;
  }
  long OnNewFlowRecord(IVeltorStatsEngine*, const char* key, unsigned int a, unsigned int b, unsigned int c,
                       unsigned int d) override {
    calls.push_back("rec " + std::string(key) + " " + std::to_string(a) + "," + std::to_string(b) + "," +
                    std::to_string(c) + "," + std::to_string(d));
    return KOVA_S_OK;
  }
  long OnFlowUpdate(IVeltorStatsEngine*, const char* key, int meter, long value) override {
    calls.push_back("meter " + std::string(key) + " " + std::to_string(meter) + "=" + std::to_string(value));
    return KOVA_S_OK;
  }
  std::vector<std::string> calls;
};

// Holds one reference from construction to destruction. Declare it in place and don't copy it: a
// copy would release the same reference a second time.
template <class T>
struct Owned {
  Owned() {
    CKovaObject<T>::CreateInstance(&object);
    object->AddRef();
  }
  ~Owned() { object->Release(); }
  T* operator->() const { return object; }
  T* get() const { return object; }
  CKovaObject<T>* object = nullptr;
};

// Member order matters: the log file lies in logDir and the manager reads tree.config, so each is
// built after what it uses and destroyed before it. Slabs point at the manager and at broadcasts,
// so a test declares its Rig first.
struct Rig {
  TempDir logDir;
  LogCapture log{logDir / "engine.log"};
  HostTree tree{{}};
  CXPlugInManager manager{tree.config, -1};
  TestStatsEngines engines;
  CPMSQueueArray broadcasts{0};

  std::unique_ptr<CPipeContext> Slab(int pipe, int index = 0) {
    // Each pipe's capture stage names its files apart, as two heads of one run do.
    auto slab = std::make_unique<CPipeContext>(&manager, 8, pipe, index, ("tst-" + std::to_string(pipe)).c_str(),
                                               &broadcasts);
    slab->BeginSlab();
    return slab;
  }
};

const char* const kFlowKey = "06A:0A.00.00.01:p-C350_0A.00.00.02:p-0050";

PMS_BASE* Message(const char* text) { return NewPMS_BCAST(&kChannel, &kSource, strlen(text), text); }

// Two slabs share one queue array, but each must get its own copy of every broadcast, whichever
// slab the stage serves first.
TEST(BroadcastStage, EveryContextHearsEachMessageOnceAndOtherRecordsAreCountedAndFreed) {
  Rig rig;
  auto first = rig.Slab(0), second = rig.Slab(1);
  Owned<CHeard> a, b;
  first->PluginContext().m_channelListeners.push_back(a.get());
  second->PluginContext().m_channelListeners.push_back(b.get());
  CFilterBCast stage(rig.broadcasts);

  ASSERT_TRUE(rig.broadcasts.Broadcast(Message("template-1")));
  const timeval tv{1, 0};
  // A record that is no message, placed between two messages: it must reach no listener and must
  // not stop the second message from being heard.
  ASSERT_TRUE(rig.broadcasts.Broadcast(NewPMS_CGU(&kSeqGroup, "not a message", 0, &tv, 1)));
  ASSERT_TRUE(rig.broadcasts.Broadcast(Message("template-2")));
  stage(first.get());
  stage(first.get());  // an empty queue: nothing more
  EXPECT_EQ(a->heard, (std::vector<std::string>{"channel:template-1", "channel:template-2"}));
  EXPECT_TRUE(b->heard.empty()) << "each context pops only its own queue";
  stage(second.get());
  EXPECT_EQ(b->heard, a->heard);

  // The counts are per slab, not summed: each queue got three records, so each page shows 2
  // broadcasts and 1 discarded. The first slab's extra call on its empty queue adds nothing.
  for (auto* slab : {first.get(), second.get()}) {
    const uint64_t* page = slab->GetFilterStats(CFilterBCast::kPage, CFilterBCast::kFields);
    EXPECT_EQ(page[CFilterBCast::kBroadcasts], 2u);
    EXPECT_EQ(page[CFilterBCast::kDiscarded], 1u);
  }
  // The listeners are declared after the slabs and so go first; emptying the lists keeps the slabs
  // from being destroyed with entries for listeners already released.
  first->PluginContext().m_channelListeners.clear();
  second->PluginContext().m_channelListeners.clear();
}

TEST(BroadcastStage, AHeldArrayYieldsNothingUntilReleased) {
  Rig rig;
  // Starts with one hold, so a single DecHold opens it; the rig's own array starts with none and
  // takes broadcasts at once.
  CPMSQueueArray held(1);
  // Built by hand because Rig::Slab would tie the slab to the rig's array instead of the held one.
  auto slab = std::make_unique<CPipeContext>(&rig.manager, 8, 0, 0, "tst", &held);
  Owned<CHeard> listener;
  slab->PluginContext().m_channelListeners.push_back(listener.get());
  CFilterBCast stage(held);
  EXPECT_FALSE(held.Broadcast(Message("early"))) << "refused while held";
  held.DecHold();
  ASSERT_TRUE(held.Broadcast(Message("late")));
  // Only "late" arrives: a broadcast refused during the hold is not kept for delivery after the
  // release.
  stage(slab.get());
  EXPECT_EQ(listener->heard, std::vector<std::string>{"channel:late"});
  slab->PluginContext().m_channelListeners.clear();
}

TEST(MonitorStage, MonitorsSeeTheFlowAndResourceRecordsOfEveryDatagramWithItsEngine) {
  Rig rig;
  auto slab = rig.Slab(0);
  Owned<CWatcher> one, two;
  const timeval tv{1, 0};
  // Three bytes with the terminator; the attribute record is given length 2, so the monitors read
  // just "v1".
  const char value[] = "v1";
  CXDatagram* d1 = slab->NewDatagram();
  d1->SetTimestamp(1001, 0);
  d1->Records() = {NewPMS_NEW_FLOW(&tv, "append"),
                   NewPMS_SGU(&kSeqGroup, "f1", 3, &tv, 77),
                   NewPMS_NEW_FLOW_ATTRIBUTE(&tv, "f1", "name", value, 2),
                   NewPMS_SGAXKY(&kSeqGroup, "f1", 0, &tv, 1, "aux")};
  slab->PushDatagram(d1);
  CXDatagram* d2 = slab->NewDatagram();
  d2->SetTimestamp(1002, 0);
  slab->PushDatagram(d2);  // no records: still a datagram
  CXDatagram* d3 = slab->NewDatagram();
  d3->SetTimestamp(1003, 0);
  d3->Records() = {NewPMS_NEW_FLOWREC(&tv, kFlowKey, 10, 20, 1, 2), NewPMS_RGUPD(&kSource, &tv, "k", "http://x/", "l"),
                   NewPMS_CGU(&kSeqGroup, "counter", 0, &tv, 1)};
  slab->PushDatagram(d3);

  CFilterMMON stage;
  // Without monitors the stage does nothing, not even open its page.
  stage(slab.get());
  // The pointer is fetched once and read again after the second run, so it must refer to the live
  // counters and not to a snapshot.
  const uint64_t* page = slab->GetFilterStats(CFilterMMON::kPage, CFilterMMON::kFields);
  for (int f = CFilterMMON::kExamined; f <= CFilterMMON::kDatagrams; ++f) EXPECT_EQ(page[f], 0u) << f;

  slab->PluginContext().m_messageMonitors = {one.get(), two.get()};
  stage(slab.get());
  // Lines come in the order the datagrams were pushed, then in record order. Seven records give
  // five lines: the SGAXKY and CGU records add none here, and neither does the empty datagram.
  const std::vector<std::string> expected = {"flow append @1001", "meter f1 3=77", "attr f1 name=v1",
                                             std::string("rec ") + kFlowKey + " 10,20,1,2", "rgu group k http://x/"};
  EXPECT_EQ(one->calls, expected);
  EXPECT_EQ(two->calls, expected);
  // Four records at the start plus one from each of the two monitors. No "flow appended" line
  // shows up in either list, so a monitor is not shown what it or the other one added.
  EXPECT_EQ(d1->Records().size(), 6u) << "each monitor appended one record, which is not examined";

  struct Case {
    CFilterMMON::Field field;
    uint64_t count;
  };
  // Examined counts records once, however many monitors there are: 4 + 0 + 3 = 7. The call
  // counters grow per monitor, so the single new-flow record gives 2. Datagrams is 3 because the
  // one without records counts too.
  for (const Case& c : {Case{CFilterMMON::kExamined, 7}, Case{CFilterMMON::kNewFlow, 2},
                        Case{CFilterMMON::kNewFlowRecord, 2}, Case{CFilterMMON::kResourceUpdate, 2},
                        Case{CFilterMMON::kFlowAttribute, 4}, Case{CFilterMMON::kDatagrams, 3}})
    EXPECT_EQ(page[c.field], c.count) << CFilterMMON::kFields[c.field].label;
  // As with the listeners, the watchers are released before the slab is destroyed, so the list
  // must be emptied first.
  slab->PluginContext().m_messageMonitors.clear();
  slab->ClearSlab();
}

}  // namespace
}  // namespace veltor::test
