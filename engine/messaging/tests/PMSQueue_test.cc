// Record queues: routing, non-blocking pushes that free what they cannot queue, broadcasts, the front-end
// queue array, and many producers against one consumer per queue. Leaks of records show up in the sanitizer
// build's leak check at exit.
#include "engine/messaging/PMSQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/messaging/tests/PMSTestUtil.h"

namespace {

using namespace veltor::test;

// The builder derives the hash from the key; overwriting it lets a test choose the queue directly.
// Such a record's hash no longer matches its key "k". The caller owns the result until it is
// pushed.
PMS_BASE* Keyed(uint16_t keyhash) {
  PMS_BASE* rec = NewPMS_CGU(&kGuid1, "k", 1, &kTime, 1);
  rec->keyhash = keyhash;
  return rec;
}

// Returns null at once when the queue is empty, so it suits checks that nothing is left. A record
// it returns belongs to the caller.
PMS_BASE* Pop(CPMSQueue& q) {
  PMS_BASE* rec = nullptr;
  return q.try_pop(rec) ? rec : nullptr;
}

TEST(CAnalysisQueues, RoutesByKeyHash) {
  struct Case {
    int count;
    uint16_t keyhash;
    int queue;
  };
  // Each expected queue is the hash modulo the queue count: 0x1234 is 4660, and 4660 mod 8 is 4;
  // 0xFFFF is 65535, and 65535 mod 6 is 3. Counts that are not powers of two are included because
  // masking off low bits would misroute them.
  const Case cases[] = {
      {4, 0x0001, 1}, {4, 0x0005, 1}, {4, 0xFFFD, 1}, {4, 0x0000, 0}, {1, 0xFFFF, 0}, {8, 0x1234, 4},
      {3, 0, 0},      {3, 1, 1},      {3, 2, 2},      {3, 3, 0},      {3, 0xFFFF, 0}, {6, 0xFFFF, 3},
  };
  for (const Case& c : cases) {
    CAnalysisQueues queues(c.count, 10);
    EXPECT_EQ(queues.Route(c.keyhash), c.queue) << c.count << " queues, hash " << c.keyhash;
  }
}

TEST(CAnalysisQueues, EveryBackEndGetsItsShare) {
  for (int count = 1; count <= 12; ++count) {
    CAnalysisQueues queues(count, 10);
    std::vector<int> hits(count);
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) ++hits[queues.Route(static_cast<uint16_t>(h))];
    // The division rounds down, as a count that does not divide 65536 cannot share evenly: with 12
    // queues the floor is 5461 and four hashes are left over.
    for (int q = 0; q < count; ++q) EXPECT_GE(hits[q], 0x10000 / count) << count << " queues, queue " << q;
  }
}

TEST(CAnalysisQueues, RefusesEmptySetUps) {
  EXPECT_THROW(CAnalysisQueues(0, 10), std::invalid_argument);
  EXPECT_THROW(CAnalysisQueues(-2, 10), std::invalid_argument);
  EXPECT_THROW(CAnalysisQueues(2, 0), std::invalid_argument);
}

// TryPush takes over the record whatever it returns: after false it is already freed, and the
// caller must not touch it again. With two queues the odd hashes 1, 3 and 5 all go to queue 1, and
// 2 goes to queue 0.
TEST(CAnalysisQueues, FullQueueFreesTheRecord) {
  CAnalysisQueues queues(2, 2);
  EXPECT_TRUE(queues.TryPush(Keyed(1)));
  EXPECT_TRUE(queues.TryPush(Keyed(3)));
  EXPECT_FALSE(queues.TryPush(Keyed(5))) << "queue 1 is full";
  EXPECT_TRUE(queues.TryPush(Keyed(2))) << "queue 0 still has room";
  // A null record is refused without changing a queue, as the sizes below confirm.
  EXPECT_FALSE(queues.TryPush(nullptr));
  EXPECT_EQ(queues[1].size(), 2);
  EXPECT_EQ(queues[0].size(), 1);
  EXPECT_EQ(queues.Queues() + 1, &queues[1]);
  // Left in the queues: freed with them.
}

TEST(CAnalysisQueues, BroadcastGoesOnPastAFullQueue) {
  CAnalysisQueues queues(3, 1);
  ASSERT_TRUE(queues.TryPush(Keyed(1)));  // queue 1 is now full
  // Broadcast returns the number of queues it missed, not the number it reached, and takes over
  // the record passed in.
  EXPECT_EQ(queues.Broadcast(NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 3, "abc")), 1);
  for (int q : {0, 2}) {
    // Each popped copy is freed on its own, so the queues must not share one record; that would
    // free it twice.
    Record copy(Pop(queues[q]));
    ASSERT_NE(copy, nullptr) << "queue " << q;
    EXPECT_EQ(copy->msgtype, PM_CUSTOM_STATE_UPDATE);
    EXPECT_EQ(std::string(Ref(copy.get(), 40), 3), "abc");
  }
  // The full queue keeps its older record: a broadcast pushes nothing out to make room.
  Record filler(Pop(queues[1]));
  EXPECT_EQ(filler->msgtype, PM_COUNTER_GROUP_UPDATE_STAT);
  EXPECT_EQ(Pop(queues[1]), nullptr);
}

TEST(CAnalysisQueues, ShutdownWaitsForRoom) {
  CAnalysisQueues queues(2, 1);
  ASSERT_TRUE(queues.TryPush(Keyed(0)));
  ASSERT_TRUE(queues.TryPush(Keyed(1)));
  // Both queues are full, so PushShutdown has to wait. It runs on its own thread because this one
  // must make the room.
  std::thread pusher([&] { queues.PushShutdown("End of pipeline"); });
  PMS_BASE* rec = nullptr;
  // The queues are drained in index order. A pusher that waited for room in queue 1 before serving
  // queue 0 would hang this loop.
  for (int q = 0; q < 2; ++q) {
    queues[q].pop(rec);
    EXPECT_EQ(rec->msgtype, PM_COUNTER_GROUP_UPDATE_STAT);
    FreePMS(rec);
    queues[q].pop(rec);  // blocks until the shutdown record got its room
    EXPECT_EQ(rec->msgtype, PM_PIPE_SHUTDOWN);
    EXPECT_EQ(TextAt(rec, 32), "End of pipeline");
    FreePMS(rec);
  }
  pusher.join();
}

TEST(CNBQueue, CountsAcceptedAndDropped) {
  CPMSQueue queue(1);
  CNBQueue nb;
  // The writer borrows the queue without owning it; declared first, the queue is destroyed after
  // the writer.
  nb.Init(&queue);
  EXPECT_TRUE(nb.Push(Keyed(0)));
  EXPECT_FALSE(nb.Push(Keyed(0)));
  EXPECT_FALSE(nb.Push(Keyed(0)));
  EXPECT_EQ(nb.m_nAccepted, 1u);
  EXPECT_EQ(nb.m_nDropped, 2u);

  // Init also sets both counters back to zero, so counts do not carry over to another queue.
  nb.Init(nullptr);  // no queue: every record is freed and counted
  EXPECT_EQ(nb.m_nAccepted + nb.m_nDropped, 0u);
  EXPECT_FALSE(nb.Push(Keyed(0)));
  EXPECT_EQ(nb.m_nDropped, 1u);
}

TEST(CNBQueue, ReportsTheDropShareOfEachInterval) {
  CPMSQueue queue(997);
  CNBQueue nb;
  nb.Init(&queue);
  // With no pushes yet the share must come out as 0%, not as a division by zero.
  EXPECT_EQ(nb.StatsText("Post Flush FBQ: "), " NBQ Post Flush FBQ:  blocks=0,ok=0 Drop=0%");
  // 1000 pushes into 997 places leave 3 refused, and 3 of 1000 is the 0.3% expected below.
  for (int i = 0; i < 1000; ++i) nb.TryPush(Keyed(0));
  EXPECT_EQ(nb.StatsText("Post Flush FBQ: "), " NBQ Post Flush FBQ:  blocks=3,ok=997 Drop=0.3%");
  // Resetting clears the counts but not the queue. It is still full, so the next push is the
  // interval's only one and a 100% drop.
  nb.ResetStats();
  EXPECT_EQ(nb.m_nDropped + nb.m_nAccepted, 0u);
  EXPECT_FALSE(nb.TryPush(Keyed(0)));
  EXPECT_EQ(nb.StatsText("x"), " NBQ x blocks=1,ok=0 Drop=100%");
  // The threads below need all 997 places free for their exact counts.
  queue.FreeAll();

  // Back-end threads push at once: every record is either counted in or counted out.
  nb.Init(&queue);
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) nb.TryPush(Keyed(0));
    });
  // Nothing pops meanwhile, so the totals are exact whatever the interleaving: 4 times 500 is 2000
  // pushes, 997 fit and 1003 do not. A lost counter update would show here.
  for (auto& t : pushers) t.join();
  EXPECT_EQ(nb.m_nAccepted.load(), 997u);
  EXPECT_EQ(nb.m_nDropped.load(), 1003u);
}

// Packed records leave in batches, in the order they were packed; each counts as one push, and a batch the
// full queue refuses counts all of its records as dropped.
TEST(CNBQueue, PackedRecordsLeaveInBatchesInTheirOrderAndCountOneByOne) {
  CPMSQueue queue(2);
  CNBQueue nb;
  nb.Init(&queue);
  PMS_BASE* probe = Keyed(0);
  // These records have equal size, so one stride is enough to work out how many fit in a batch.
  const uint32_t perBatch = CNBQueue::kPackBytes / PMSBatchStride(probe);
  FreePMS(probe);
  ASSERT_GT(perBatch, 1u);
  EXPECT_EQ(nb.PackedRoom(CNBQueue::kPackBytes + 1, 0), nullptr);  // for no batch: the caller pushes it alone
  EXPECT_EQ(nb.PackedRoom(4, 0), nullptr);                          // not even a record's head
  // One record more than a batch holds: packing the last one sends the full batch. The hash serves
  // as a sequence number for the order check below.
  for (uint32_t i = 0; i <= perBatch; ++i) Pack(nb, Keyed(static_cast<uint16_t>(i)));
  ASSERT_EQ(queue.size(), 1);  // the full batch; the last record waits in the next one
  // Records are counted when their batch is sent, not when packed, so the one still waiting is
  // missing here.
  EXPECT_EQ(nb.m_nAccepted, perBatch);
  nb.SendPacked();
  nb.SendPacked();  // nothing open: nothing queued
  // Capacity counts batches, not records: two entries now hold perBatch + 1 records.
  ASSERT_EQ(queue.size(), 2);
  EXPECT_EQ(nb.m_nAccepted, perBatch + 1);
  Pack(nb, Keyed(7));
  Pack(nb, Keyed(8));
  nb.SendPacked();  // the queue is full
  EXPECT_EQ(queue.size(), 2);
  EXPECT_EQ(nb.m_nDropped, 2u);
  std::vector<uint16_t> hashes;
  PMS_BASE* rec = nullptr;
  while (queue.try_pop(rec)) {
    ASSERT_EQ(rec->msgtype, PM_BATCH);
    // The inner records are part of the batch and go when it is freed, so their hashes are copied
    // out and no pointer to them is kept.
    PMSBatchForEach(PMSCast<PMS_BATCH>(rec), [&](PMS_BASE* inner) { hashes.push_back(inner->keyhash); });
    FreePMS(rec);
  }
  // Hashes 7 and 8 from the refused batch must not turn up here.
  ASSERT_EQ(hashes.size(), perBatch + 1);
  for (uint32_t i = 0; i <= perBatch; ++i) EXPECT_EQ(hashes[i], i);

  // A record a second later than the batch's first closes it: a back end with few flows holds none long.
  CPMSQueue roomy(10);
  nb.Init(&roomy);
  // 101.0 is a full second after 100.0, so it starts the second batch. 101.5 is within a second of
  // that batch's first record and joins it, and 103.0 starts a third, which gives counts of 2, 2
  // and 1.
  const timeval times[] = {{100, 0}, {100, 900000}, {101, 0}, {101, 500000}, {103, 0}};
  for (const timeval& tv : times) Pack(nb, NewPMS_CGU(&kGuid1, "k", 1, &tv, 1));
  nb.SendPacked();
  std::vector<uint32_t> counts;
  while (roomy.try_pop(rec)) {
    counts.push_back(PMSCast<PMS_BATCH>(rec)->count);
    FreePMS(rec);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{2, 2, 1}));

  // With no queue every packed record is a drop; rebinding, or the writer's end, frees the open batch.
  nb.Init(nullptr);
  Pack(nb, Keyed(1));
  nb.SendPacked();
  EXPECT_EQ(nb.m_nDropped, 1u);
  nb.Init(&queue);
  Pack(nb, Keyed(1));
  // Binding to the same queue again still frees the open batch instead of sending it, so the next
  // send finds nothing and the queue stays empty.
  nb.Init(&queue);
  nb.SendPacked();
  EXPECT_TRUE(queue.empty());
  Pack(nb, Keyed(2));
}

TEST(ReadPMSQueueCapacity, FromTheTuningSection) {
  TempDir dir;
  const std::string file = dir / "veltorProbeConfig.xml";
  WriteFile(file,
            "<ZYDASurgeConfig><Tuning><AnalysisQueueCapacity>1234</AnalysisQueueCapacity>"
            "<FeedbackQueueCapacity>0</FeedbackQueueCapacity></Tuning></ZYDASurgeConfig>");
  EXPECT_EQ(ReadPMSQueueCapacity(file, PMS_ANALYSIS_CAPACITY_KEY, 500000), 1234);
  // A zero in the file is an error and does not fall back to the default passed as the last
  // argument.
  EXPECT_THROW(ReadPMSQueueCapacity(file, PMS_FEEDBACK_CAPACITY_KEY, 150000), std::invalid_argument);
  // Called again to look at the message, which must name the setting. If nothing were thrown this
  // block would pass silently, so the check above is needed too.
  try {
    ReadPMSQueueCapacity(file, PMS_FEEDBACK_CAPACITY_KEY, 150000);
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("//Tuning/FeedbackQueueCapacity"), std::string::npos) << e.what();
  }

  WriteFile(file,
            "<ZYDASurgeConfig><Tuning><AnalysisQueueCapacity>-5</AnalysisQueueCapacity></Tuning>"
            "</ZYDASurgeConfig>");
  EXPECT_THROW(ReadPMSQueueCapacity(file, PMS_ANALYSIS_CAPACITY_KEY, 500000), std::invalid_argument);
  // The rewritten file has no feedback setting, and only then does the default apply.
  EXPECT_EQ(ReadPMSQueueCapacity(file, PMS_FEEDBACK_CAPACITY_KEY, 150000), 150000);
}

TEST(CPMSQueueArray, HeldUntilEveryCaptureStageIsReady) {
  // The argument is the number of DecHold calls needed before the array opens.
  CPMSQueueArray array(2);
  EXPECT_EQ(array.AddQueue(), 0);
  EXPECT_EQ(array.AddQueue(), 1);
  EXPECT_EQ(array.AddQueue(), 2);

  EXPECT_FALSE(array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 2, "hi")));  // refused and freed
  array.DecHold();
  EXPECT_FALSE(array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 2, "hi")));
  array.DecHold();
  EXPECT_EQ(array.Hold(), 0);
  array.DecHold();
  EXPECT_EQ(array.Hold(), 0) << "an extra call does not close the array again";

  PMS_BASE* sent = NewPMS_BCAST(&kGuid1, &kGuid2, 3, "msg");
  EXPECT_TRUE(array.Broadcast(sent));
  std::set<PMS_BASE*> copies;
  // The three copies exist together from the broadcast on, so freeing one cannot give its address
  // to the next. A repeated address would mean a shared record.
  for (int q = 0; q < 3; ++q) {
    Record copy(array.TryPop(q));
    ASSERT_NE(copy, nullptr) << "queue " << q;
    EXPECT_EQ(copy->msgtype, PM_BROADCAST_TO_CLSID);
    EXPECT_EQ(std::string(Ref(copy.get(), 72), 3), "msg");
    EXPECT_TRUE(copies.insert(copy.get()).second);
    EXPECT_EQ(array.TryPop(q), nullptr) << "one copy per queue";
  }
  // An index outside the array gives null, the same as an empty queue.
  EXPECT_EQ(array.TryPop(3), nullptr);
  EXPECT_EQ(array.TryPop(-1), nullptr);
  // The two broadcasts refused while the array was held do not count as drops.
  EXPECT_EQ(array.Dropped(), 0u);

  // Records still queued go with the array.
  EXPECT_TRUE(array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 2, "x")));
}

TEST(CPMSQueueArray, HoldBlocksPopsToo) {
  CPMSQueueArray array(1);
  array.AddQueue();
  array.DecHold();
  ASSERT_TRUE(array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 1, "a")));
  CPMSQueueArray held(1);
  held.AddQueue();
  EXPECT_EQ(held.TryPop(0), nullptr);
  Record copy(array.TryPop(0));
  EXPECT_NE(copy, nullptr);
}

// Several producers on several threads, one consumer per analysis queue, and the consumers posting back
// through one feedback queue: every record is either delivered exactly once or counted as dropped.
TEST(PMSQueues, EveryRecordDeliveredOnceOrCountedAsDropped) {
  TempDir dir;
  const std::string config = dir / "veltorProbeConfig.xml";
  WriteFile(config,
            "<ZYDASurgeConfig><Tuning><AnalysisQueueCapacity>2000</AnalysisQueueCapacity>"
            "<FeedbackQueueCapacity>1000</FeedbackQueueCapacity></Tuning></ZYDASurgeConfig>");
  constexpr int kEngines = 4;
  constexpr int kProducers = 4;
  constexpr uint32_t kRecords = 40000;
  // Sequence numbers 0, 97, 194 and so on are broadcasts: 413 of each producer's 40000, leaving
  // 39587 keyed records. The 413 broadcasts should account for 1652 copies over four queues.
  constexpr uint32_t kBroadcastEvery = 97;

  CAnalysisQueues analysis(kEngines, ReadPMSQueueCapacity(config, PMS_ANALYSIS_CAPACITY_KEY, 500000));
  CPMSQueue feedback(ReadPMSQueueCapacity(config, PMS_FEEDBACK_CAPACITY_KEY, 150000));
  ASSERT_EQ(analysis[0].capacity(), 2000);
  ASSERT_EQ(feedback.capacity(), 1000);

  struct ProducerCounts {
    uint64_t sent = 0, dropped = 0, broadcasts = 0, copiesMissed = 0;
  };
  // Sized before the threads start, and each thread writes only its own element. The results are
  // read after the joins, so no lock is needed.
  std::vector<ProducerCounts> produced(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      char key[32];
      for (uint32_t seq = 0; seq < kRecords; ++seq) {
        if (seq % kBroadcastEvery == 0) {
          // The producer goes in the upper 32 bits and the sequence number in the lower, so ids
          // are unique across producers. Producer 2 at sequence 97 gives 2 * 2^32 + 97.
          const uint64_t id = (uint64_t(p) << 32) | seq;
          produced[p].copiesMissed += analysis.Broadcast(NewPMS_CUSTOM_STATE_UPDATE(&kGuid1, &kTime, 8, &id));
          ++produced[p].broadcasts;
          continue;
        }
        snprintf(key, sizeof key, "p%d-%u", p, seq);
        ++produced[p].sent;
        // The producer travels as the meter and the sequence number as the value, from which the
        // consumer rebuilds the same kind of id.
        if (!analysis.TryPush(NewPMS_CGU(&kGuid1, key, p, &kTime, seq))) ++produced[p].dropped;
      }
    });
  }

  struct ConsumerLog {
    std::vector<uint64_t> records, broadcasts;
    uint64_t misrouted = 0;
    // Each engine has its own writer and counters, though all of them are bound to the one
    // feedback queue.
    CNBQueue feedback;
  };
  std::vector<ConsumerLog> consumed(kEngines);
  std::vector<std::thread> consumers;
  for (int e = 0; e < kEngines; ++e) {
    consumed[e].feedback.Init(&feedback);
    consumers.emplace_back([&, e] {
      ConsumerLog& log = consumed[e];
      for (;;) {
        PMS_BASE* rec = nullptr;
        analysis[e].pop(rec);
        if (rec->msgtype == PM_PIPE_SHUTDOWN) {
          FreePMS(rec);
          return;
        }
        if (rec->msgtype == PM_CUSTOM_STATE_UPDATE) {
          log.broadcasts.push_back(At<uint64_t>(Ref(rec, 40), 0));
        } else {
          auto* cgu = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
          log.records.push_back((uint64_t(cgu->meter) << 32) | cgu->value);
          // Checks both that the record reached the queue its hash selects and that the hash is
          // that of its key.
          if (analysis.Route(rec->keyhash) != e || rec->keyhash != PMSKeyHash(cgu->key)) ++log.misrouted;
          // The feedback queue gets a clone because the original is freed below. If the queue is
          // full, Push frees the clone and counts a drop.
          log.feedback.Push(ClonePMS(rec));
        }
        FreePMS(rec);
      }
    });
  }

  // The order matters. With the producers finished, the shutdown record is the last in each queue,
  // so nothing stays unread behind it. The consumers must still be running, since PushShutdown
  // waits for room.
  for (auto& t : producers) t.join();
  analysis.PushShutdown("End of pipeline");
  for (auto& t : consumers) t.join();

  // The feedback reader starts late, so the feedback queue has overflowed by now.
  uint64_t fedBack = 0;
  for (PMS_BASE* rec = Pop(feedback); rec; rec = Pop(feedback)) {
    ++fedBack;
    FreePMS(rec);
  }

  std::vector<uint64_t> all;
  std::map<uint64_t, std::set<int>> broadcastQueues;
  uint64_t accepted = 0, fbDropped = 0;
  for (int e = 0; e < kEngines; ++e) {
    EXPECT_EQ(consumed[e].misrouted, 0u) << "engine " << e;
    all.insert(all.end(), consumed[e].records.begin(), consumed[e].records.end());
    // The insert fails if this engine has already logged the id, which means a copy came twice to
    // one queue.
    for (uint64_t id : consumed[e].broadcasts) EXPECT_TRUE(broadcastQueues[id].insert(e).second) << "twice";
    accepted += consumed[e].feedback.m_nAccepted;
    fbDropped += consumed[e].feedback.m_nDropped;
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a record arrived twice";

  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE("producer " + std::to_string(p));
    const uint64_t delivered =
        std::count_if(all.begin(), all.end(), [p](uint64_t id) { return (id >> 32) == uint64_t(p); });
    // Nothing may vanish: a keyed record was either logged by a consumer or refused at the push.
    EXPECT_EQ(delivered + produced[p].dropped, produced[p].sent);
    uint64_t copies = 0;
    for (auto& [id, queues] : broadcastQueues)
      if ((id >> 32) == uint64_t(p)) copies += queues.size();
    // The same balance for broadcasts, counted in copies: each one owes a copy to every engine,
    // less the queues it missed.
    EXPECT_EQ(copies + produced[p].copiesMissed, produced[p].broadcasts * kEngines);
  }
  // Nothing read the feedback queue while the consumers ran, so what they got accepted is what was
  // drained, and at most its capacity of 1000. Each keyed record led to one push, so accepted and
  // dropped add up to the records logged.
  EXPECT_EQ(accepted, fedBack);
  EXPECT_EQ(accepted + fbDropped, all.size());
  EXPECT_LE(accepted, 1000u);
  EXPECT_GT(fbDropped, 0u);
}

// Capture stages build their slabs on their own threads, each adding queues while the array is held.
TEST(CPMSQueueArray, StagesAddingQueuesAtOnceGetDistinctIndices) {
  constexpr int kStages = 6;
  constexpr int kPerStage = 40;
  CPMSQueueArray array(kStages);
  std::vector<std::vector<int>> got(kStages);
  std::vector<std::thread> stages;
  for (int s = 0; s < kStages; ++s) {
    stages.emplace_back([&, s] {
      for (int i = 0; i < kPerStage; ++i) got[s].push_back(array.AddQueue());
      // A stage lowers the hold only after adding its own queues, so the array opens when the last
      // stage is done.
      array.DecHold();
    });
  }
  for (auto& t : stages) t.join();
  std::set<int> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 6 stages of 40 queues give 240 distinct indices. With 0 the lowest and 239 the highest, there
  // can be no gap.
  ASSERT_EQ(all.size(), size_t{kStages} * kPerStage);
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kStages * kPerStage - 1);
  EXPECT_EQ(array.Count(), size_t{kStages} * kPerStage);

  ASSERT_TRUE(array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 1, "a")));
  for (int q : all) EXPECT_NE(Record(array.TryPop(q)), nullptr) << "queue " << q;
}

TEST(CPMSQueueArray, ConcurrentBroadcastsReachEveryQueueOnce) {
  constexpr int kQueues = 3;
  constexpr int kSenders = 4;
  constexpr uint32_t kMessages = 5000;
  CPMSQueueArray array(1);
  for (int q = 0; q < kQueues; ++q) array.AddQueue();
  // The array must be open before the senders start: a refused broadcast would be lost, and the
  // poppers would wait for it until the deadline.
  array.DecHold();

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint32_t i = 0; i < kMessages; ++i) {
        const uint64_t id = (uint64_t(s) << 32) | i;
        array.Broadcast(NewPMS_BCAST(&kGuid1, &kGuid2, 8, &id));
      }
    });
  }
  // Pop concurrently; a deadline only keeps a lost record from hanging the run.
  std::vector<std::vector<uint64_t>> seen(kQueues);
  std::vector<std::thread> poppers;
  for (int q = 0; q < kQueues; ++q) {
    poppers.emplace_back([&, q] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (seen[q].size() < kSenders * kMessages && std::chrono::steady_clock::now() < deadline) {
        PMS_BASE* rec = array.TryPop(q);
        // Null may just mean that the senders are behind, so the popper yields and tries again
        // instead of stopping.
        if (rec == nullptr) {
          std::this_thread::yield();
          continue;
        }
        seen[q].push_back(At<uint64_t>(Ref(rec, 72), 0));
        FreePMS(rec);
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : poppers) t.join();
  for (int q = 0; q < kQueues; ++q) {
    std::sort(seen[q].begin(), seen[q].end());
    // Each queue must see all 4 * 5000 = 20000 ids. Together with the duplicate check below this
    // means each arrived exactly once; order is not tested, as the senders interleave.
    EXPECT_EQ(seen[q].size(), size_t{kSenders} * kMessages) << "queue " << q;
    EXPECT_EQ(std::adjacent_find(seen[q].begin(), seen[q].end()), seen[q].end());
  }
  EXPECT_EQ(array.Dropped(), 0u);
}

}  // namespace
