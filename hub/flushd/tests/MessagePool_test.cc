// The message pool of a flusher connection: a message taken again is the one given back, and a frame received
// into it holds nothing of what it held before (a stale key or value would be stored with the next record).

#include "hub/flushd/MessagePool.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <set>
#include <string>
#include <vector>

#include "idl/FlusherFraming.h"

namespace veltor::test {
namespace {

FLUSHER::Message Record(const std::string& key, std::initializer_list<int64_t> values) {
  FLUSHER::Message m;
  m.set_command(FLUSHER::Message::CG_FLUSH);
  m.set_probe_id("p1");
  FLUSHER::CGFlush* r = m.mutable_cg_flush();
  r->set_timestamp(60);
  r->set_key(key);
  for (const int64_t v : values) r->add_values(v);
  return m;
}

TEST(MessagePool, AReusedMessageHoldsOnlyTheFrameReceivedIntoIt) {
  void* context = zmq_ctx_new();
  void* pull = zmq_socket(context, ZMQ_PULL);
  void* push = zmq_socket(context, ZMQ_PUSH);
  const std::string endpoint = "inproc://message-pool";
  ASSERT_EQ(zmq_bind(pull, endpoint.c_str()), 0);
  ASSERT_EQ(zmq_connect(push, endpoint.c_str()), 0);

  CMessagePool pool;
  FLUSHER::Message* first = pool.Take();
  FLUSHER::Send(push, Record("10.0.0.1-long-key-of-the-first-record", {1, 2, 3, 4}));
  FLUSHER::Recv(pull, *first);
  pool.Give(first);

  FLUSHER::Message* second = pool.Take();
  EXPECT_EQ(second, first);
  FLUSHER::Message end;
  end.set_command(FLUSHER::Message::END_CG_FLUSH);
  end.set_probe_id("p1");
  end.mutable_end_cg_flush()->set_guid("{g}");
  end.mutable_end_cg_flush()->set_name("n");
  for (const FLUSHER::Message& sent : {Record("k2", {7}), end}) {
    FLUSHER::Send(push, sent);
    FLUSHER::Recv(pull, *second);
    EXPECT_EQ(second->SerializeAsString(), sent.SerializeAsString());
  }
  pool.Give(second);

  // A message that held a large frame is given back to the allocator, not kept with its room.
  FLUSHER::Message* large = pool.Take();
  *large = Record(std::string(CMessagePool::kLargestKept, 'x'), {1});
  pool.Give(large);
  FLUSHER::Message* next = pool.Take();
  EXPECT_FALSE(next->has_cg_flush());
  delete next;

  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(context);
}

TEST(MessagePool, ABatchGivenBackIsTakenAgainWithoutItsLargeMessages) {
  CMessagePool pool;
  std::vector<FLUSHER::Message*> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(pool.Take());
  const std::set<FLUSHER::Message*> kept{batch[0], batch[2]};
  *batch[1] = Record(std::string(CMessagePool::kLargestKept, 'x'), {1});
  batch.push_back(nullptr);
  pool.Give(batch);
  EXPECT_TRUE(batch.empty());

  // The two small ones come back (the large one was deleted, which the leak check sees), then new ones.
  std::set<FLUSHER::Message*> taken;
  for (int i = 0; i < 2; ++i) taken.insert(pool.Take());
  EXPECT_EQ(taken, kept);
  FLUSHER::Message* fresh = pool.Take();
  EXPECT_EQ(kept.count(fresh), 0u);
  for (FLUSHER::Message* msg : taken) pool.Give(msg);
  pool.Give(fresh);
}

// What a lagging layer gave back beyond what is kept goes, a few at each take, on the taking thread.
TEST(MessagePool, TakesTrimWhatIsKeptBeyondTheSteadyNeed) {
  CMessagePool pool;
  std::vector<FLUSHER::Message*> all;
  for (size_t i = 0; i < CMessagePool::kKept + 10; ++i) {
    all.push_back(pool.Take());
    all.back()->set_probe_id("given");  // a new message has none (a new one may have a trimmed one's address)
  }
  std::vector<FLUSHER::Message*> batch;
  for (FLUSHER::Message* msg : all) {
    batch.push_back(msg);
    if (batch.size() == CMessagePool::kBatch) pool.Give(batch);
  }
  pool.Give(batch);
  // Takes return given messages until a new one comes: the excess was trimmed, what is kept was not.
  std::vector<FLUSHER::Message*> taken;
  for (;;) {
    FLUSHER::Message* msg = pool.Take();
    if (msg->probe_id() != "given") {
      delete msg;
      break;
    }
    taken.push_back(msg);
  }
  EXPECT_GE(taken.size(), CMessagePool::kKept);
  EXPECT_LT(taken.size(), all.size());
  for (FLUSHER::Message* msg : taken) delete msg;
}

}  // namespace
}  // namespace veltor::test
