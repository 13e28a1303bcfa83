#include "engine/metering/FlusherEnvelope.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Utf8Text.h"
#include "engine/EngineGlobals.h"
#include "engine/metering/tests/support/FlushSink.h"
#include "idl/FlusherFraming.h"

namespace {

using veltor::metering::CFlusherBatch;
using veltor::metering::CRecordWriter;
using veltor::metering::Utf8Field;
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

// The records written as bytes are the bytes protobuf gives for the envelope built field by field: probe ids
// and keys of every length class of their varint (an empty one, 127 and 128 bytes, over 16 KB), keys that
// the UTF-8 form rewrites, times and values of every sign and size.
TEST(RecordWriter, WritesWhatProtobufSerializes) {
  const std::vector<std::string> probes = {"", "probe-7", std::string(127, 'p'), std::string(128, 'q')};
  const std::vector<std::string> keys = {"",
                                         "0A.00.00.01",
                                         std::string(127, 'k'),
                                         std::string(128, 'K'),
                                         std::string(20000, 'z'),
                                         std::string("\xff raw \\x5C \xC3\xA9 \xC3") + "A",
                                         std::string("a\0b", 3),
                                         "0A.00.00.01\\x41.B",
                                         "abcdefgh\\xZZ",
                                         "abcdefghijklmnop\xC3\xA9",
                                         "abcdefghijklmno\xC3"};
  const std::vector<int64_t> times = {0, 1, 127, 128, 1700000000, -1, INT32_MIN, INT64_MAX};
  const std::vector<int64_t> sizes = {0, 1, -1, 127, 128, 16383, 16384, INT64_MAX, INT64_MIN, -1500, 1LL << 56};
  // Up to 40 values: a chain has at most 32, which the writer encodes in one pass; more take another way.
  std::vector<int64_t> values;
  for (size_t i = 0; i < 40; ++i) values.push_back(sizes[i % sizes.size()]);
  for (const std::string& probe : probes) {
    g_strProbeID = probe;
    CRecordWriter cg(FLUSHER::Message::CG_FLUSH), inkey(FLUSHER::Message::CGINKEY_FLUSH);
    std::string scratch;
    for (const std::string& key : keys) {
      SCOPED_TRACE("probe of " + std::to_string(probe.size()) + " bytes, key of " + std::to_string(key.size()));
      const std::string_view text = Utf8Field(key, scratch);
      EXPECT_EQ(std::string(text), veltor::text::Utf8Text(key));
      for (size_t n = 0; n <= values.size(); ++n) {
        const int64_t t = times[n % times.size()];
        FLUSHER::Message msg;
        auto* record = StartEnvelope(msg, FLUSHER::Message::CG_FLUSH).mutable_cg_flush();
        record->set_timestamp(t);
        veltor::text::AssignUtf8Text(*record->mutable_key(), key);
        for (size_t i = 0; i < n; ++i) record->add_values(values[i]);
        EXPECT_EQ(cg.CGFlushBytes(t, text, values.data(), static_cast<int>(n)), msg.SerializeAsString());
      }
      FLUSHER::Message msg;
      veltor::text::AssignUtf8Text(*StartEnvelope(msg, FLUSHER::Message::CGINKEY_FLUSH).mutable_cginkey_flush()->mutable_key(),
                                   key);
      EXPECT_EQ(inkey.CGInkeyFlushBytes(text), msg.SerializeAsString());
    }
  }
}

// Bytes join the batch's runs in order with the messages, and one over the limit is refused as a message is.
TEST(RecordWriter, BytesTakeTheirTurnInTheBatchAndKeepTheLimit) {
  g_strProbeID = "probe-7";
  veltor::test::FlushSink sink;
  CRecordWriter inkey(FLUSHER::Message::CGINKEY_FLUSH);
  std::vector<std::string> expected;
  {
    CFlusherBatch batch(sink.socket());
    for (size_t i = 0; i < CFlusherBatch::kFrames + 3; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (i % 2 == 0) inkey.SendCGInkeyFlush(sink.socket(), key);
      else SendKey(sink.socket(), key);
      expected.push_back(key);
    }
    EXPECT_THROW(inkey.SendCGInkeyFlush(sink.socket(), std::string(FLUSHER::kMaxMessageBytes, 'x')), std::runtime_error);
  }
  inkey.SendCGInkeyFlush(sink.socket(), "outside");  // no batch: at once
  expected.push_back("outside");
  const auto msgs = sink.Collect();
  EXPECT_EQ(Keys(msgs), expected);
  for (const auto& m : msgs) EXPECT_EQ(m.probe_id(), "probe-7");
}

}  // namespace
