// The engine object of back-end scripts: each method's checks and the records it posts into a real
// feedback queue, decoded as the meter pipeline reads them.
#include "engine/engines/LuaDBEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/messaging/PMSDump.h"
#include "engine/messaging/PMSQueue.h"
#include "lua/DispatchT.h"
#include "lua/tests/support/LuaTestState.h"

namespace {

using veltor::test::LuaTestState;

// Script methods post through Feedback() into a real queue, and Take empties that queue, so a test
// sees what was posted since the last Take. A record popped from the queue belongs to the test,
// which has to free it.
struct Engine : ILuaDBEngine {
  // The feedback object is given the address of queue, which is declared before it and therefore
  // is built first and destroyed last.
  explicit Engine(std::ptrdiff_t capacity) : queue(capacity) { feedback.Init(&queue); }
  const std::string& InstanceId() const override { return id; }
  const std::string& DBRoot() const override { return root; }
  CNBQueue& Feedback() override { return feedback; }
  time_t FlushWindowStart() const override { return window; }

  // Every record queued so far, taken out: "<type> <guid> <fields>".
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    PMS_BASE* rec = nullptr;
    // The pop does not wait, so the loop ends once the queue is empty.
    while (queue.try_pop(rec)) {
      // Records posted by a script's calls are expected to carry a zero time stamp.
      EXPECT_EQ(rec->tv.tv_sec, 0u);
      EXPECT_EQ(rec->tv.tv_usec, 0u);
      out.push_back(Decode(rec));
      // Decode has already copied what it shows into a string, so the record can go.
      FreePMS(rec);
    }
    return out;
  }

  static std::string Guid(const IID& g) {
    char text[64];
    // The std::string return type copies the text before the local buffer goes out of scope.
    return MiscUtils::FormatUUIDRegistry(g, text, sizeof text);
  }
  static std::string Decode(const PMS_BASE* rec) {
    std::string text = PMSTypeName(rec) + " " + Guid(rec->guid);
    switch (rec->msgtype) {
      case PM_COUNTER_GROUP_UPDATE_STAT: {
        // The value is cast to a signed type so that a negative amount reads as one: -2.9 passed
        // from Lua shows as m1=-2.
        const auto* r = PMSCast<PMS_COUNTER_GROUP_UPDATE_STAT>(rec);
        return text + " " + r->key + " m" + std::to_string(r->meter) + "=" +
               std::to_string(static_cast<int64_t>(r->value)) +
               (rec->keyhash == PMSKeyHash(r->key) ? "" : " (hash differs)");
      }
      case PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE: {
        const auto* r = PMSCast<PMS_COUNTER_GROUP_SET_KEY_ATTRIBUTE>(rec);
        return text + " " + r->key + " " + r->name + "=" + r->value;
      }
      case PM_ALERT_UPDATE_BL: {
        const auto* r = PMSCast<PMS_ALERT_UPDATE_BL>(rec);
        return text + " p" + std::to_string(r->priority) + " " + r->signature + " " + r->key + " " + r->message;
      }
      case PM_ALERT_UPDATE: {
        const auto* r = PMSCast<PMS_ALERT_UPDATE>(rec);
        return text + " " + r->src_addr + " " + r->src_port + " " + r->dst_addr + " " + r->dst_port + " " +
               r->sig_id + " " + r->classification + " p" + std::to_string(r->priority) + " " + r->sig_label +
               " [" + r->status + "]";
      }
      case PM_CUSTOM_STATE_UPDATE: {
        const auto* r = PMSCast<PMS_CUSTOM_STATE_UPDATE>(rec);
        // The payload length includes the terminating zero byte, and building the string from
        // pointer and length keeps it, so the message 'x' decodes to two bytes.
        return text + " [" + std::string(reinterpret_cast<const char*>(r->payload), r->payload_len) +
               "] hash=" + std::to_string(rec->keyhash);
      }
      case PM_BROADCAST_TO_CLSID: {
        const auto* r = PMSCast<PMS_BROADCAST_TO_CLSID>(rec);
        // A broadcast is shown with its own message and source GUIDs, so the common prefix in text
        // is not used.
        return PMSTypeName(rec) + " " + Guid(r->msg_guid) + " " + Guid(r->src_guid) + " [" +
               std::string(reinterpret_cast<const char*>(r->payload), r->payload_len) + "]";
      }
      default: {
        char line[512];
        // Types without a case of their own, such as the edge records, show their dump after a
        // bar. The expected texts for them stop at the GUID.
        DumpPMS(line, sizeof line, rec, "");
        return text + " |" + line;
      }
    }
  }

  CPMSQueue queue;
  CNBQueue feedback;
  std::string id = "3", root = "/var/veltor";
  time_t window = 0;
};

const std::string kGuid = "{be7f367f-8533-45f7-9ae8-a33e5e1aa783}";
// The same GUID as above in the form Guid prints, so scripts pass lower case and the decoded
// records show upper case.
const std::string kUpper = "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}";
const std::string kZero = "{00000000-0000-0000-0000-000000000000}";
// The flow key that add_alert is expected to post when the script gives nil for the flow.
const std::string kNull = "06A:00.00.00.00:p-0000_00.00.00.00:p-0000";
const std::string kFlow = "06A:0A.00.00.01:p-1F90_0A.00.00.02:p-0050";

// engine is declared before lua, so the Lua state closes while the object behind the global e
// still exists.
struct Rig {
  Rig() : engine(100) {
    DispatchDBEngine::Register(lua.L);
    DispatchDBEngine::Push(lua.L, &engine);
    lua_setglobal(lua.L, "e");
  }
  // The call's error text (empty on success) and what it posted.
  std::pair<std::string, std::vector<std::string>> Call(const std::string& chunk) {
    // Success comes back as the text "(no error)" and is turned into an empty string. The queue is
    // emptied after a failed call as well, which lets the table require that such a call posts
    // nothing.
    const std::string error = lua.ErrorOf(chunk);
    return {error == "(no error)" ? "" : error, engine.Take()};
  }
  Engine engine;
  LuaTestState lua;
};

TEST(LuaDBEngine, EveryMethodChecksItsArgumentsAndPostsItsRecords) {
  Rig rig;
  const std::string g = "'" + kGuid + "'";
  // These sit at the length limits: a key of 63 characters is accepted and one of 64 is refused,
  // while k95 with two more characters makes 97, one over the flow key limit of 96.
  const std::string k64(64, 'k'), k63(63, 'k'), k95(95, 'f');
  // Argument counts in the messages leave out the engine object itself, and a nil counts as an
  // argument. Fractions are cut toward zero, so 2.9 posts 2 and -2.9 posts -2. In add_alert_full
  // the alert key and the class are cut to 15 characters, and the flow key is split into two
  // addresses and two ports. One form of post_message_backend takes the message alone and posts
  // the same record as passing nil for the id.
  const struct {
    std::string call;
    std::string error;  // the start of the message; empty for success
    std::vector<std::string> posted;
  } cases[] = {
      {"e:update_counter(" + g + ", 'host1', 0, 5)", "", {"PM_COUNTER_GROUP_UPDATE_STAT " + kUpper + " host1 m0=5"}},
      {"dbengine.update_counter_raw(e, " + g + ", 'h', 2, 2.9)", "", {"PM_COUNTER_GROUP_UPDATE_STAT " + kUpper + " h m2=2"}},
      {"e:update_counter(" + g + ", 'h', 1, -2.9)", "", {"PM_COUNTER_GROUP_UPDATE_STAT " + kUpper + " h m1=-2"}},
      {"e:update_counter(" + g + ", 'h', 1)",
       "update_counter : need 4 arguments cgguid, key, meter, val  : expected 4 args, got 3 args.", {}},
      {"e:update_counter('abc', 'h', 1, 1)",
       "update_counter: counter_guid : expected guid in arg 1 got abc (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')",
       {}},
      {"e:update_counter({}, 'h', 1, 1)", "checking for guid : expected string in arg 1 got  table", {}},
      {"e:update_counter(" + g + ", 'h', 'x', 1)", "update_counter: meter_num : expected number in arg 3 got  string",
       {}},
      {"e:update_key_info(" + g + ", 'h', 1, 2, 3)",
       "update_key_info (cgguid,key,label[,desc]) : expected 3 to 4 args, got 5 args.", {}},
      {"e:add_alert(" + g + ", nil, 'bad', 3, 'seen')", "",
       {"PM_ALERT_UPDATE_BL " + kUpper + " p3 bad " + kNull + " seen"}},
      {"e:add_alert_full(" + g + ", '" + kFlow + "', 'K2345678901234567890', 'classABCDEFGHIJKLMN', 4, 'd', 'open')",
       "",
       {"PM_ALERT_UPDATE " + kUpper + " 0A.00.00.01 p-1F90 0A.00.00.02 p-0050 K23456789012345 classABCDEFGHIJ p4 d [open]"}},
      {"e:add_alert_full(" + g + ", nil, 'k', 'c', 4)",
       "add_alert_full (guid,flowkey,alertkey,class,prio,details[,status]) : expected 6 to 7 args, got 5 args.", {}},
      {"e:set_key_attribute(" + g + ", '" + k63 + "', 'n', 'v')", "",
       {"PM_COUNTER_GROUP_SET_KEY_ATTRIBUTE " + kUpper + " " + k63 + " n=v"}},
      {"e:set_key_attribute(" + g + ", '" + k64 + "', 'n', 'v')",
       "key : string argument of len=64 greater than maxlen=63 v=" + k63.substr(0, 62), {}},
      {"e:add_flow_attribute('" + k95 + "ff', 'n', 'v')",
       "flowkey : string argument of len=97 greater than maxlen=96 v=" + k95, {}},
      {"e:post_message_backend('x')", "", {"PM_CUSTOM_STATE_UPDATE " + kZero + " [x" + std::string(1, '\0') + "] hash=0"}},
      {"e:post_message_backend(nil, 'x')", "",
       {"PM_CUSTOM_STATE_UPDATE " + kZero + " [x" + std::string(1, '\0') + "] hash=0"}},
      {"e:post_message_frontend(" + g + ", 'hi')", "", {"PM_BROADCAST_TO_CLSID " + kUpper + " " + kZero + " [hi" + std::string(1, '\0') + "]"}},
      {"e:post_message_backend(1, 2, 3)", "need (msgid,msg) or (msg) wrong number of args 3 expecting 1,2", {}},
      {"e:disable_reassembly()", "ERR_NOTAVAIL: disable_reass() is not available for backend scripts", {}},
      {"e:update_counter_bytes()", "ERR_NOTAVAIL: update_counter_bytes() is not available for backend scripts", {}},
      {"e:update_flow()", "ERR_NOTAVAIL: update_flow() is not available for backend scripts", {}},
      {"e:add_edge_bidirectional(" + g + ", 's', '" + kZero + "', 'v')", "",
       {"PM_EDGE1 " + kUpper, "PM_EDGE1 " + kZero}},
      {"e:add_flow_edges('" + kFlow + "', " + g + ", 'v')", "",
       {"PM_EDGE1 {4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}", "PM_EDGE1 {4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}",
        "PM_EDGE1 {C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}", "PM_EDGE1 " + kUpper, "PM_EDGE1 " + kUpper,
        "PM_EDGE1 " + kUpper}},
      {"e:add_flow_edges('nonsense', " + g + ", 'v')", "add_flow_edges : flowkey is not a flow key", {}},
      {"e:tag_flow('" + kFlow + "')", "tag_flow : expected 2 args, got 1 args.", {}},
      {"dbengine.update_counter(io.stdout, 1, 2, 3, 4)", "bad argument #1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const auto [error, posted] = rig.Call(c.call);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // The text is searched for anywhere in the error, so a position that Lua puts in front of
      // the message does no harm.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The check is fatal because the loop below indexes both lists by the size of one. It also
    // ends the test, so the rows after a mismatch do not run.
    ASSERT_EQ(posted.size(), c.posted.size());
    // Only as much of the decoded text is compared as the row spells out, which lets the edge rows
    // leave out the dump.
    for (size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].substr(0, c.posted[i].size()), c.posted[i]);
  }
}

TEST(LuaDBEngine, TheSecondEdgeSwapsSubjectAndVertex) {
  Rig rig;
  // The table above shows that the two records carry the GUIDs in swapped order. The keys appear
  // only in the dumps, so this test compares where the two texts stand: subject first in one
  // record, vertex first in the other.
  rig.lua.Run("e:add_edge_bidirectional('" + kGuid + "', 'subj', '" + kZero + "', 'vert')");
  std::vector<std::string> dumps;
  PMS_BASE* rec = nullptr;
  while (rig.engine.queue.try_pop(rec)) {
    char line[512];
    DumpPMS(line, sizeof line, rec, "");
    dumps.push_back(line);
    FreePMS(rec);
  }
  // Fatal, since both dumps are indexed below.
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[0].find("subj"), std::string::npos) << dumps[0];
  EXPECT_LT(dumps[0].find("subj"), dumps[0].find("vert")) << dumps[0];
  EXPECT_LT(dumps[1].find("vert"), dumps[1].find("subj")) << dumps[1];
}

TEST(LuaDBEngine, ReadersAndAFullQueue) {
  Rig rig;
  SLuaProcessTexts texts;
  texts.probeId = "probe-7";
  // The probe id comes from texts set through a static call, not from the engine object, so
  // e:probeid() needs this set-up while the other readers use the engine's fields.
  DispatchT::SetProcessTexts(texts);
  rig.engine.window = 0;
  EXPECT_EQ(rig.lua.Eval("return e:timestamp()"), "0");
  // The window is changed while the script object stays the same, which shows that timestamp()
  // asks the engine at each call.
  rig.engine.window = 1700000000;
  EXPECT_EQ(rig.lua.Eval("return e:timestamp()"), "1700000000");
  // Three results are joined here: "3" from instanceid(), "3" again from id(), and "probe-7".
  EXPECT_EQ(rig.lua.Eval("return e:instanceid() .. e:id() .. e:probeid()"), "33probe-7");
  EXPECT_EQ(rig.lua.Eval("return e:getconfigroot()"), "/var/veltor/config");

  // A full queue drops and counts; the script sees success.
  ASSERT_EQ(rig.lua.Run("for i = 1, 105 do e:update_counter('" + kGuid + "', 'k' .. i, 0, i) end"), "");
  EXPECT_EQ(rig.engine.feedback.m_nAccepted.load(), 100u);
  EXPECT_EQ(rig.engine.feedback.m_nDropped.load(), 5u);
  // Taking the records out also frees them.
  EXPECT_EQ(rig.engine.Take().size(), 100u);
}

}  // namespace
