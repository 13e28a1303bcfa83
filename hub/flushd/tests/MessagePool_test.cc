// The message pool of a flusher connection: a message taken again is the one given back, and a frame received
// into it holds nothing of what it held before (a stale key or value would be stored with the next record).

#include "hub/flushd/MessagePool.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <string>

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

}  // namespace
}  // namespace veltor::test
