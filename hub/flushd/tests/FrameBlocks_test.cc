// The frames a dispatcher hands a layer thread: the head read off the wire routes as the full parse would,
// blocks give their frames back whole and in order, a block taken again holds nothing of its last use, and a
// frame parsed into a used message holds nothing of what that message held before (a stale key or value
// would be stored with the next record).

#include "hub/flushd/FrameBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace veltor::test {
namespace {

using FLUSHER::Message;

// Builds a complete CG_FLUSH envelope, stamped 60 throughout, so that two records differ only by
// probe, key and values. An empty value list is still a complete record; the tests of missing
// fields clear a field afterwards or write the bytes by hand.
Message Record(const std::string& probe, const std::string& key, std::initializer_list<int64_t> values) {
  Message m;
  m.set_command(Message::CG_FLUSH);
  m.set_probe_id(probe);
  FLUSHER::CGFlush* r = m.mutable_cg_flush();
  r->set_timestamp(60);
  r->set_key(key);
  for (const int64_t v : values) r->add_values(v);
  return m;
}

// A length-delimited field of fewer than 128 bytes.
std::string Bytes(int field, const std::string& value) {
  // The tag is the field number shifted left by three, plus wire type 2, written as a varint.
  // Field 2 gives the single byte 0x12; field 22 gives 178, which takes two bytes, 0xB2 0x01. The
  // length below is written as one byte, hence the limit of 127 on the value.
  std::string out;
  for (unsigned tag = static_cast<unsigned>(field) << 3 | 2; ; tag >>= 7) {
    out += static_cast<char>(tag < 0x80 ? tag : (tag & 0x7F) | 0x80);
    if (tag < 0x80) break;
  }
  return out + static_cast<char>(value.size()) + value;
}

TEST(FrameHead, RoutesAsTheFullParseReadsTheEnvelope) {
  const std::string record = Record("probe7", "0A.01.02.03", {1, 2}).SerializeAsString();
  const std::string command = std::string("\x08\x16");  // field 1: CG_FLUSH
  struct Case {
    const char* name;
    std::string frame;
    bool read;
    int command;
    std::string probe;
  };
  // The bytes written by hand are tags: 0x49 is field 9 with eight fixed bytes, 0x55 is field 10
  // with four, and 0x1b 0x1c open and close a group of field 3. In 0x12 0x09 the probe claims nine
  // bytes where two follow. The frame for field number zero gives its length explicitly, because
  // the literal holds a NUL that would otherwise end it.
  const std::vector<Case> cases = {
      {"a record as senders write it", record, true, Message::CG_FLUSH, "probe7"},
      {"the probe before the command", Bytes(2, "p2") + command, true, Message::CG_FLUSH, "p2"},
      {"a probe given twice: the last one counts", command + Bytes(2, "p1") + Bytes(2, "p2"), true, Message::CG_FLUSH,
       "p2"},
      {"fixed-width and unknown fields passed over",
       command + "\x49" + std::string(8, '\1') + "\x55" + std::string(4, '\2') + Bytes(2, "p3") + Bytes(99 % 16, "x"),
       true, Message::CG_FLUSH, "p3"},
      {"no probe", command, false, 0, ""},
      {"no command", Bytes(2, "p1"), false, 0, ""},
      {"a length past the end", command + "\x12\x09p1", false, 0, ""},
      {"a varint cut off", "\xff\xff\xff", false, 0, ""},
      {"a group", command + Bytes(2, "p1") + "\x1b\x1c", false, 0, ""},
      {"field number zero", std::string("\x02\x00", 2) + command + Bytes(2, "p1"), false, 0, ""},
      {"nothing", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    FrameHead head;
    ASSERT_EQ(ReadFrameHead(c.frame, head), c.read) << c.name;
    // For a refused frame only the return value is checked; what the head then holds is left open.
    if (!c.read) continue;
    EXPECT_EQ(head.command, c.command) << c.name;
    EXPECT_EQ(head.probeId, c.probe) << c.name;
    Message parsed;
    // The partial parse is used because most of these frames carry a command and a probe but no
    // record. Where the library refuses the extra bytes of a case, the head is still held to the
    // table above.
    if (parsed.ParsePartialFromArray(c.frame.data(), static_cast<int>(c.frame.size())) && parsed.has_probe_id()) {
      EXPECT_EQ(parsed.probe_id(), c.probe) << c.name;
    }
  }
}

// The records read off their frames hold what the full parse reads; any other form is left to the parse.
TEST(FrameRecord, TheHotRecordsReadAsTheFullParseReadsThem) {
  Message inkey;
  inkey.set_command(Message::CGINKEY_FLUSH);
  inkey.set_probe_id("p1");
  inkey.mutable_cginkey_flush()->set_key("0A.01.02.03");
  // The two messages sit on either side of the limit: kMaxValues values must be read directly, and
  // one more must be left to the full parse although the message is valid.
  std::vector<int64_t> many;
  for (int i = 0; i < FrameRecord::kMaxValues; ++i) many.push_back(i * 1000);
  Message full = Record("p1", "k", {});
  for (int64_t v : many) full.mutable_cg_flush()->add_values(v);
  Message tooMany = full;
  tooMany.mutable_cg_flush()->add_values(1);
  const std::string record = Record("p1", "0A.01.02.03", {1500, -1, 0, INT64_MAX, INT64_MIN}).SerializeAsString();
  // The values as one packed field: what a sender of packed repeated fields writes.
  std::string packedValues;
  // Three bytes but two varints: 0x01 is 1, and 0x80 0x01 is 128, since the first byte adds
  // nothing but its continuation bit and the second counts 1 << 7. A reader that took one value
  // per byte would report three.
  for (const uint8_t b : {0x01, 0x80, 0x01}) packedValues += static_cast<char>(b);
  const std::string packedBody = std::string("\x08\x3c") + Bytes(2, "pk") + Bytes(3, packedValues);
  // The record's field number in the envelope equals the command's value: 0x16 is 22, and the body
  // goes into field 22. The case with the record in another kind's field breaks just this pairing,
  // with command 22 and a body in field 28.
  const std::string packed = std::string("\x08\x16") + Bytes(2, "p1") + Bytes(22, packedBody);
  struct Case {
    const char* name;
    std::string frame;
    bool read;
  };
  // A false here does not mean a bad frame. A key given twice, for instance, is legal on the wire
  // and the full parse keeps the last one; the direct reader declines such forms instead of having
  // to match the parser's rules for them.
  const std::vector<Case> cases = {
      {"a traffic record", record, true},
      {"a seen key", inkey.SerializeAsString(), true},
      {"packed values", packed, true},
      {"no values", Record("p1", "k", {}).SerializeAsString(), true},
      {"the most values read so", full.SerializeAsString(), true},
      {"one value more", tooMany.SerializeAsString(), false},
      {"another record kind", [] {
         Message m;
         m.set_command(Message::CGTOP_FLUSH);
         m.set_probe_id("p1");
         m.mutable_cgtop_flush()->set_timestamp(1);
         m.mutable_cgtop_flush()->set_key("k");
         m.mutable_cgtop_flush()->set_value(1);
         return m.SerializeAsString();
       }(), false},
      {"the record in another kind's field", std::string("\x08\x16") + Bytes(2, "p1") + Bytes(28, Bytes(2, "k")),
       false},
      {"a key given twice", std::string("\x08\x1c") + Bytes(2, "p1") + Bytes(28, Bytes(2, "a") + Bytes(2, "b")),
       false},
      {"a field the record lacks", std::string("\x08\x1c") + Bytes(2, "p1") + Bytes(28, "\x08\x01" + Bytes(2, "k")),
       false},
      {"no time stamp", std::string("\x08\x16") + Bytes(2, "p1") + Bytes(22, Bytes(2, "k")), false},
      {"no probe", std::string("\x08\x1c") + Bytes(28, Bytes(2, "k")), false},
      {"cut off", record.substr(0, record.size() - 1), false},
  };
  for (const Case& c : cases) {
    FrameRecord r;
    ASSERT_EQ(ReadRecordFrame(c.frame, r), c.read) << c.name;
    if (!c.read) continue;
    Message parsed;
    // The strict parse has to accept each frame the direct reader accepted, or the reader would
    // let through records that the ordinary path refuses.
    ASSERT_TRUE(ParseFrame(c.frame, parsed)) << c.name;
    EXPECT_EQ(r.command, parsed.command()) << c.name;
    // An in-key record is compared by its key alone, so the stamp and values of r are not looked
    // at for this kind.
    if (parsed.command() == Message::CGINKEY_FLUSH) {
      EXPECT_EQ(r.key, parsed.cginkey_flush().key()) << c.name;
      continue;
    }
    EXPECT_EQ(r.key, parsed.cg_flush().key()) << c.name;
    EXPECT_EQ(r.stamp, parsed.cg_flush().timestamp()) << c.name;
    // Only the first count entries of values belong to this record, so the comparison stops there.
    EXPECT_EQ(std::vector<int64_t>(r.values, r.values + r.count),
              std::vector<int64_t>(parsed.cg_flush().values().begin(), parsed.cg_flush().values().end()))
        << c.name;
  }
}

// A length-delimited field of any length.
std::string LongBytes(int field, const std::string& value) {
  std::string out;
  // The same varint loop writes the tag and then the length, which lifts the 127-byte limit of
  // Bytes. Field 41 has tag 330, written 0xCA 0x02; a length of 200 is written 0xC8 0x01.
  for (uint64_t v : {uint64_t{static_cast<unsigned>(field) << 3 | 2}, uint64_t{value.size()}})
    for (;; v >>= 7) {
      out += static_cast<char>(v < 0x80 ? v : (v & 0x7F) | 0x80);
      if (v < 0x80) break;
    }
  return out + value;
}

// Flows read off their frames hold what the full parse reads; any other form is left to the parse.
TEST(FrameRecord, FlowsReadAsTheFullParseReadsThem) {
  FLUSHER::IPFlowFlush required;
  required.set_key("C0A80105|0050|0A000001|C350|06");
  // Each setter gets the size of the message so far times 1000. The message grows with each field
  // set, so the ten numbers all differ, and a reader that swapped two fields would fail the
  // comparison below.
  for (auto set : {&FLUSHER::IPFlowFlush::set_start_time, &FLUSHER::IPFlowFlush::set_last_time,
                   &FLUSHER::IPFlowFlush::set_az_bytes, &FLUSHER::IPFlowFlush::set_za_bytes,
                   &FLUSHER::IPFlowFlush::set_az_packets, &FLUSHER::IPFlowFlush::set_za_packets,
                   &FLUSHER::IPFlowFlush::set_az_payload_bytes, &FLUSHER::IPFlowFlush::set_za_payload_bytes,
                   &FLUSHER::IPFlowFlush::set_setup_rtt, &FLUSHER::IPFlowFlush::set_retransmissions})
    (required.*set)(static_cast<int64_t>(required.ByteSizeLong()) * 1000);
  FLUSHER::IPFlowFlush every = required;
  every.set_za_bytes(INT64_MIN);
  every.set_setup_rtt(-1);
  every.set_state_flags(0x1234);
  every.set_aux_keys_0("a0");
  // An empty text that is present differs from an absent one. The texts compare equal in both
  // cases, so only hasAux1 tells them apart.
  every.set_aux_keys_1("");
  every.set_aux_keys_2("[natport]80|[natip]1.2.3.4");
  every.set_start_time_usec(999999);
  every.set_last_time_usec(INT64_MAX);
  // With a required field cleared, the message can be written only with SerializePartialAsString,
  // as the case below does; SerializeAsString expects all required fields to be set.
  FLUSHER::IPFlowFlush noRetransmissions = required;
  noRetransmissions.clear_retransmissions();
  const std::string head = std::string("\x08\x29") + Bytes(2, "p1");  // IP_FLOW_FLUSH
  auto frame = [&head](const std::string& body) { return head + LongBytes(Message::IP_FLOW_FLUSH, body); };
  const std::string plain = frame(every.SerializeAsString());
  struct Case {
    const char* name;
    std::string frame;
    bool read;
  };
  // The extra bytes follow a complete body, so they alone cause the refusal: 0x30 is field 6
  // again, 0x18 is field 3, and 0xa0 0x01 is field 20 as a varint. A flow given twice is refused
  // because the full parse merges the two, which a single read of the fields would not do.
  const std::vector<Case> cases = {
      {"every field", plain, true},
      {"the required fields only", frame(required.SerializeAsString()), true},
      {"the probe after the flow", std::string("\x08\x29") + LongBytes(41, every.SerializeAsString()) + Bytes(2, "p1"),
       true},
      {"a required field missing", frame(noRetransmissions.SerializePartialAsString()), false},
      {"a number given twice", frame(required.SerializeAsString() + "\x30\x01"), false},
      {"a reserved field", frame(required.SerializeAsString() + "\x18\x01"), false},
      {"a number as a text", frame(required.SerializeAsString() + LongBytes(19, "")), false},
      {"a text as a number", frame(required.SerializeAsString() + "\xa0\x01\x01"), false},
      {"the flow given twice", plain + LongBytes(41, required.SerializeAsString()), false},
      {"another command", std::string("\x08\x28") + Bytes(2, "p1") + LongBytes(41, every.SerializeAsString()), false},
      {"no flow", head, false},
      {"cut off", plain.substr(0, plain.size() - 1), false},
  };
  for (const Case& c : cases) {
    FlowFrame f;
    ASSERT_EQ(ReadFlowFrame(c.frame, f), c.read) << c.name;
    if (!c.read) continue;
    Message parsed;
    ASSERT_TRUE(ParseFrame(c.frame, parsed)) << c.name;
    // FlowFrameOf puts the parsed message into the same struct the direct reader fills, so the two
    // ways of reading are compared field by field.
    const FlowFrame p = FlowFrameOf(parsed.ip_flow_flush());
    EXPECT_EQ(std::vector<std::string_view>({f.key, f.aux0, f.aux1, f.aux2}),
              std::vector<std::string_view>({p.key, p.aux0, p.aux1, p.aux2}))
        << c.name;
    EXPECT_EQ(std::vector<int64_t>({f.startTime, f.lastTime, f.azBytes, f.zaBytes, f.azPackets, f.zaPackets,
                                    f.azPayloadBytes, f.zaPayloadBytes, f.setupRtt, f.retransmissions, f.stateFlags,
                                    f.startUsec, f.lastUsec}),
              std::vector<int64_t>({p.startTime, p.lastTime, p.azBytes, p.zaBytes, p.azPackets, p.zaPackets,
                                    p.azPayloadBytes, p.zaPayloadBytes, p.setupRtt, p.retransmissions, p.stateFlags,
                                    p.startUsec, p.lastUsec}))
        << c.name;
    // The presence flags need a check of their own, because an absent field and one holding an
    // empty text look alike in the values compared above.
    EXPECT_EQ(std::vector<bool>({f.hasStateFlags, f.hasAux0, f.hasAux1, f.hasAux2}),
              std::vector<bool>({p.hasStateFlags, p.hasAux0, p.hasAux1, p.hasAux2}))
        << c.name;
  }
}

TEST(FrameBlocks, ABlockGivesItsFramesBackWholeAndInOrderAndIsTakenAgainEmpty) {
  CFramePool pool;
  CFrameBlock* block = pool.Take();
  std::vector<std::string> sent;
  // Each record is well under 100 bytes, so a block that fits 100 more has room for the next one.
  // The loop ends when Fits refuses, and the count checked below shows that the number of frames,
  // not the bytes, was the limit reached.
  for (int i = 0; block->Fits(100); ++i) {
    sent.push_back(Record("p1", "key-" + std::to_string(i), {i, 2 * i}).SerializeAsString());
    block->Add(sent.back().data(), sent.back().size());
  }
  EXPECT_EQ(block->Count(), CFrameBlock::kMaxFrames);
  EXPECT_TRUE(block->Full());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(block->Frame(i), sent[i]) << i;

  // A frame of the largest size takes an empty block alone; bytes bound a block as frames do.
  pool.Give(block);
  // The pool hands out the very block just given back, so the checks that follow are on a used
  // block and not on a new one.
  CFrameBlock* again = pool.Take();
  EXPECT_EQ(again, block);
  EXPECT_TRUE(again->Empty());
  // The content is no valid message. A block stores and returns bytes without parsing them, so
  // only the size matters here.
  const std::string largest(FLUSHER::kMaxMessageBytes, 'x');
  ASSERT_TRUE(again->Fits(largest.size()));
  again->Add(largest.data(), largest.size());
  EXPECT_FALSE(again->Fits(1));
  EXPECT_EQ(again->Frame(0), largest);
  // Adding a message that does not fit is reported by a false return, which the caller has to
  // check.
  EXPECT_FALSE(again->Add(Record("p1", "k", {1})));
  pool.Give(again);
}

TEST(FrameBlocks, TakesTrimWhatIsKeptBeyondTheSteadyNeed) {
  CFramePool pool;
  std::vector<CFrameBlock*> all;
  for (size_t i = 0; i < CFramePool::kKept + 10; ++i) all.push_back(pool.Take());
  // Blocks are recognised by address: one that is not in this set was newly made by the pool.
  const std::set<CFrameBlock*> given(all.begin(), all.end());
  for (CFrameBlock* block : all) pool.Give(block);
  // Takes return given blocks until a new one comes: the excess was trimmed, what is kept was not.
  std::vector<CFrameBlock*> taken;
  for (;;) {
    CFrameBlock* block = pool.Take();
    taken.push_back(block);
    // The second condition bounds the loop. A new block may get the address of a trimmed one and
    // would then pass for a given block.
    if (given.count(block) == 0 || taken.size() > all.size()) break;
  }
  // The count includes the block that ended the loop. If all ten surplus blocks are trimmed, kKept
  // old ones and one new one make kKept + 1, which lies below the kKept + 10 given.
  EXPECT_GE(taken.size(), CFramePool::kKept);
  EXPECT_LT(taken.size(), all.size());
  // Blocks taken belong to the taker, so they can be deleted here instead of being given back.
  for (CFrameBlock* block : taken) delete block;
}

TEST(FrameBlocks, AFrameParsedIntoAUsedMessageHoldsOnlyThatFrame) {
  Message msg;
  // The first record has a longer key and more values than the next, and the message after that
  // has no CGFlush at all. Anything left over from an earlier parse would therefore show as extra
  // bytes when msg is serialised again.
  const std::string first = Record("p1", "10.0.0.1-long-key-of-the-first-record", {1, 2, 3, 4}).SerializeAsString();
  ASSERT_TRUE(ParseFrame(first, msg));
  Message end;
  end.set_command(Message::END_CG_FLUSH);
  end.set_probe_id("p1");
  end.mutable_end_cg_flush()->set_guid("{g}");
  for (const Message& sent : {Record("p1", "k2", {7}), end}) {
    // The frame is a temporary that is gone after this statement, so msg must hold its own copy of
    // the texts when it is serialised below.
    ASSERT_TRUE(ParseFrame(sent.SerializeAsString(), msg));
    EXPECT_EQ(msg.SerializeAsString(), sent.SerializeAsString());
  }
  // The strict rules: a required field missing or an unknown command is refused.
  Message partial = Record("p1", "k", {1});
  partial.mutable_cg_flush()->clear_key();
  EXPECT_FALSE(ParseFrame(partial.SerializePartialAsString(), msg));
  // The envelope is well formed and has its probe; only the command value 4 makes it fail.
  EXPECT_FALSE(ParseFrame(std::string("\x08\x04") + Bytes(2, "p1"), msg));
  EXPECT_FALSE(ParseFrame("\xff\xff\xff", msg));
}

}  // namespace
}  // namespace veltor::test
