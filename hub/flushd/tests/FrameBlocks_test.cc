// The frames a dispatcher hands a layer thread: the head read off the wire routes as the full parse would,
// blocks give their frames back whole and in order, a block taken again holds nothing of its last use, and a
// frame parsed into a used message holds nothing of what that message held before (a stale key or value
// would be stored with the next record).

#include "hub/flushd/FrameBlocks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace veltor::test {
namespace {

using FLUSHER::Message;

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

std::string Bytes(int field, const std::string& value) {
  return std::string(1, static_cast<char>(field << 3 | 2)) + static_cast<char>(value.size()) + value;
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
    if (!c.read) continue;
    EXPECT_EQ(head.command, c.command) << c.name;
    EXPECT_EQ(head.probeId, c.probe) << c.name;
    Message parsed;
    if (parsed.ParsePartialFromArray(c.frame.data(), static_cast<int>(c.frame.size())) && parsed.has_probe_id())
      EXPECT_EQ(parsed.probe_id(), c.probe) << c.name;
  }
}

TEST(FrameBlocks, ABlockGivesItsFramesBackWholeAndInOrderAndIsTakenAgainEmpty) {
  CFramePool pool;
  CFrameBlock* block = pool.Take();
  std::vector<std::string> sent;
  for (int i = 0; block->Fits(100); ++i) {
    sent.push_back(Record("p1", "key-" + std::to_string(i), {i, 2 * i}).SerializeAsString());
    block->Add(sent.back().data(), sent.back().size());
  }
  EXPECT_EQ(block->Count(), CFrameBlock::kMaxFrames);
  EXPECT_TRUE(block->Full());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(block->Frame(i), sent[i]) << i;

  // A frame of the largest size takes an empty block alone; bytes bound a block as frames do.
  pool.Give(block);
  CFrameBlock* again = pool.Take();
  EXPECT_EQ(again, block);
  EXPECT_TRUE(again->Empty());
  const std::string largest(FLUSHER::kMaxMessageBytes, 'x');
  ASSERT_TRUE(again->Fits(largest.size()));
  again->Add(largest.data(), largest.size());
  EXPECT_FALSE(again->Fits(1));
  EXPECT_EQ(again->Frame(0), largest);
  EXPECT_FALSE(again->Add(Record("p1", "k", {1})));
  pool.Give(again);
}

TEST(FrameBlocks, TakesTrimWhatIsKeptBeyondTheSteadyNeed) {
  CFramePool pool;
  std::vector<CFrameBlock*> all;
  for (size_t i = 0; i < CFramePool::kKept + 10; ++i) all.push_back(pool.Take());
  const std::set<CFrameBlock*> given(all.begin(), all.end());
  for (CFrameBlock* block : all) pool.Give(block);
  // Takes return given blocks until a new one comes: the excess was trimmed, what is kept was not.
  std::vector<CFrameBlock*> taken;
  for (;;) {
    CFrameBlock* block = pool.Take();
    taken.push_back(block);
    if (given.count(block) == 0 || taken.size() > all.size()) break;
  }
  EXPECT_GE(taken.size(), CFramePool::kKept);
  EXPECT_LT(taken.size(), all.size());
  for (CFrameBlock* block : taken) delete block;
}

TEST(FrameBlocks, AFrameParsedIntoAUsedMessageHoldsOnlyThatFrame) {
  Message msg;
  const std::string first = Record("p1", "10.0.0.1-long-key-of-the-first-record", {1, 2, 3, 4}).SerializeAsString();
  ASSERT_TRUE(ParseFrame(first, msg));
  Message end;
  end.set_command(Message::END_CG_FLUSH);
  end.set_probe_id("p1");
  end.mutable_end_cg_flush()->set_guid("{g}");
  for (const Message& sent : {Record("p1", "k2", {7}), end}) {
    ASSERT_TRUE(ParseFrame(sent.SerializeAsString(), msg));
    EXPECT_EQ(msg.SerializeAsString(), sent.SerializeAsString());
  }
  // The strict rules: a required field missing or an unknown command is refused.
  Message partial = Record("p1", "k", {1});
  partial.mutable_cg_flush()->clear_key();
  EXPECT_FALSE(ParseFrame(partial.SerializePartialAsString(), msg));
  EXPECT_FALSE(ParseFrame(std::string("\x08\x04") + Bytes(2, "p1"), msg));
  EXPECT_FALSE(ParseFrame("\xff\xff\xff", msg));
}

}  // namespace
}  // namespace veltor::test
