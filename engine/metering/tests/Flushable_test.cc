/*
 * Publishes texts from groups to an in-process ZeroMQ endpoint and checks what arrives and what is
 * counted as lost. The sending socket belongs to the thread, not to the group, so groups on one
 * thread share it and it must be released before the context can end.
 */
#include "engine/metering/Flushable.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <string>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/metering/tests/support/PubSink.h"

TEST(IFlushable, DefaultsOfAGroupNeverLoaded) {
  veltor::test::PubGroup group;
  EXPECT_EQ(group.Name, "no title?");
  EXPECT_EQ(group.FlushCount, 0);
  EXPECT_EQ(group.PubContext, nullptr);
  EXPECT_EQ(group.Owner, nullptr);
}

TEST(IFlushable, PublishWithoutContextSendsNothing) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  veltor::test::PubGroup group;
  group.Name = "Apps";
  EXPECT_EQ(group.PublishStabber("text"), 0);
  // The failed publication returns 0 and is counted as lost, so the caller needs no error handling
  // of its own.
  EXPECT_EQ(group.PublishLost(), 1u);
  EXPECT_TRUE(log.Has("[STABBER] Apps zmq_connect() on inproc://enginepub failed err = "));
}

TEST(IFlushable, PublishesThroughOneSocketPerThread) {
  veltor::test::PubSink sink;
  veltor::test::PubGroup a, b;
  // Both groups need the same context, since they send through this thread's one socket.
  a.PubContext = b.PubContext = sink.context();
  EXPECT_EQ(a.PublishStabber("one"), 1);
  EXPECT_EQ(b.PublishStabber("two"), 1);
  EXPECT_EQ(sink.Next(), "one");
  EXPECT_EQ(sink.Next(), "two");
  // Another thread gets a socket of its own and gives it back when it ends.
  std::thread([&] { EXPECT_EQ(a.PublishStabber("three"), 1); }).join();
  EXPECT_EQ(sink.Next(), "three");
  EXPECT_EQ(a.PublishLost() + b.PublishLost(), 0u);
}

TEST(IFlushable, AStalledManagerNeverBlocksThePublisher) {
  veltor::test::TempDir dir;
  veltor::test::LogCapture log(dir / "log");
  veltor::test::PubSink sink;  // never read until the end
  veltor::test::PubGroup group;
  group.Name = "Hosts";
  group.PubContext = sink.context();
  int sent = 0;
  // Nobody reads, so the queues fill up; from then on a send returns 0 at once and adds to the
  // lost count instead of waiting.
  for (int i = 0; i < 5000; ++i) sent += group.PublishStabber("publication " + std::to_string(i));
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 5000);
  EXPECT_EQ(group.PublishLost(), static_cast<uint64_t>(5000 - sent));
  EXPECT_TRUE(log.Has("[STABBER] Hosts zmq_send() for stabber  inproc://enginepub failed err = "));
  // What was taken arrives in order.
  EXPECT_EQ(sink.Next(), "publication 0");
}

TEST(IFlushable, ReleasedPublisherLetsTheContextEnd) {
  void* ctx = zmq_ctx_new();
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  ASSERT_EQ(zmq_bind(pull, "inproc://enginepub"), 0);
  veltor::test::PubGroup group;
  group.PubContext = ctx;
  EXPECT_EQ(group.PublishStabber("x"), 1);
  zmq_close(pull);
  // Has to run on the thread that published, because it gives back that thread's own socket.
  IFlushable::ReleasePublisher();
  EXPECT_EQ(zmq_ctx_term(ctx), 0);  // would wait for the publishing socket forever without the release
}
