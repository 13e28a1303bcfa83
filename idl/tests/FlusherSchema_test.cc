// The FLUSHER schema as the wire sees it: field numbers, wire kinds and labels of every message, the
// envelope field of every command, defaults, and the strict parse of what a receiver takes.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "idl/flusher.pb.h"
#include "idl/tests/support/FlusherSamples.h"
#include "idl/tests/support/WireFields.h"

using FLUSHER::Message;
using veltor::test::FlusherSamples;
using veltor::test::SplitWire;
using veltor::test::WireField;
using veltor::test::WireNumbers;

namespace {

// What a receiver does with a frame: the checking parse.
bool Accepts(const std::string& bytes) {
  Message m;
  // The partial parse fails on malformed bytes alone. IsInitialized then looks for required
  // fields, also inside the sub-messages that are present.
  return m.ParsePartialFromString(bytes) && m.IsInitialized();
}

std::string Varint(uint64_t v) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  coded.WriteVarint64(v);
  // The stream hands out buffer space ahead of use. Trim gives back the unused part, without which
  // out would end in stray bytes.
  coded.Trim();
  return out;
}

// A tag is the field number shifted left by three, plus the wire type, 0 for a varint. Field 1
// with value 4 becomes the bytes 08 04.
std::string VarintField(int number, uint64_t v) { return Varint(uint64_t(number) << 3 | 0) + Varint(v); }
std::string BytesField(int number, const std::string& v) {
  // Wire type 2 is followed by a length and that many bytes. For field 22 the tag is 22 * 8 + 2 =
  // 178, which takes two varint bytes, B2 01.
  return Varint(uint64_t(number) << 3 | 2) + Varint(v.size()) + v;
}
// Writes the two required envelope fields by hand. The command is a plain int so that codes
// outside the enumeration can be sent, and body must already be an encoded field with its own tag.
std::string Envelope(int command, const std::string& body = "") {
  return VarintField(1, command) + BytesField(2, "p") + body;
}

// Field layout of each sub-message: number, kind (S string, I int64, E enum), '!' for required and '*'
// for repeated.
const std::map<Message::Command, std::string>& Layouts() {
  // Entries are in ascending field number, the order LayoutOf produces. CG_FLUSH, "1I! 2S! 3I*",
  // reads as a required integer, a required string and a repeated integer. Gaps are part of the
  // schema, such as the jump from 1 to 6 in IP_FLOW_FLUSH. Integer types of different width or
  // sign all appear as I.
  static const std::map<Message::Command, std::string> layouts = {
      {Message::OK, "1I! 2S"},
      {Message::ERROR, "1I! 2I 3S"},
      {Message::NOOP, "1S"},
      {Message::OPEN_ENGINE, "1I 2I 3S"},
      {Message::CLOSE_ENGINE, "1S!"},
      {Message::TERMINATE_ENGINE, "1S!"},
      {Message::BEGIN_ENGINE_FLUSH, "1I! 2I!"},
      {Message::END_ENGINE_FLUSH, "1I! 2I"},
      {Message::BEGIN_CG_FLUSH, "1S! 2I! 3I! 4I! 5S"},
      {Message::CG_FLUSH, "1I! 2S! 3I*"},
      {Message::END_CG_FLUSH, "1S 2S"},
      {Message::BEGIN_CGTOP_FLUSH, "1S! 2I! 3S"},
      {Message::CGTOP_FLUSH, "1I! 2S! 3I!"},
      {Message::END_CGTOP_FLUSH, "1S 2S"},
      {Message::BEGIN_CGINKEY_FLUSH, "1S!"},
      {Message::CGINKEY_FLUSH, "2S!"},
      {Message::END_CGINKEY_FLUSH, "1S"},
      {Message::BEGIN_IP_FLOW_FLUSH, "1S!"},
      {Message::IP_FLOW_FLUSH, "1S! 6I! 7I! 8I! 9I! 10I! 11I! 12I! 13I! 14I! 15I! 19I 20S 21S 22S 23I 24I"},
      {Message::END_IP_FLOW_FLUSH, "1E! 2S"},
      {Message::BEGIN_IPF_TRACK_FLUSH, "1S! 2I! 3S"},
      {Message::IPF_TRACK_FLUSH, "1I! 2I! 3S! 4I! 5I 6I 7S"},
      {Message::END_IPF_TRACK_FLUSH, "1S! 2I! 3S"},
      {Message::TERMINATE_CTL, "1S!"},
      {Message::BEGIN_ALERT_FLUSH, "1S! 2I! 3S"},
      {Message::ALERT_FLUSH, "1I! 2S 3S 4S 5S 6S 7S 8S 9I 10I 11I 12I 13I 14I 15S 16S 17I 18S 19S 20S"},
      {Message::END_ALERT_FLUSH, "1S! 2S!"},
      {Message::BEGIN_RESOURCE_FLUSH, "1S! 2I! 3S"},
      {Message::RESOURCE_FLUSH, "1I! 2S 3S 4S 5S 6S 7S"},
      {Message::END_RESOURCE_FLUSH, "1S! 2S!"},
      {Message::BEGIN_FTS_FLUSH, "1S! 2I! 3S"},
      {Message::FTS_FLUSH, "1I! 2I! 3S! 4S 5S"},
      {Message::END_FTS_FLUSH, "1S! 2S!"},
      {Message::BEGIN_KEY_UPDATE, "1S!"},
      {Message::KEY_UPDATE, "1S! 2S 3S"},
      {Message::END_KEY_UPDATE, "1S! 2S"},
      {Message::SET_KEY_ATTRIBUTE, "1S! 2S 3S"},
      {Message::BEGIN_EDGE_FLUSH, "1S! 2S! 3I! 4S"},
      {Message::EDGE_FLUSH, "1S! 2S* 3I* 4I*"},
      {Message::END_EDGE_FLUSH, "1S! 2S! 3I!"},
  };
  return layouts;
}

// The layout of a serialized message in the notation above. `accepts` tells whether a receiver takes the
// message with the given bytes; a field without which it is refused is required.
std::string LayoutOf(const std::string& bytes, const std::function<bool(const std::string&)>& accepts,
                     const std::set<int>& enums = {}) {
  // Only fields present in the bytes can show up in the result, so a sample has to fill each field
  // of its message, and a repeated one at least twice to earn its '*'.
  const std::vector<WireField> fields = SplitWire(bytes);
  std::map<int, std::pair<int, int>> seen;  // number -> wire type, occurrences
  for (const WireField& f : fields) {
    seen[f.number].first = f.wireType;
    ++seen[f.number].second;
  }
  std::ostringstream layout;
  for (const auto& [number, tc] : seen) {
    // An enum and an integer look the same on the wire, so the caller has to name the enum fields.
    // Whatever is not length-delimited or named there counts as I.
    const char kind = tc.first == 2 ? 'S' : enums.count(number) != 0 ? 'E' : 'I';
    // The position is still 0 before the first entry, which keeps a leading space out of the text.
    if (layout.tellp() > 0) layout << ' ';
    // The message is offered again without this field, and a refusal marks the field as required.
    // With records 1, 2, 3, 3, where removing 1 or 2 is refused, the text becomes "1I! 2S! 3I*".
    layout << number << kind << (accepts(veltor::test::WithoutField(bytes, number)) ? "" : "!")
           << (tc.second > 1 ? "*" : "");
  }
  return layout.str();
}

}  // namespace

TEST(FlusherSchema, EveryCommandTravelsInItsOwnEnvelopeField) {
  const auto samples = FlusherSamples();
  std::set<int> commands;
  for (const auto& s : samples) {
    const std::string bytes = s.msg.SerializeAsString();
    // The two envelope fields and one sub-message, nothing else: a sample that also filled another
    // command's field would fail here.
    EXPECT_EQ(WireNumbers(bytes), (std::vector<int>{1, 2, s.field})) << Message::Command_Name(s.msg.command());
    commands.insert(s.msg.command());
  }
  // Every command but PRIV_DROP, which has no sub-message, is covered; 41 codes exist.
  int valid = 0;
  // The scan reaches past both ends of the codes in use, so adding a command changes the count and
  // this test asks for a sample and a layout to go with it.
  for (int v = -1; v <= 200; ++v) valid += Message::Command_IsValid(v) ? 1 : 0;
  EXPECT_EQ(valid, 41);
  EXPECT_EQ(commands.size(), 40u);
  EXPECT_EQ(commands.count(Message::PRIV_DROP), 0u);
  // The crossed pairs.
  EXPECT_EQ(Message::ALERT_FLUSH, 71);
  EXPECT_EQ(Message::RESOURCE_FLUSH, 62);
}

TEST(FlusherSchema, FieldNumbersKindsAndLabelsOfEverySubMessage) {
  for (const auto& s : FlusherSamples()) {
    const std::string name = Message::Command_Name(s.msg.command());
    const std::string bytes = s.msg.SerializeAsString();
    const std::vector<WireField> envelope = SplitWire(bytes);
    // The three records are taken by position below: command, probe_id, then the sub-message.
    ASSERT_EQ(envelope.size(), 3u) << name;
    // A record includes its tag, while a payload is the content alone. The head is reused
    // unchanged, so a refusal can only come from the sub-message.
    const std::string head = std::string(envelope[0].record) + std::string(envelope[1].record);
    // BytesField writes a new length for the shortened sub-message. With the old length the parse
    // would fail for the wrong reason and mark each field as required.
    auto accepts = [&](const std::string& sub) { return Accepts(head + BytesField(s.field, sub)); };
    const std::set<int> enums = s.msg.command() == Message::END_IP_FLOW_FLUSH ? std::set<int>{1} : std::set<int>{};
    // A command with no entry in Layouts makes at() throw, which fails the test instead of
    // skipping the command.
    EXPECT_EQ(LayoutOf(std::string(envelope[2].payload), accepts, enums), Layouts().at(s.msg.command())) << name;
    EXPECT_TRUE(Accepts(s.msg.SerializeAsString())) << name;
  }
  // The envelope itself: both of its own fields are required.
  const Message noop = FlusherSamples()[0].msg;
  // Field 11 carries no '!', since the envelope is accepted without its sub-message.
  EXPECT_EQ(LayoutOf(noop.SerializeAsString(), Accepts, {1}), "1E! 2S! 11S");
}

TEST(FlusherSchema, EnvelopeRules) {
  Message fresh;
  // Nothing has been set, so these getters return the schema's defaults. A command that reads as
  // OK does not prove that one was sent.
  EXPECT_EQ(fresh.command(), Message::OK);
  EXPECT_EQ(FLUSHER::EndIPFlowFlush().flush_type(), FLUSHER::EndIPFlowFlush::FLUSH_FLOWBLOCK);
  EXPECT_EQ(FLUSHER::EndPDPFlush().flush_type(), FLUSHER::EndPDPFlush::FLUSH_FLOWBLOCK);

  // Two values inside one length-delimited record, where the unpacked form has a record for each
  // value. A protobuf parser has to take both forms.
  const std::string packed = Envelope(
      Message::CG_FLUSH, BytesField(22, VarintField(1, 5) + BytesField(2, "k") + BytesField(3, Varint(7) + Varint(8))));
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  // Protobuf knows no link between a command and its field, so CLOSE_ENGINE without a body passes,
  // while a body that is present has to be complete. Flush type 4 is unknown and set aside, which
  // leaves a required field unset; 3 is a known value. The last case shows that a sub-message is
  // checked whichever command the envelope names.
  const std::vector<Case> cases = {
      {"no probe_id", VarintField(1, Message::NOOP), false},
      {"no command", BytesField(2, "p"), false},
      {"command 4 is not a code", Envelope(4), false},
      {"PRIV_DROP without a body", Envelope(Message::PRIV_DROP), true},
      {"CLOSE_ENGINE without its field", Envelope(Message::CLOSE_ENGINE), true},
      {"close_engine present without text", Envelope(Message::CLOSE_ENGINE, BytesField(12, "")), false},
      {"OpenEngine with no field", Envelope(Message::OPEN_ENGINE, BytesField(11, "")), true},
      {"flush_type 4", Envelope(Message::END_IP_FLOW_FLUSH, BytesField(42, VarintField(1, 4))), false},
      {"flush_type FLUSH_AND_CLOSE", Envelope(Message::END_IP_FLOW_FLUSH, BytesField(42, VarintField(1, 3))), true},
      {"values packed", packed, true},
      {"a sub-message of another command is still checked", Envelope(Message::NOOP, BytesField(15, VarintField(1, 2))),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepts(c.bytes), c.accepted) << c.what;

  Message m;
  ASSERT_TRUE(m.ParseFromString(Envelope(Message::CLOSE_ENGINE)));
  EXPECT_FALSE(m.has_close_engine());
  EXPECT_EQ(m.close_engine().text(), "");  // the receiver reads an empty CloseEngine

  ASSERT_TRUE(m.ParseFromString(packed));
  // One record on the wire, yet two elements once parsed.
  EXPECT_EQ(m.cg_flush().values_size(), 2);
  EXPECT_EQ(m.cg_flush().values(1), 8);

  // A field 1 in CGInkeyFlush is kept aside and passed on unchanged by a relay.
  const std::string inkey = Envelope(Message::CGINKEY_FLUSH, BytesField(28, BytesField(2, "k") + VarintField(1, 9)));
  ASSERT_TRUE(m.ParseFromString(inkey));
  EXPECT_EQ(m.cginkey_flush().key(), "k");
  EXPECT_EQ(m.SerializeAsString(), inkey);
}

TEST(FlusherSchema, PdpMessagesBelongToTheSchemaWithoutAnEnvelopeField) {
  // Each field gets a value because LayoutOf cannot report one that is absent. The letters follow
  // the field numbers, so text_21 holds "u", the 21st letter.
  FLUSHER::PDPFlush pdp;
  pdp.set_text_1("a");
  pdp.set_text_2("b");
  pdp.set_text_3("c");
  pdp.set_text_4("d");
  pdp.set_text_5("e");
  pdp.set_text_6("f");
  pdp.set_text_7("g");
  pdp.set_text_8("h");
  pdp.set_text_9("i");
  pdp.set_text_10("j");
  pdp.set_text_11("k");
  pdp.set_text_12("l");
  pdp.set_text_13("m");
  pdp.set_number_14(14);
  pdp.set_number_15(15);
  pdp.set_number_16(16);
  pdp.set_number_17(17);
  pdp.set_number_18(18);
  pdp.set_number_19(19);
  pdp.set_number_20(20);
  pdp.set_text_21("u");
  pdp.set_number_22(22);
  pdp.set_text_23("w");
  pdp.set_text_24("x");
  // No envelope field carries this message, so it is parsed on its own, without the head used for
  // the other messages.
  auto accepts = [](const std::string& b) {
    FLUSHER::PDPFlush m;
    return m.ParsePartialFromString(b) && m.IsInitialized();
  };
  EXPECT_EQ(LayoutOf(pdp.SerializeAsString(), accepts),
            "1S! 2S! 3S! 4S! 5S! 6S! 7S! 8S! 9S! 10S! 11S! 12S! 13S! 14I! 15I! 16I! 17I! 18I 19I 20I 21S 22I! "
            "23S 24S");

  FLUSHER::BeginPDPFlush begin;
  begin.set_text("t");
  FLUSHER::EndPDPFlush end;
  end.set_flush_type(FLUSHER::EndPDPFlush::FLUSH_PDP);
  end.set_text("t");
  EXPECT_EQ(LayoutOf(begin.SerializeAsString(),
                     [](const std::string& b) {
                       FLUSHER::BeginPDPFlush m;
                       return m.ParsePartialFromString(b) && m.IsInitialized();
                     }),
            "1S!");
  // Field 1 has to be named as an enum here, or it would be reported as I.
  EXPECT_EQ(LayoutOf(end.SerializeAsString(),
                     [](const std::string& b) {
                       FLUSHER::EndPDPFlush m;
                       return m.ParsePartialFromString(b) && m.IsInitialized();
                     },
                     {1}),
            "1E! 2S");
  // FLUSH_PDP is 2 here, where the flow batch's 2 is FLUSH_BUMPX.
  EXPECT_EQ(FLUSHER::EndPDPFlush::FLUSH_PDP, 2);
  // The same number means different things in the two enumerations, so a flush type must not be
  // cast from one to the other.
  EXPECT_EQ(FLUSHER::EndIPFlowFlush::FLUSH_BUMPX, 2);
}
