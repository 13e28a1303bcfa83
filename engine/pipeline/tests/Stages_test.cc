// Slabs and the generic and output stages, one slab at a time on the test's thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/tests/PMSTestUtil.h"
#include "engine/pipeline/tests/support/PipelineRig.h"

namespace veltor::test {
namespace {

using namespace veltor::packetpipe;

struct SlabRig {
  TempDir logDir;
  LogCapture log{logDir / "engine.log"};
  HostTree tree{{}};
  CXPlugInManager manager{tree.config, -1};
  CPMSQueueArray frontEnd{0};

  std::unique_ptr<CPipeContext> Slab(int blocks = 64, int pipe = 0, int index = 0, const char* prefix = "tst") {
    return std::make_unique<CPipeContext>(&manager, blocks, pipe, index, prefix, &frontEnd);
  }
};

// A datagram in its own block with a time stamp, carrying the given records.
CXDatagram* Carrying(CPipeContext& slab, std::initializer_list<PMS_BASE*> records, uint32_t sec = 1000) {
  CXDatagram* d = slab.NewDatagram();
  d->SetTimestamp(sec, 0);
  for (PMS_BASE* r : records) d->Records().push_back(r);
  slab.PushDatagram(d);
  return d;
}

PMS_BASE* Counter(const char* key, uint32_t sec = 1000) {
  const timeval tv{sec, 0};
  return NewPMS_CGU(&kSeqGroup, key, 0, &tv, 1);
}

PMS_BASE* WithHash(uint16_t hash) {
  PMS_BASE* r = Counter("k");
  r->keyhash = hash;
  return r;
}

TEST(Slab, BlocksRunOutCleanlyAndDatagramsOfTheirOwnAreFreed) {
  SlabRig rig;
  auto slab = rig.Slab();
  EXPECT_EQ(slab->StatsPath(), rig.tree.runDir + "/tstpipe_00");
  EXPECT_TRUE(slab->TryTake());
  slab->BeginSlab();
  for (int i = 0; i < 64; ++i) ASSERT_NE(slab->NextSlab(), nullptr);
  EXPECT_EQ(slab->NextSlab(), nullptr);
  EXPECT_TRUE(rig.log.Has("NextSlab() overshot pos = 64 max=64"));
  Carrying(*slab, {Counter("a")});  // freed with its record at ClearSlab
  EXPECT_EQ(slab->DatagramCount(), 1u);
  EXPECT_EQ(slab->SlabSeconds(), 1000u);
  CFilterJanitor janitor;
  EXPECT_EQ(janitor(slab.get()), nullptr);
  EXPECT_TRUE(slab->IsFree());
  EXPECT_EQ(slab->DatagramCount(), 0u);
  EXPECT_EQ(slab->BlocksUsed(), 0);
}

// A ring hands out its slabs in turn; kept to their takers, a thread gets back the slab it took last when that
// one is free, and walks the ring when it is not.
TEST(Slab, ARingTakesInTurnOrGivesEachThreadItsOwnSlabBack) {
  SlabRig rig;
  CFilterJanitor janitor;
  for (bool keepOwn : {false, true}) {
    SCOPED_TRACE(keepOwn ? "own slab" : "in turn");
    CSlabRing ring(3, &rig.manager, 4, 0, "tst", &rig.frontEnd);
    ring.KeepOwnSlab(keepOwn);
    auto takeOnOtherThread = [&ring] {
      CPipeContext* slab = nullptr;
      std::thread([&] { slab = ring.Take(); }).join();
      return slab;
    };
    CPipeContext* mine = ring.Take();
    EXPECT_EQ(mine->SlabIndex(), 0);
    ring.PassedOutput(*mine);
    janitor(mine);
    CPipeContext* again = ring.Take();
    EXPECT_EQ(again->SlabIndex(), keepOwn ? 0 : 1);
    CPipeContext* other = takeOnOtherThread();
    EXPECT_EQ(other->SlabIndex(), keepOwn ? 1 : 2);
    EXPECT_EQ(ring.SlabsBeforeOutput(), 2);
    ring.PassedOutput(*again);
    ring.PassedOutput(*other);
    EXPECT_EQ(ring.SlabsBeforeOutput(), 0);
    janitor(again);
    janitor(other);
    if (keepOwn) {
      // Another thread takes this thread's slab: this one walks the ring on from the slab taken last.
      CPipeContext* next = takeOnOtherThread();
      CPipeContext* own = takeOnOtherThread();
      CPipeContext* walked = ring.Take();
      EXPECT_EQ(next->SlabIndex(), 2);
      EXPECT_EQ(own->SlabIndex(), 0);
      EXPECT_EQ(walked->SlabIndex(), 1);
      for (CPipeContext* slab : {next, own, walked}) janitor(slab);
    }
  }
}

// The slabs after the first are built at once: each still stands at its own index with its own file and
// front-end queue, and one that fails to build fails the ring once every other builder has ended.
TEST(Slab, ARingBuildsItsSlabsAtOnceAndFailsWithTheFirstError) {
  SlabRig rig;
  {
    CSlabRing ring(8, &rig.manager, 4, 0, "tst", &rig.frontEnd);
    ASSERT_EQ(ring.size(), 8u);
    std::set<int> queues;
    for (size_t i = 0; i < ring.size(); ++i) {
      EXPECT_EQ(ring[i].SlabIndex(), static_cast<int>(i));
      EXPECT_EQ(ring[i].StatsPath(), rig.tree.runDir + "/tstpipe_0" + std::to_string(i));
      queues.insert(ring[i].FrontEndQueue());
    }
    EXPECT_EQ(queues.size(), 8u);
    ASSERT_TRUE(rig.frontEnd.Broadcast(Counter("every slab")));
    for (size_t i = 0; i < ring.size(); ++i) {
      PMS_BASE* copy = rig.frontEnd.TryPop(ring[i].FrontEndQueue());
      EXPECT_NE(copy, nullptr) << "slab " << i;
      FreePMS(copy);
    }
  }
  // A directory where slab 5's statistics file goes.
  ASSERT_EQ(mkdir((rig.tree.runDir + "/tst-1pipe_05").c_str(), 0755), 0);
  EXPECT_THROW(CSlabRing(8, &rig.manager, 4, 1, "tst-1", &rig.frontEnd), std::domain_error);
  EXPECT_TRUE(rig.log.Has("Cannot open mmap file for stats " + rig.tree.runDir + "/tst-1pipe_05"));
}

// Two capture stages of one kind keep their files apart by their prefixes, which carry their instance; the
// contexts' names carry the pipe.
TEST(Slab, CaptureStagesOfOneKindKeepTheirOwnFiles) {
  SlabRig rig;
  auto a = rig.Slab(4, 0, 3, "tst-0"), b = rig.Slab(4, 1, 3, "tst-1");
  EXPECT_EQ(a->StatsPath(), rig.tree.runDir + "/tst-0pipe_03");
  EXPECT_EQ(b->StatsPath(), rig.tree.runDir + "/tst-1pipe_03");
  a->GetFilterStats("GCU", CFilterGCU::kFields)[0] = 11;
  b->GetFilterStats("GCU", CFilterGCU::kFields)[0] = 22;
  EXPECT_EQ(a->GetFilterStats("GCU", nullptr)[0], 11u);
  EXPECT_EQ(a->Name(), std::string("00-03"));
  EXPECT_EQ(b->Name(), std::string("01-03"));
}

TEST(Slab, TheQueueReportShowsTheDropShareOfWhatWasTried) {
  struct Case {
    uint32_t end;
    uint64_t drops, tries;
    const char* line;  // null: no report
  } cases[] = {
      {0, 5, 100, nullptr},                                           // no datagram: no report
      {61, 5, 100, "Pipeline PMS stats : queuedrop=5,trypush=100(5%)"},
      {61, 1, 100, "Pipeline PMS stats : queuedrop=1,trypush=100(1%)"},
      {60, 5, 100, nullptr},                                          // exactly 60 s after the last report
  };
  for (const Case& c : cases) {
    SlabRig rig;
    auto slab = rig.Slab(4);
    slab->BeginSlab();
    if (c.end) Carrying(*slab, {}, c.end);
    slab->m_pmsDrops = c.drops;
    slab->m_pmsTriedPushes = c.tries;
    slab->ClearSlab();
    if (c.line) {
      EXPECT_TRUE(rig.log.Has(c.line)) << rig.log.text();
      EXPECT_EQ(slab->m_pmsDrops, 0u);
    } else {
      EXPECT_FALSE(rig.log.Has("Pipeline PMS stats")) << c.end;
    }
  }
}

TEST(MeterStage, SkipsMarkedDatagramsAndMetersOnesAddedWhileMetering) {
  SlabRig rig;
  TestStatsEngines engines;
  auto slab = rig.Slab(8);
  InstallTestProtocols(slab->PluginContext().m_protocolTables);
  for (int i = 0; i < 5; ++i) {
    CXDatagram* d = Carrying(*slab, {});
    d->SetWireLength(100);
    if (i < 2) d->SetFlags(static_cast<int>(CXDatagram::kSkipMeters));
  }
  CFilterGCU meter;
  meter(slab.get());
  const uint64_t* page = slab->GetFilterStats(CFilterGCU::kPage, CFilterGCU::kFields);
  EXPECT_EQ(page[CFilterGCU::kPackets], 3u);
  EXPECT_EQ(page[CFilterGCU::kWire], 300u);
  slab->ClearSlab();
}

TEST(FeedbackStage, GroupSetsAreBoundedPerSlabAndOtherRecordsShareOneCarrier) {
  SlabRig rig;
  TestStatsEngines engines;
  CPMSQueue feedback(100);
  const timeval zero{0, 0};
  for (int i = 0; i < 5; ++i) {
    PMS_BASE* inner[] = {Counter("g1"), Counter(""), Counter("g2")};
    feedback.push(NewPMS_GROUPSET(&kSeqGroup, &zero, 3, inner));
    for (PMS_BASE* r : inner) FreePMS(r);
  }
  feedback.push(Counter("plain", 0));
  auto slab = rig.Slab(4);
  slab->BeginSlab();
  Carrying(*slab, {}, 4242);
  CFilterFBQ fbq("", &feedback, 2);
  fbq(slab.get());
  // Two group sets, each metered into its own datagram (the empty key is skipped); three wait.
  ASSERT_EQ(slab->DatagramCount(), 3u);
  EXPECT_EQ(feedback.size(), 4);
  for (size_t i = 1; i < 3; ++i) {
    CXDatagram* d = slab->DatagramAt(i);
    EXPECT_EQ(d->m_seconds, 4242u);
    ASSERT_EQ(d->Records().size(), 2u);
    EXPECT_STREQ(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(static_cast<PMS_BASE*>(d->Records()[1]))->key, "g2");
  }
  EXPECT_EQ(slab->GetFilterStats(CFilterFBQ::kPage, CFilterFBQ::kFields)[CFilterFBQ::kQueueSize], 6u);
  // The next slab drains the rest: the plain record rides in a carrier stamped with the slab time.
  slab->ClearSlab();
  slab->BeginSlab();
  Carrying(*slab, {}, 5000);
  CFilterFBQ all("", &feedback, 500);
  all(slab.get());
  EXPECT_EQ(feedback.size(), 0);
  ASSERT_EQ(slab->DatagramCount(), 5u);
  CXDatagram* carrier = slab->DatagramAt(4);
  ASSERT_EQ(carrier->Records().size(), 1u);
  EXPECT_EQ(static_cast<PMS_BASE*>(carrier->Records()[0])->tv.tv_sec, 5000);
  slab->ClearSlab();
}

// A record that carries its key's hash word is metered by that word (the stand-in engine skips a word that
// is not its key's), one without has its key hashed; both reach the same key. One engine serves the drain.
TEST(FeedbackStage, GroupSetRecordsWithTheirKeyWordsAreMeteredByIt) {
  SlabRig rig;
  TestStatsEngines engines;
  CPMSQueue feedback(10);
  const timeval zero{0, 0};
  PMS_BASE* inner[] = {Counter("host-a"), Counter("host-a"), Counter("host-b")};
  const auto carry = [](PMS_BASE* r, const char* wordOf) {
    r->flags |= PMS_KEYWORD_SET;
    PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(r)->reserved = PMSKeyWord(wordOf, strlen(wordOf));
  };
  carry(inner[0], "host-a");
  carry(inner[2], "host-c");  // a word of another key: not metered as host-b
  feedback.push(NewPMS_GROUPSET(&kSeqGroup, &zero, 3, inner));
  feedback.push(NewPMS_GROUPSET(&kSeqGroup, &zero, 1, inner));
  for (PMS_BASE* r : inner) FreePMS(r);
  auto slab = rig.Slab(4);
  slab->BeginSlab();
  CFilterFBQ fbq("", &feedback, 10);
  fbq(slab.get());
  ASSERT_EQ(slab->DatagramCount(), 2u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < 2; ++i)
    for (void* r : slab->DatagramAt(i)->Records())
      keys.push_back(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(static_cast<PMS_BASE*>(r))->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host-a", "host-a", "host-a"}));
  slab->ClearSlab();
}

// Two back ends pack their feedback into the one queue: each batch is metered whole, record by record in its
// back end's order, as if each record had come alone; a plain record of a batch rides in the carrier as a
// copy. The chunk is checked between batches, so a batch may run over it.
TEST(FeedbackStage, BatchesOfSeveralBackEndsAreMeteredWholeInEachBackEndsOrder) {
  SlabRig rig;
  TestStatsEngines engines;
  CPMSQueue feedback(100);
  CNBQueue a, b;
  a.Init(&feedback);
  b.Init(&feedback);
  const timeval zero{0, 0};
  const auto groupSet = [&](const char* key) {
    PMS_BASE* inner[] = {Counter(key)};
    PMS_BASE* set = NewPMS_GROUPSET(&kSeqGroup, &zero, 1, inner);
    FreePMS(inner[0]);
    return set;
  };
  veltor::test::Pack(a, groupSet("a1"));
  veltor::test::Pack(b, groupSet("b1"));
  veltor::test::Pack(a, groupSet("a2"));
  veltor::test::Pack(b, groupSet("b2"));
  veltor::test::Pack(a, Counter("a-plain", 0));
  veltor::test::Pack(a, groupSet("a3"));
  b.SendPacked();
  a.SendPacked();
  feedback.push(groupSet("alone"));
  ASSERT_EQ(feedback.size(), 3);
  auto slab = rig.Slab(4);
  slab->BeginSlab();
  Carrying(*slab, {}, 4242);
  CFilterFBQ fbq("", &feedback, 4);
  fbq(slab.get());
  EXPECT_EQ(feedback.size(), 1);  // five group sets metered: the chunk of four ran over by the second batch
  std::vector<std::string> keys;
  for (size_t i = 1; i < slab->DatagramCount(); ++i)
    for (void* r : slab->DatagramAt(i)->Records())
      keys.push_back(PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(static_cast<PMS_BASE*>(r))->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b1", "b2", "a1", "a2", "a3", "a-plain"}));
  CXDatagram* carrier = slab->DatagramAt(slab->DatagramCount() - 1);
  ASSERT_EQ(carrier->Records().size(), 1u);
  EXPECT_EQ(static_cast<PMS_BASE*>(carrier->Records()[0])->tv.tv_sec, 4242);
  slab->ClearSlab();
  feedback.FreeAll();
}

TEST(FeedbackStage, DrainChunkZeroOnlyReportsAndNoEngineDropsGroupSetsLoudly) {
  SlabRig rig;
  CPMSQueue feedback(10);
  const timeval tv{7, 0};
  PMS_BASE* inner[] = {Counter("g")};
  feedback.push(NewPMS_GROUPSET(&kSeqGroup, &tv, 1, inner));
  FreePMS(inner[0]);
  auto slab = rig.Slab(4);
  CFilterFBQ none("", &feedback, 0);
  none(slab.get());
  EXPECT_EQ(feedback.size(), 1);
  EXPECT_EQ(slab->GetFilterStats(CFilterFBQ::kPage, nullptr)[CFilterFBQ::kQueueSize], 1u);
  CFilterFBQ fbq("", &feedback, 10);
  fbq(slab.get());
  EXPECT_EQ(feedback.size(), 0);
  EXPECT_EQ(fbq.LostGroupSets(), 1u);
  EXPECT_TRUE(rig.log.Has("[FBQ] Group set dropped: no stats engine to meter it (lost=1)"));
}

TEST(OutputStage, RoutesByKeyHashAndCopiesStateUpdatesToEveryQueue) {
  SlabRig rig;
  CAnalysisQueues queues(8, 100);
  auto slab = rig.Slab(4);
  const timeval tv{1, 0};
  char payload[8] = "state";
  Carrying(*slab, {WithHash(0x1236), NewPMS_CUSTOM_STATE_UPDATE(&kSeqGroup, &tv, sizeof payload, payload)});
  CXDatagram* kept = Carrying(*slab, {WithHash(0)});
  kept->SetFlags(static_cast<int>(CXDatagram::kNoDelivery));  // its record goes with it
  CFilterMsgOutput output(8, queues.Queues(), 1);
  output(slab.get());
  EXPECT_EQ(queues[6].size(), 2);  // 0x1236 & 7 = 6, and its copy of the state update
  for (int q = 0; q < 8; ++q) {
    if (q == 6) continue;
    EXPECT_EQ(queues[q].size(), 1) << q;
  }
  EXPECT_EQ(slab->m_pmsTriedPushes, 1u);
  CAnalysisQueues four(4, 10);
  Carrying(*slab, {WithHash(0x1236)});
  CFilterMsgOutput output4(4, four.Queues(), 1);
  output4(slab.get());
  EXPECT_EQ(four[2].size(), 1);
  slab->ClearSlab();
}

TEST(OutputStage, AFullQueueCountsEveryLostRecord) {
  SlabRig rig;
  auto slab = rig.Slab(4);
  std::vector<PMS_BASE*> records;
  CAnalysisQueues queues(1, 10);
  CXDatagram* d = Carrying(*slab, {});
  for (int i = 0; i < 30; ++i) d->Records().push_back(WithHash(static_cast<uint16_t>(i)));
  CFilterMsgOutput output(1, queues.Queues(), 1);
  output(slab.get());
  const uint64_t* page = slab->GetFilterStats(CFilterMsgOutput::kPage, nullptr);
  EXPECT_EQ(page[kPushed], 10u);
  EXPECT_EQ(page[kBlocks], 1u);
  EXPECT_EQ(page[kDrops], 20u);
  EXPECT_EQ(slab->m_pmsDrops, 20u);
  EXPECT_EQ(slab->m_pmsTriedPushes, 30u);
  EXPECT_TRUE(rig.log.Has("[MOUTQ] Seeing too many drops try_push=30 dropped=20"));
  slab->ClearSlab();
}

TEST(OutputStage, BatchesSmallRecordsAndSendsLargeOnesAlone) {
  SlabRig rig;
  auto slab = rig.Slab(4);
  CAnalysisQueues queues(1, 10);
  PMS_ALERT_UPDATE* alert = NewPMS_ALERT_UPDATE();
  Carrying(*slab, {WithHash(1), WithHash(2), &alert->head, WithHash(3)});
  CFilterMsgOutputBatch output(1, queues.Queues(), 65536);
  output(slab.get());
  PMS_BASE* got[3] = {};
  ASSERT_EQ(queues[0].size(), 3);
  for (PMS_BASE*& r : got) queues[0].try_pop(r);
  EXPECT_EQ(got[0]->msgtype, PM_BATCH);
  EXPECT_EQ(PMSCast<PMS_BATCH>(got[0])->count, 2u);
  EXPECT_EQ(got[1]->msgtype, PM_ALERT_UPDATE);
  EXPECT_EQ(got[2]->msgtype, PM_BATCH);
  EXPECT_EQ(PMSCast<PMS_BATCH>(got[2])->count, 1u);
  for (PMS_BASE* r : got) FreePMS(r);
  EXPECT_EQ(slab->GetFilterStats(CFilterMsgOutputBatch::kPage, nullptr)[kPushed], 4u);
  slab->ClearSlab();
}

// What a queue holds, batches unpacked: each record's bytes, its embedded mark and a state update's pointer
// to its own payload cleared.
std::vector<std::string> Unpacked(CPMSQueue& queue, size_t* batches = nullptr) {
  std::vector<std::string> out;
  auto bytes = [](const PMS_BASE* r) {
    std::string b(reinterpret_cast<const char*>(r), r->msgsize);
    reinterpret_cast<PMS_BASE*>(b.data())->flags &= static_cast<uint16_t>(~PMS_BATCH_EMBEDDED);
    if (r->msgtype == PM_CUSTOM_STATE_UPDATE)
      std::memset(b.data() + offsetof(PMS_CUSTOM_STATE_UPDATE, payload), 0, sizeof(const uint8_t*));
    return b;
  };
  PMS_BASE* r = nullptr;
  while (queue.try_pop(r)) {
    if (r->msgtype == PM_BATCH) {
      if (batches) ++*batches;
      PMSBatchForEach(PMSCast<PMS_BATCH>(r), [&](const PMS_BASE* inner) { out.push_back(bytes(inner)); });
    } else {
      out.push_back(bytes(r));
    }
    FreePMS(r);
  }
  return out;
}

TEST(OutputStage, PackedEveryQueueGetsTheSameRecordsInTheSameOrder) {
  // Counters of four queues around a record that travels alone (an alert), a state update for every queue
  // and one that ends the slab; over three datagrams, so that batches span datagrams. Batches of 256 bytes
  // hold two counters.
  const timeval tv{1000, 0};
  char payload[8] = "state";
  std::vector<std::vector<PMS_BASE*>> datagrams(3);
  for (uint16_t i = 0; i < 11; ++i) datagrams[0].push_back(WithHash(static_cast<uint16_t>(i * 5)));
  datagrams[0].push_back(&NewPMS_ALERT_UPDATE()->head);
  datagrams[0].back()->keyhash = 1;
  for (uint16_t i = 0; i < 9; ++i) datagrams[1].push_back(WithHash(static_cast<uint16_t>(i * 3)));
  datagrams[1].push_back(NewPMS_CUSTOM_STATE_UPDATE(&kSeqGroup, &tv, sizeof payload, payload));
  for (uint16_t i = 0; i < 7; ++i) datagrams[1].push_back(WithHash(i));
  datagrams[2].push_back(WithHash(2));
  SlabRig rig;
  auto plainSlab = rig.Slab(8, 0, 0);
  auto packedSlab = rig.Slab(8, 0, 1);
  for (const auto& records : datagrams) {
    CXDatagram* a = Carrying(*plainSlab, {});
    CXDatagram* b = Carrying(*packedSlab, {});
    for (PMS_BASE* r : records) {
      b->Records().push_back(ClonePMS(r));  // byte for byte, also where the builder left bytes unset
      a->Records().push_back(r);
    }
  }
  CAnalysisQueues plain(4, 100), packed(4, 100);
  CFilterMsgOutput plainOut(4, plain.Queues(), 0);
  CFilterMsgOutput packedOut(4, packed.Queues(), 0, 256);
  plainOut(plainSlab.get());
  packedOut(packedSlab.get());
  size_t batches = 0;
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    const std::vector<std::string> want = Unpacked(plain[q]);
    EXPECT_EQ(Unpacked(packed[q], &batches), want);
    EXPECT_FALSE(want.empty());
  }
  EXPECT_GT(batches, 4u);  // at most two counters a batch
  const uint64_t* a = plainSlab->GetFilterStats(CFilterMsgOutput::kPage, nullptr);
  const uint64_t* b = packedSlab->GetFilterStats(CFilterMsgOutput::kPage, nullptr);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(b[4 * q + kPushed], a[4 * q + kPushed]) << q;
  EXPECT_EQ(packedSlab->m_pmsTriedPushes, plainSlab->m_pmsTriedPushes);
  EXPECT_EQ(packedSlab->m_pmsDrops, 0u);
  plainSlab->ClearSlab();
  packedSlab->ClearSlab();
}

TEST(OutputStage, PackedRoomHoldsWhatTheConfiguredRecordsWould) {
  EXPECT_EQ(CFilterMsgOutput::PackedCapacity(100000, 0), 100000);
  EXPECT_EQ(CFilterMsgOutput::PackedCapacity(100000, 43200), 1000);
  EXPECT_EQ(CFilterMsgOutput::PackedCapacity(1, CFilterMsgOutput::kPackBytes), 1);
}

TEST(OutputStage, AnEmptyLastSlabStillEndsEveryQueue) {
  SlabRig rig;
  auto slab = rig.Slab(4);
  CAnalysisQueues queues(2, 1);
  slab->SetEndOfInput();
  CFilterMsgOutput output(2, queues.Queues(), 1);
  output(slab.get());
  for (int q = 0; q < 2; ++q) {
    PMS_BASE* r = nullptr;
    ASSERT_TRUE(queues[q].try_pop(r));
    EXPECT_EQ(r->msgtype, PM_PIPE_SHUTDOWN);
    FreePMS(r);
  }
  EXPECT_THROW(CFilterMsgOutput(3, queues.Queues(), 2), std::invalid_argument);
}

}  // namespace
}  // namespace veltor::test
