// The generated VRP classes: command codes and their envelope fields, validity through sub-messages, and what
// parse, serialize, clear and merge do with presence, defaults and fields the schema does not declare.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "idl/tests/support/VrpCatalog.h"
#include "idl/tests/support/WireFields.h"
#include "idl/vrp.pb.h"

namespace veltor::test {
namespace {

TEST(VrpEnvelope, EveryCommandTravelsInItsOwnBodyField) {
  // A row can lack a command (command 0) or a body (field 0), and the checks below skip whatever
  // half is missing. The expected wire is built from the same two numbers, so a row with both must
  // produce exactly two records.
  for (const EnvelopeBody& row : EnvelopeBodies()) {
    SCOPED_TRACE(std::string(row.commandName) + " field " + std::to_string(row.field));
    VRP::Message m;
    if (row.command != 0) {
      ASSERT_TRUE(VRP::Message_Command_IsValid(row.command));
      EXPECT_EQ(VRP::Message_Command_Name(static_cast<VRP::Message_Command>(row.command)), row.commandName);
      m.set_command(static_cast<VRP::Message_Command>(row.command));
    }
    if (row.body) {
      // Calling body(m) does more than fetch the type name: it has to leave the sub-message
      // present in m, because an empty body still has to appear on the wire below.
      EXPECT_EQ(row.body(m)->GetTypeName(), row.typeName);
    }

    // The serializer writes fields in ascending number, so the command in field 1 comes before the
    // body. The partial form is needed because rows without a command, and bodies with unset
    // required fields, are not valid messages.
    std::vector<int> expected;
    if (row.command != 0) expected.push_back(1);
    if (row.field != 0) expected.push_back(row.field);
    EXPECT_EQ(WireNumbers(m.SerializePartialAsString()), expected);
  }
}

TEST(VrpEnvelope, CommandCodesAreExactlyTheTable) {
  std::set<int> table;
  for (const EnvelopeBody& row : EnvelopeBodies())
    if (row.command != 0) table.insert(row.command);
  // The set folds repeated codes together, so 86 counts distinct commands, not rows.
  EXPECT_EQ(table.size(), 86u);
  std::set<int> valid;
  // Scanning a whole range finds codes the schema accepts but the table lacks. A code above 1000
  // would escape the scan, so raise the bound if one is added.
  for (int v = -1; v <= 1000; ++v)
    if (VRP::Message_Command_IsValid(v)) valid.insert(v);
  EXPECT_EQ(valid, table);
}

TEST(VrpEnvelope, AnEnvelopeWithOnlyItsCommandReadsEmptyBodies) {
  VRP::Message sent;
  sent.set_command(VRP::Message::UPDATE_KEY_REQUEST);
  VRP::Message got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializePartialAsString()));
  EXPECT_EQ(got.command(), VRP::Message::UPDATE_KEY_REQUEST);
  EXPECT_FALSE(got.has_update_key_request());
  // Reading an absent sub-message yields its default instance and leaves presence unchanged. Code
  // that must tell an empty body from a missing one has to ask has_update_key_request().
  EXPECT_EQ(got.update_key_request().counter_group(), "");
  EXPECT_EQ(got.update_key_request().keys_size(), 0);
}

// A flow record with every required field, its five keys empty.
VRP::SessionT* CompleteSession(VRP::SessionT* s) {
  s->set_session_id("1.2.3");
  s->mutable_time_interval()->mutable_from()->set_tv_sec(1);
  s->mutable_time_interval()->mutable_to()->set_tv_sec(2);
  // Calling the mutable accessor is enough to mark a key present. KeyT requires no field itself,
  // so an empty key satisfies the session.
  s->mutable_source_ip();
  s->mutable_source_port();
  s->mutable_dest_ip();
  s->mutable_dest_port();
  s->mutable_protocol();
  return s;
}

// Valid envelopes and envelopes made invalid somewhere below them.
TEST(VrpRules, ValidityCascadesThroughSubMessages) {
  struct Case {
    const char* what;
    std::function<void(VRP::Message&)> build;
    bool valid;
  };
  const Case cases[] = {
      {"command only", [](VRP::Message& m) { m.set_command(VRP::Message::HELLO_REQUEST); }, true},
      {"no command", [](VRP::Message& m) { m.mutable_ok_response()->set_original_command(3); }, false},
      {"hello without station id",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::HELLO_REQUEST);
         m.mutable_hello_request()->set_message("hi");
       },
       false},
      {"empty body of a type without a rule",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::COUNTER_GROUP_INFO_REQUEST);
         m.mutable_counter_group_info_request();
       },
       true},
      {"envelope nested in an asynchronous response lacks its command",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::ASYNC_RESPONSE);
         m.mutable_async_response()->set_token(1);
         m.mutable_async_response()->mutable_spare_4()->set_destination_node("probe0");
       },
       false},
      {"nested envelope with its command",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::ASYNC_RESPONSE);
         m.mutable_async_response()->set_token(1);
         m.mutable_async_response()->mutable_spare_4()->set_command(VRP::Message::OK_RESPONSE);
       },
       true},
      {"key attribute without its value, three levels down",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::QUERY_ALERTS_REQUEST);
         auto* q = m.mutable_query_alerts_request();
         q->set_alert_group("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
         // The chain is request, ip_pair key, attribute. Only attr_value is missing, yet the whole
         // envelope becomes invalid.
         q->add_ip_pair()->add_attributes()->set_attr_name("site");
       },
       false},
      {"session keys 15 to 17 are checked only when present",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::QUERY_SESSIONS_RESPONSE);
         auto* r = m.mutable_query_sessions_response();
         r->set_session_group("{99A78737-4B41-4387-8F31-8077DB917336}");
         CompleteSession(r->add_sessions());
       },
       true},
      {"a session without its protocol key",
       [](VRP::Message& m) {
         m.set_command(VRP::Message::GREP_RESPONSE);
         auto* r = m.mutable_grep_response();
         r->set_context_name("default");
         // Starting from a complete session and removing one key ties the failure to that key
         // alone.
         CompleteSession(r->add_sessions())->clear_protocol();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VRP::Message m;
    c.build(m);
    EXPECT_EQ(m.IsInitialized(), c.valid);
    std::string wire;
    ASSERT_TRUE(m.SerializePartialToString(&wire));  // the serializer senders use: no check
    VRP::Message parsed;
    // The parse returns false when a required field is missing, but only after decoding
    // everything, which is why the next line can still compare the full content.
    EXPECT_EQ(parsed.ParseFromString(wire), c.valid);
    EXPECT_EQ(parsed.SerializePartialAsString(), wire);  // what was decoded stays, checked or not
  }
}

TEST(VrpRules, EmptyBytesAreAnEnvelopeWithoutCommand) {
  VRP::Message m;
  // Zero bytes decode without error. The result is false only because the required command is
  // absent, and command() then reports its default, the code 1.
  EXPECT_FALSE(m.ParseFromString(""));
  EXPECT_FALSE(m.has_command());
  EXPECT_EQ(m.command(), VRP::Message::HELLO_REQUEST);
}

TEST(VrpRules, AnUnknownEnumValueIsKeptAsAnUndeclaredField) {
  VRP::MeterInfo sent;
  sent.set_id(0);
  sent.set_type(VRP::MeterInfo::VT_MIN);
  sent.set_topper_count(10);
  sent.set_name("bytes");
  std::string wire = sent.SerializePartialAsString();
  const std::string thirteen("\x10\x0d", 2);  // field 2, value 13
  // The tag byte 0x10 is field 2 as a varint (2 * 8 + 0), and VT_MIN is expected to encode as
  // 0x0c. If that number changed, find would return npos and replace would throw.
  wire.replace(wire.find(std::string("\x10\x0c", 2)), 2, thirteen);

  VRP::MeterInfo got;
  // The value 13 goes to the unknown fields instead of type. As type is required, the message
  // counts as incomplete although its bytes were well formed.
  EXPECT_FALSE(got.ParseFromString(wire));
  EXPECT_FALSE(got.has_type());
  EXPECT_EQ(got.type(), VRP::MeterInfo::VT_INVALID);
  VRP::MeterInfo copy(got);
  EXPECT_NE(copy.SerializePartialAsString().find(thirteen), std::string::npos);
}

TEST(VrpRules, UndeclaredFieldsTravelWithParseCopyAndMerge) {
  VRP::HelloRequest sent;
  sent.set_station_id("commandline tool");
  // The tag is 999 * 8 = 7992. Its low seven bits with the continuation bit give 0xb8, the
  // remaining 62 gives 0x3e, and 0x07 is the value.
  const std::string extra("\xb8\x3e\x07", 3);  // field 999, varint 7
  VRP::HelloRequest got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializePartialAsString() + extra));
  VRP::HelloRequest merged;
  merged.MergeFrom(got);
  VRP::HelloRequest copied;
  copied.CopyFrom(merged);
  // The concatenation matches because unknown fields are written after the declared ones.
  EXPECT_EQ(copied.SerializePartialAsString(), sent.SerializePartialAsString() + extra);
  copied.Clear();
  EXPECT_EQ(copied.SerializePartialAsString(), "");
}

TEST(VrpRules, ClearBringsBackTheDefaults) {
  VRP::QueryAlertsRequest q;
  q.set_maxitems(7);
  q.set_resolve_keys(false);
  q.Clear();
  EXPECT_FALSE(q.has_maxitems());
  EXPECT_EQ(q.maxitems(), 100);
  EXPECT_TRUE(q.resolve_keys());

  VRP::SessionTrackerRequest t;
  t.set_session_group("{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}");
  t.Clear();
  EXPECT_FALSE(t.has_session_group());
  // A string with a declared default goes back to that text on Clear, not to the empty string.
  EXPECT_EQ(t.session_group(), "{99A78737-4B41-4387-8F31-8077DB917336}");
}

TEST(VrpRules, MergeAppendsListsAndKeepsWhatTheSourceLacks) {
  VRP::UpdateSliceRequest dst;
  dst.set_slice_id(4);
  for (const char* t : {"a", "b", "c"}) dst.add_add_tags(t);
  // MergeFrom does not check required fields, so this incomplete source is accepted and the 4 in
  // dst survives. The lists join as 3 + 2 = 5 tags, with "d" at index 3.
  VRP::UpdateSliceRequest src;  // no slice_id: a required field absent in the source
  for (const char* t : {"d", "e"}) src.add_add_tags(t);
  dst.MergeFrom(src);
  EXPECT_EQ(dst.slice_id(), 4);
  ASSERT_EQ(dst.add_tags_size(), 5);
  EXPECT_EQ(dst.add_tags(0), "a");
  EXPECT_EQ(dst.add_tags(3), "d");

  VRP::CounterGroupT group;
  group.set_guid("{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
  VRP::CounterGroupT more;
  more.mutable_time_window()->mutable_to()->set_tv_sec(9);
  group.mutable_time_window()->mutable_from()->set_tv_sec(1);
  // Sub-messages merge field by field rather than being replaced: from stays at 1 from the target
  // while to arrives as 9 from the source.
  group.MergeFrom(more);
  EXPECT_EQ(group.time_window().from().tv_sec(), 1);
  EXPECT_EQ(group.time_window().to().tv_sec(), 9);
  EXPECT_EQ(group.guid(), "{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}");
}

}  // namespace
}  // namespace veltor::test
