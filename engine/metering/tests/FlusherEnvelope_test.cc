#include "engine/metering/FlusherEnvelope.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/EngineGlobals.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "idl/FlusherFraming.h"

namespace {

using veltor::metering::CFlusherBatch;
using veltor::metering::EnvelopesSent;
using veltor::metering::SendEnvelope;
using veltor::metering::SendRecord;
using veltor::metering::StartEnvelope;

// A CGINKEY_FLUSH record per key, as a group's new-key flush sends them.
void SendKey(void* socket, const std::string& key) {
  FLUSHER::Message msg;
  StartEnvelope(msg, FLUSHER::Message::CGINKEY_FLUSH).mutable_cginkey_flush()->set_key(key);
  SendRecord(socket, msg);
}

std::vector<std::string> Keys(const std::vector<FLUSHER::Message>& msgs) {
  std::vector<std::string> keys;
  for (const auto& m : msgs) keys.push_back(m.cginkey_flush().key());
  return keys;
}

// Runs of frames, a nested scope, another socket and the sends outside any scope: every record reaches its
// socket whole, in the order sent, and is counted when it is sent.
TEST(FlusherBatch, EveryRecordArrivesInOrderWhateverTheRunsAndScopes) {
  g_strProbeID = "probe-7";
  veltor::test::FlushSink sink, other;
  std::vector<std::string> expected, expectedOther;
  auto send = [&](const std::string& key) {
    SendKey(sink.socket(), key);
    expected.push_back(key);
  };
  const uint64_t before = EnvelopesSent();
  send("before");
  {
    CFlusherBatch batch(sink.socket());
    for (size_t i = 0; i < 2 * CFlusherBatch::kFrames + 5; ++i) send("run-" + std::to_string(i));
    SendKey(other.socket(), "elsewhere");  // not this batch's socket: sent at once
    expectedOther.push_back("elsewhere");
    {
      CFlusherBatch inner(sink.socket());
      send("inner");
    }
    send("after inner");
  }
  send("after");
  EXPECT_EQ(EnvelopesSent() - before, expected.size() + expectedOther.size());
  EXPECT_EQ(Keys(sink.Collect()), expected);
  EXPECT_EQ(Keys(other.Collect()), expectedOther);
}

// A record over the receiver's limit is refused as a direct send refuses it; what the batch held before it
// still goes out, and the batch stays usable.
TEST(FlusherBatch, ARecordOverTheLimitIsRefusedAndTheOthersStillGoOut) {
  veltor::test::FlushSink sink;
  {
    CFlusherBatch batch(sink.socket());
    SendKey(sink.socket(), "first");
    EXPECT_THROW(SendKey(sink.socket(), std::string(FLUSHER::kMaxMessageBytes + 1, 'x')), std::runtime_error);
    FLUSHER::Message end;
    StartEnvelope(end, FLUSHER::Message::END_CGINKEY_FLUSH).mutable_end_cginkey_flush()->set_name("Hosts");
    SendEnvelope(sink.socket(), end);
  }
  const auto msgs = sink.Collect();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].cginkey_flush().key(), "first");
  EXPECT_EQ(msgs[1].command(), FLUSHER::Message::END_CGINKEY_FLUSH);
}

}  // namespace
