/*
 * Builds counter items from timed updates, flushes one level of their bucket chains through the
 * ZMQ, null and publish flushers, and compares what reaches the sinks with exact expectations. The
 * ZMQ flusher works in a fixed order: construction sends the begin message, FlushInterval on each
 * item adds its buckets, and Finish sends the end message. The fixture holds the policy, sink and
 * monitor list that the tests share through its helpers. Monitors can veto, watch or rewrite a
 * bucket on its way out.
 */
#include "engine/metering/BucketChainFlushers.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/EngineGlobals.h"
#include "engine/metering/CounterItem.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "engine/metering/tests/support/PubSink.h"
#include "engine/metering/tests/support/RecordingMonitor.h"

namespace {

const std::string kGuid = "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}";

class BucketFlush : public ::testing::Test {
 protected:
  // The order of the AddLevel calls fixes the level numbers the tests use: 0 is 60 s, 1 is 300 s
  // and 2 is 4 s, which keeps just its newest closed bucket.
  BucketFlush() {
    g_strProbeID = "probe-7";
    policy.Clear();
    policy.SetType(0, VT_COUNTER);
    policy.SetType(1, VT_GAUGE);
    policy.AddLevel(60, -1, "TRFS");
    policy.AddLevel(300, -1, "DUMMY");
    policy.AddLevel(4, 1, "3SEC");
  }

  // Each update is a second paired with the values of meter 0 (counter) and meter 1 (gauge). With
  // no updates the item has no open period, so flushing it yields nothing.
  std::unique_ptr<CXCounterItem> Item(const char* key, std::vector<std::pair<long, std::pair<long, long>>> updates) {
    auto item = std::make_unique<CXCounterItem>(policy, key);
    const int meters[2] = {0, 1};
    for (auto [t, v] : updates) {
      const long values[2] = {v.first, v.second};
      item->Update(policy, meters, values, 2, timeval{t, 0});
    }
    return item;
  }

  // A hub bucket flush of `level` over the items, as the counter group runs it.
  void HubFlush(int level, const std::vector<CXCounterItem*>& items) {
    // The begin message carries just the seconds of this time, 130, and the 8 comes back as its
    // cardinality bits.
    CBucketChainFlusherZMQ flusher(sink.socket(), timeval{130, 500}, kGuid, "Hosts", policy, level, 8, monitors);
    for (CXCounterItem* item : items) item->FlushInterval(&flusher, item->Key());
    flusher.Finish();
  }

  CBucketChainPolicy policy;
  veltor::test::FlushSink sink;
  CGMonitorList monitors;
  std::vector<std::string> calls;
};

std::vector<int64_t> ValuesOf(const FLUSHER::Message& m) {
  return std::vector<int64_t>(m.cg_flush().values().begin(), m.cg_flush().values().end());
}

}  // namespace

TEST_F(BucketFlush, HubFlushFramesOneMessagePerBucketAndKey) {
  // The update at 70 lies past the period end of 60, so it first closes a bucket with 5 and 1. The
  // counter then reports its growth in the new period, 7 rather than the total of 12, while the
  // gauge reports its last value, 2.
  auto a = Item("0A.00.00.01", {{10, {5, 1}}, {70, {7, 2}}});
  auto b = Item("0A.00.00.02", {{20, {1, 9}}});
  auto idle = Item("0A.00.00.03", {});
  HubFlush(0, {a.get(), b.get(), idle.get()});
  const auto msgs = sink.Collect();
  // 21 opens the flush, 22 carries one bucket and 23 ends it. Two buckets of the first item and
  // one of the second make three 22s; the idle item adds none.
  ASSERT_EQ(veltor::test::Commands(msgs), (std::vector<int>{21, 22, 22, 22, 23}));
  for (const auto& m : msgs) EXPECT_EQ(m.probe_id(), "probe-7");
  const auto& begin = msgs[0].begin_cg_flush();
  EXPECT_EQ(begin.guid(), kGuid);
  EXPECT_EQ(begin.timestamp(), 130);
  EXPECT_EQ(begin.bucket_size(), 60);
  EXPECT_EQ(begin.cardinality_bits(), 8);
  EXPECT_EQ(begin.name(), "Hosts");
  // a: the bucket closed at 60, then its open one closed early (period end 120); b: one partial bucket.
  EXPECT_EQ(msgs[1].cg_flush().key(), "0A.00.00.01");
  EXPECT_EQ(msgs[1].cg_flush().timestamp(), 60);
  EXPECT_EQ(ValuesOf(msgs[1]), (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(msgs[2].cg_flush().timestamp(), 120);
  EXPECT_EQ(ValuesOf(msgs[2]), (std::vector<int64_t>{7, 2}));
  EXPECT_EQ(msgs[3].cg_flush().key(), "0A.00.00.02");
  EXPECT_EQ(ValuesOf(msgs[3]), (std::vector<int64_t>{1, 9}));
  EXPECT_EQ(msgs[4].end_cg_flush().guid(), kGuid);
  EXPECT_EQ(msgs[4].end_cg_flush().name(), "Hosts");
  // The buckets stay with the items until the group resets the level.
  EXPECT_EQ(a->LastClosedTime(0), 120);
}

TEST_F(BucketFlush, BeginCarriesLevelZerosLengthForEveryLevel) {
  auto a = Item("k", {{10, {5, 1}}});
  HubFlush(1, {a.get()});
  const auto msgs = sink.Collect();
  ASSERT_EQ(veltor::test::Commands(msgs), (std::vector<int>{21, 22, 23}));
  EXPECT_EQ(msgs[0].begin_cg_flush().bucket_size(), 60);
  // The update at 10 falls in the 300 s period that ends at 300, so the bucket's time follows the
  // flushed level although the begin message says 60.
  EXPECT_EQ(msgs[1].cg_flush().timestamp(), 300);
}

TEST_F(BucketFlush, MonitorsFilterObserveAndRewrite) {
  struct Case {
    const char* name;
    // An empty entry is a monitor without a filter, which counts as consent. The bucket is held
    // back when all monitors refuse, so a single consent outweighs a refusal.
    std::vector<std::optional<bool>> filters;  // one monitor per entry
    bool sent;
  };
  for (const Case& c : std::vector<Case>{{"no filter and a refusing one", {std::nullopt, false}, true},
                                         {"one refusing filter", {false}, false},
                                         {"two refusing filters", {false, false}, false},
                                         {"an accepting filter", {false, true}, true}}) {
    SCOPED_TRACE(c.name);
    CGMonitorList list;
    std::vector<std::string> log;
    for (size_t i = 0; i < c.filters.size(); ++i) {
      auto m = std::make_unique<veltor::test::RecordingMonitor>(&log, "m" + std::to_string(i));
      m->flushFilter = c.filters[i];
      list.Add(std::move(m));
    }
    auto a = Item("k", {{10, {5, 1}}});
    {
      CBucketChainFlusherZMQ flusher(sink.socket(), timeval{60, 0}, kGuid, "Hosts", policy, 0, 8, list);
      a->FlushInterval(&flusher, a->Key());
      flusher.Finish();
    }
    const auto msgs = sink.Collect();
    // Begin and end still frame the flush when its one bucket is held back.
    EXPECT_EQ(veltor::test::Commands(msgs), c.sent ? (std::vector<int>{21, 22, 23}) : (std::vector<int>{21, 23}));
    // Every monitor sees every notification, in list order; OnFlush only for a bucket that was sent.
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.filters.size(); ++i) expected.push_back("m" + std::to_string(i) + ":begin 60");
    // A refusal does not cut the round short: later monitors are asked too, and all filters run
    // before the first flush notification.
    for (size_t i = 0; i < c.filters.size(); ++i) expected.push_back("m" + std::to_string(i) + ":filter 60 k 5,1");
    if (c.sent)
      for (size_t i = 0; i < c.filters.size(); ++i) expected.push_back("m" + std::to_string(i) + ":flush 60 k 5,1");
    for (size_t i = 0; i < c.filters.size(); ++i) expected.push_back("m" + std::to_string(i) + ":end");
    EXPECT_EQ(log, expected);
  }

  auto rewriting = std::make_unique<veltor::test::RecordingMonitor>(&calls, "r");
  rewriting->flushFilter = true;
  // The rewrite changes the gauge's slot before the message is built, so 5,1 goes out as 5,42.
  rewriting->rewrite = [](int64_t* v) { v[1] = 42; };
  monitors.Add(std::move(rewriting));
  auto a = Item("k", {{10, {5, 1}}});
  HubFlush(0, {a.get()});
  const auto msgs = sink.Collect();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(ValuesOf(msgs[1]), (std::vector<int64_t>{5, 42}));
}

TEST_F(BucketFlush, EndComesOnlyFromFinish) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  auto a = Item("k", {{10, {5, 1}}});
  {
    // Leaving the scope without Finish sends no end message; destruction just logs the missing
    // end.
    CBucketChainFlusherZMQ flusher(sink.socket(), timeval{60, 0}, kGuid, "Hosts", policy, 0, 8, monitors);
    a->FlushInterval(&flusher, a->Key());
  }
  EXPECT_EQ(veltor::test::Commands(sink.Collect()), (std::vector<int>{21, 22}));
  EXPECT_TRUE(log.Has("[CGFLUSH] bucket flush of Hosts " + kGuid + " ended without its END_CG_FLUSH"));

  // A send failure reaches the caller as the framing's error; unwinding through the flusher adds no line.
  const std::string before = log.text();
  EXPECT_THROW(
      {
        CBucketChainFlusherZMQ flusher(sink.socket(), timeval{60, 0}, kGuid, "Hosts", policy, 0, 8, monitors);
        throw std::runtime_error("send failed");
      },
      std::runtime_error);
  // Drains what the abandoned flusher had already sent when it was constructed.
  sink.Collect();
  EXPECT_EQ(log.text(), before);

  void* ctx = zmq_ctx_new();
  // A push socket without a peer cannot queue a message. The zero send timeout makes the send fail
  // at once instead of blocking, so the constructor's begin message raises the error.
  void* lonely = zmq_socket(ctx, ZMQ_PUSH);
  const int zero = 0;
  zmq_setsockopt(lonely, ZMQ_SNDTIMEO, &zero, sizeof zero);
  // Without linger, terminating the context does not wait for unsent messages. The socket must
  // still be closed first, as zmq_ctx_term blocks while one is open.
  zmq_setsockopt(lonely, ZMQ_LINGER, &zero, sizeof zero);
  EXPECT_THROW(CBucketChainFlusherZMQ(lonely, timeval{60, 0}, kGuid, "Hosts", policy, 0, 8, monitors),
               std::runtime_error);
  zmq_close(lonely);
  zmq_ctx_term(ctx);
}

TEST_F(BucketFlush, NullFlusherOnlyCloses) {
  auto a = Item("k", {{10, {5, 1}}});
  CBucketChainFlusherNULL closer(&policy, 0);
  // The early close still happens, so the partial bucket's 5 can be read back as the last closed
  // value.
  EXPECT_EQ(a->FlushInterval(&closer, a->Key()), 1);
  EXPECT_EQ(a->LastClosedValue(0, 0), 5);
  EXPECT_TRUE(sink.Collect().empty());
}

TEST_F(BucketFlush, LivePublicationOfOneKey) {
  veltor::test::PubSink pub;
  veltor::test::PubGroup group;
  group.PubContext = pub.context();
  CBucketChainFlusherZPubSub flusher(kGuid, &policy, 2, &group);

  auto idle = Item("idle", {});
  // An idle level returns 0 and publishes nothing, not even an empty message.
  EXPECT_EQ(idle->FlushInterval(&flusher, idle->Key()), 0);
  EXPECT_TRUE(pub.Empty());

  // Two closed 4-second buckets (keep 1 at level 2 in the policy, so use a policy that keeps them).
  CBucketChainPolicy keepAll = policy;
  // With a keep of 1, closing the second bucket would drop the first before it could be published.
  keepAll.levels[2].keep = -1;
  auto a = std::make_unique<CXCounterItem>(keepAll, "0A.00.00.01");
  const int meters[2] = {0, 1};
  const long v1[2] = {17, 3};
  const long v2[2] = {-2, 4};
  // This opens the 4 s period ending at 120. The update at 121 closes it with 17,3 and opens the
  // one ending at 124, which the flush closes early with -2,4.
  a->Update(keepAll, meters, v1, 2, timeval{117, 0});
  a->Update(keepAll, meters, v2, 2, timeval{121, 0});
  CBucketChainFlusherZPubSub keepFlusher(kGuid, &keepAll, 2, &group);
  EXPECT_EQ(a->FlushInterval(&keepFlusher, a->Key()), 1);
  // Both buckets travel in one message, oldest first, each written as its end time and values with
  // a bar after it.
  EXPECT_EQ(pub.Next(), " PUBLISH /stab/cg/" + kGuid + "/traffic/0A.00.00.01/channel 120,17,3,|124,-2,4,|");
}
