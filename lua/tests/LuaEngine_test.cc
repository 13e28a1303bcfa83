// The engine class over a recording stats engine: every method checks its arguments in order and makes
// exactly one engine call (none when a check fails), with the conversions the scripts rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "engine/pluginhost/tests/support/StubStatsEngine.h"
#include "lua/DispatchT.h"
#include "lua/LuaClasses.h"
#include "lua/tests/support/LuaTestState.h"

using veltor::test::LuaTestState;

namespace {

std::string G(const IID& id) { return GUIDToString(id); }
std::string S(const char* text) { return text ? text : "(null)"; }

class RecordingEngine : public veltor::test::StubStatsEngine<> {
 public:
  bool inFlow = false;
  std::vector<std::string> calls;

  void Add(std::string call) { calls.push_back(std::move(call)); }
  long UpdateCounter(const IID& g, const char* k, int m, long v) override {
    return Add("UpdateCounter " + G(g) + " " + S(k) + " " + std::to_string(m) + " " + std::to_string(v)), 0;
  }
  long UpdateCounterBytes(const IID& g, const char* k, int m) override {
    return Add("UpdateCounterBytes " + G(g) + " " + S(k) + " " + std::to_string(m)), 0;
  }
  long UpdateCounterRaw(const IID& g, const char* k, int m, long v) override {
    return Add("UpdateCounterRaw " + G(g) + " " + S(k) + " " + std::to_string(m) + " " + std::to_string(v)), 0;
  }
  long UpdateKeyInfo(const IID& g, const char* k, const char* l, const char* d) override {
    return Add("UpdateKeyInfo " + G(g) + " " + S(k) + " " + S(l) + " [" + S(d) + "]"), 0;
  }
  long AddAlertBL(const IID& g, const char* f, const char* k, int p, const char* d) override {
    return Add("AddAlertBL " + G(g) + " " + S(f) + " " + S(k) + " " + std::to_string(p) + " " + S(d)), 0;
  }
  long AddAlertFull(const IID& g, const char* f, const char* k, const char* c, int p, const char* d) override {
    return Add("AddAlertFull " + G(g) + " " + S(f) + " " + S(k) + " " + S(c) + " " + std::to_string(p) + " " + S(d)),
           0;
  }
  long AddAlertTCA(const IID& g, int id, const char* s, const char* d) override {
    return Add("AddAlertTCA " + G(g) + " " + std::to_string(id) + " " + S(s) + " " + S(d)), 0;
  }
  long GetCurrentTime(long* seconds) override { return Add("GetCurrentTime"), *seconds = 1700000000, 0; }
  long InFlowContext(bool* in) override { return *in = inFlow, 0; }
  long AddFlowProcCounter(const IID& sg, const char* f, const IID& g, const char* k, int m, int d) override {
    return Add("AddFlowProcCounter " + G(sg) + " " + S(f) + " " + G(g) + " " + S(k) + " " + std::to_string(m) + " " +
               std::to_string(d)),
           0;
  }
  long ResetFlowCounter(const IID& sg, const IID& g, const char* k) override {
    return Add("ResetFlowCounter " + G(sg) + " " + G(g) + " " + S(k)), 0;
  }
  long TagFlow(const IID& g, const char* f, const char* t) override {
    return Add("TagFlow " + G(g) + " " + S(f) + " " + S(t)), 0;
  }
  long AddResource(const IID& g, const char* f, const char* u, const char* l) override {
    return Add("AddResource " + G(g) + " " + S(f) + " " + S(u) + " [" + S(l) + "]"), 0;
  }
  long GetInstanceID(char* buffer, int size) override {
    Add("GetInstanceID " + std::to_string(size));
    return snprintf(buffer, size, "engine-3"), 0;
  }
  long UpdateFlow(const IID& g, const char* f, int m, long v) override {
    return Add("UpdateFlow " + G(g) + " " + S(f) + " " + std::to_string(m) + " " + std::to_string(v)), 0;
  }
  long UpdateFlowRaw(const IID& g, const char* f, int m, long v) override {
    return Add("UpdateFlowRaw " + G(g) + " " + S(f) + " " + std::to_string(m) + " " + std::to_string(v)), 0;
  }
  long AddFlowRecord(const char* f, unsigned long a, unsigned long b, unsigned long c, unsigned long d) override {
    return Add("AddFlowRecord " + S(f) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
               " " + std::to_string(d)),
           0;
  }
  long SetFlowDuration(const IID& g, const char* f, unsigned int ms) override {
    return Add("SetFlowDuration " + G(g) + " " + S(f) + " " + std::to_string(ms)), 0;
  }
  long DisableReassembly(const char* f) override { return Add("DisableReassembly " + S(f)), 0; }
  long PostMessageFrontend(const IID& c, const IID& m, int n, const void* d) override {
    return Add("PostMessageFrontend " + G(c) + " " + G(m) + " " + std::to_string(n) + " " +
               std::string(static_cast<const char*>(d), n)),
           0;
  }
  long PostMessageBackend(const IID& id, int r, const void* d, unsigned long n) override {
    const std::string bytes(static_cast<const char*>(d), n);
    return Add("PostMessageBackend " + G(id) + " " + std::to_string(r) + " " + std::to_string(n) + " " +
               MiscUtils::Bin2HexString(bytes)),
           0;
  }
  long AddFlowEdges(const char* f, const IID& g, const char* k) override {
    return Add("AddFlowEdges " + S(f) + " " + G(g) + " " + S(k)), 0;
  }
  long AddEdge(const IID& g, const char* k, const IID& o, const char* ok) override {
    return Add("AddEdge " + G(g) + " " + S(k) + " " + G(o) + " " + S(ok)), 0;
  }
  long AddEdgeBidirectional(const IID& g, const char* k, const IID& o, const char* ok) override {
    return Add("AddEdgeBidirectional " + G(g) + " " + S(k) + " " + G(o) + " " + S(ok)), 0;
  }
  long SetKeyAttribute(const IID& g, const char* k, const char* n, const char* v) override {
    return Add("SetKeyAttribute " + G(g) + " " + S(k) + " " + S(n) + " " + S(v)), 0;
  }
  long AddFlowAttribute(const char* f, const char* n, const char* v) override {
    return Add("AddFlowAttribute " + S(f) + " " + S(n) + " " + S(v)), 0;
  }
  long TerminateFlow(const IID& g, const char* f) override { return Add("TerminateFlow " + G(g) + " " + S(f)), 0; }
};

const std::string kG = "{be7f367f-8533-45f7-9ae8-a33e5e1aa783}";
const std::string kGU = "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}";
const std::string kH = "{00000000-0000-0000-0000-0000000000AB}";
const std::string kSG = "{99A78737-4B41-4387-8F31-8077DB917336}";
const std::string kNull = "06A:00.00.00.00:p-0000_00.00.00.00:p-0000";
const std::string kZero = "{00000000-0000-0000-0000-000000000000}";

class LuaEngine : public ::testing::Test {
 protected:
  LuaEngine() {
    DispatchEngine::Push(lua.L, &engine);
    lua_setglobal(lua.L, "e");
  }
  RecordingEngine engine;
  LuaTestState lua;
};

TEST_F(LuaEngine, EachMethodMakesOneCall) {
  const std::string key64(64, 'K');
  const struct {
    std::string call;
    std::string record;
    bool inFlow = false;
  } cases[] = {
      {"e:update_counter('" + kG + "', 'K1', 3, 4.9)", "UpdateCounter " + kGU + " K1 3 4"},
      {"e:update_counter('" + kG + "', '" + key64 + "', 0, 1)", "UpdateCounter " + kGU + " " + key64 + " 0 1"},
      {"e:update_counter_bytes('" + kG + "', 'K1', 2)", "UpdateCounterBytes " + kGU + " K1 2"},
      {"e:update_counter_raw('" + kG + "', 'K1', 1, -5)", "UpdateCounterRaw " + kGU + " K1 1 -5"},
      {"e:update_key_info('" + kG + "', 'K1', 'lab')", "UpdateKeyInfo " + kGU + " K1 lab []"},
      {"e:update_key_info('" + kG + "', 'K1', 'lab', 'd')", "UpdateKeyInfo " + kGU + " K1 lab [d]"},
      {"e:add_alert('" + kG + "', nil, 'ak', 2, 'det')", "AddAlertBL " + kGU + " " + kNull + " ak 2 det"},
      {"e:add_alert('" + kG + "', 'FK', 'ak', 2, 'det')", "AddAlertBL " + kGU + " FK ak 2 det"},
      {"e:add_alert_full('" + kG + "', nil, 'ak', 'cls', 3, 'det')",
       "AddAlertFull " + kGU + " " + kNull + " ak cls 3 det"},
      {"e:add_alert_full('" + kG + "', 'FK', 'ak', 'cls', 3, 'det', 'FIRE')",
       "AddAlertFull " + kGU + " FK ak cls 3 det FIRE"},
      {"e:add_alert_tca('" + kG + "', 9, 'CLEAR', 'det')", "AddAlertTCA " + kGU + " 9 CLEAR det"},
      {"assert(e:timestamp() == 1700000000)", "GetCurrentTime"},
      {"e:add_flow_counter('FK', '" + kG + "', 'ck', 1, 2)",
       "AddFlowProcCounter " + kSG + " FK " + kGU + " ck 1 2", true},
      {"e:reset_flow_counter('FK', '" + kG + "')", "ResetFlowCounter " + kSG + " " + kGU + " FK"},
      {"e:tag_flow('FK', 'tag')", "TagFlow " + kSG + " FK tag"},
      {"e:add_resource('" + kG + "', 'FK', 'http://x/')", "AddResource " + kGU + " FK http://x/ []"},
      {"e:add_resource('" + kG + "', 'FK', 'http://x/', 'l')", "AddResource " + kGU + " FK http://x/ [l]"},
      {"assert(e:instanceid() == 'engine-3')", "GetInstanceID 64"},
      {"assert(e:id() == 'engine-3')", "GetInstanceID 64"},
      {"e:update_flow('FK', 1, 100)", "UpdateFlow " + kSG + " FK 1 100"},
      {"e:update_flow_raw('FK', 1, 100)", "UpdateFlowRaw " + kSG + " FK 1 100"},
      {"e:new_flow_record('FK', 1, 2, 3, 4)", "AddFlowRecord FK 1 2 3 4"},
      {"e:set_flow_duration('FK', 2.7)", "SetFlowDuration " + kSG + " FK 2000"},
      {"e:disable_reassembly('FK')", "DisableReassembly FK", true},
      {"e:post_message_frontend('hello')", "PostMessageFrontend " + kZero + " " + kZero + " 5 hello"},
      {"e:post_message_frontend('" + kG + "', 'hi')", "PostMessageFrontend " + kGU + " " + kZero + " 2 hi"},
      {"e:post_message_backend('hi')", "PostMessageBackend " + kZero + " 1 3 686900"},
      {"e:post_message_backend(nil, 'hi')", "PostMessageBackend " + kZero + " 1 3 686900"},
      {"e:post_message_backend('" + kG + "', 'hi')", "PostMessageBackend " + kGU + " 1 3 686900"},
      {"e:add_flow_edges('FK', '" + kG + "', 'vk')", "AddFlowEdges FK " + kGU + " vk"},
      {"e:add_edge('" + kG + "', 'sk', '" + kH + "', 'vk')", "AddEdge " + kGU + " sk " + kH + " vk"},
      {"e:set_key_attribute('" + kG + "', 'K1', 'n', 'v')", "SetKeyAttribute " + kGU + " K1 n v"},
      {"e:add_flow_attribute('FK', 'n', 'v')", "AddFlowAttribute FK n v"},
      {"e:add_edge_bidirectional('" + kG + "', 'sk', '" + kH + "', 'vk')",
       "AddEdgeBidirectional " + kGU + " sk " + kH + " vk"},
      {"e:terminate_flow(nil)", "TerminateFlow " + kSG + " " + kNull},
      {"e:terminate_flow('FK')", "TerminateFlow " + kSG + " FK"},
  };
  for (const auto& c : cases) {
    engine.calls.clear();
    engine.inFlow = c.inFlow;
    EXPECT_EQ(lua.Run(c.call), "") << c.call;
    EXPECT_EQ(engine.calls, std::vector<std::string>{c.record}) << c.call;
  }
  DispatchT::SetProcessTexts({"context0", "probe9", "", "", ""});
  EXPECT_EQ(lua.Eval("return e:probeid() .. engine.probeid()"), "probe9probe9");
  EXPECT_EQ(lua.Eval("local n = 0 for k, v in pairs(engine) do if type(v) == 'function' then n = n + 1 end end "
                     "return n"),
            "28");  // id and instanceid both listed
}

TEST_F(LuaEngine, WrongCallsRaiseTheCheckersMessagesAndCallNothing) {
  const std::string key65(65, 'K');
  const struct {
    std::string call;
    std::string error;
    bool inFlow = false;
  } cases[] = {
      {"e:update_counter('" + kG + "', 'K', 1)", "update_counter : expected 4 args, got 3 args."},
      {"e:update_counter('x', 'K', 1, 1)",
       "counter_guid : expected guid in arg 1 got x (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')"},
      {"e:update_counter('" + kG + "', '" + key65 + "', 1, 1)",
       "key : string argument of len=65 greater than maxlen=64 v=" + std::string(63, 'K')},
      {"e:update_counter('" + kG + "', 'K', 'm', 1)", "meter_num : expected number in arg 3 got  string"},
      {"e:update_counter('" + kG + "', 'K', 1, {})", "meter_value : expected number in arg 4 got  table"},
      {"e:update_counter_bytes('" + kG + "', 'K')", "update_counter_bytes : expected 3 args, got 2 args."},
      {"e:update_counter_raw('" + kG + "')", "update_counter_raw : expected 4 args, got 1 args."},
      {"e:update_key_info('" + kG + "', 'K')", "update_key_info : expected 3 to 4 args, got 2 args."},
      {"e:update_key_info('" + kG + "', 'K', 'l', {})", "desc : expected string in arg 4 got  table"},
      {"e:add_alert('" + kG + "', nil, 'ak', 2)",
       "add_alert(alert_guid,flow(or nil),key,prio,details) : expected 5 args, got 4 args."},
      {"e:add_alert('" + kG + "', {}, 'ak', 2, 'd')", "flowkey : expected string in arg 2 got  table"},
      {"e:add_alert_full('" + kG + "', nil, 'ak', 'c', 1)",
       "add_alert_full (guid,flowkey,alertkey,class,prio,details[,status]) : expected 6 to 7 args, got 5 args."},
      {"e:add_alert_full('" + kG + "', nil, 'ak', 'c', 1, 'd', {})",
       "status (FIRE/CLEAR) : expected string in arg 7 got  table"},
      {"e:add_alert_tca('" + kG + "', 'x', 's', 'd')", "tca_id : expected number in arg 2 got  string"},
      {"e:add_flow_counter('FK', '" + kG + "', 'ck', 1, 2)",
       "add_flow_counter() can only be called from flow reassembly context"},
      {"e:add_flow_counter()", "add_flow_counter() can only be called from flow reassembly context"},
      {"e:add_flow_counter('FK', '" + kG + "', 'ck', 1, 3)", "direction arg 5 value  3 not in allowed set 0,1,2,",
       true},
      {"e:add_flow_counter('FK')",
       "wrong number of arguments, want 5 string flowkey,cgguid,counterkey,meter,direction : expected 5 args, got 1 "
       "args.",
       true},
      {"e:reset_flow_counter('FK', 'g')",
       "counter_guid : expected guid in arg 2 got g (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')"},
      {"e:tag_flow('FK')", "tag_flow : expected 2 args, got 1 args."},
      {"e:add_resource('" + kG + "', 'FK')", "add_resource : expected 3 to 4 args, got 2 args."},
      {"e:update_flow('FK', 1)", "update_flow : expected 3 args, got 2 args."},
      {"e:update_flow_raw({}, 1, 1)", "key : expected string in arg 1 got  table"},
      {"e:new_flow_record('FK', 1, 2, 3, 'x')", "pkts_za : expected number in arg 5 got  string"},
      {"e:set_flow_duration('FK')", "set_flow_duration : expected 2 args, got 1 args."},
      {"e:disable_reassembly('FK')", "disable_reass : invalid context, needs flow operand "},
      {"e:disable_reassembly()", "disable_reass : expected 1 args, got 0 args.", true},
      {"e:post_message_frontend()", "need (msgid,msg) or (msg) wrong number of args 0 expecting 1,2,"},
      {"e:post_message_backend(1, 2, 3)", "need (msgid,targetid,msg) or (msg) wrong number of args 3 expecting 1,2,"},
      {"e:post_message_backend('x', 'm')",
       "messageid : expected guid in arg 1 got x (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')"},
      {"e:add_flow_edges('FK', '" + kG + "')",
       "wrong number of arguments, want 3 string flowkey,vertexguid,vertexkey : expected 3 args, got 2 args."},
      {"e:add_edge('" + kG + "', 'sk', 'v', 'vk')",
       "vertex_guid : expected guid in arg 3 got v (example '{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')"},
      {"e:add_edge_bidirectional('" + kG + "')",
       "wrong number of arguments, want 4 (GUID subjectguid, string subjectkey,GUID vertexguid,vertexkey) : "
       "expected 4 args, got 1 args."},
      {"e:set_key_attribute('" + kG + "', 'K', 'n')", "set_key_attribute : expected 4 args, got 3 args."},
      {"e:add_flow_attribute('" + std::string(97, 'F') + "', 'n', 'v')",
       "flowkey : string argument of len=97 greater than maxlen=96 v=" + std::string(95, 'F')},
      {"e:terminate_flow()", "terminate_flow(flowkey) : expected 1 args, got 0 args."},
  };
  for (const auto& c : cases) {
    engine.calls.clear();
    engine.inFlow = c.inFlow;
    EXPECT_EQ(lua.ErrorOf(c.call), c.error) << c.call;
    EXPECT_TRUE(engine.calls.empty()) << c.call;
  }
  EXPECT_NE(lua.ErrorOf("engine.update_counter({}, 1, 2, 3, 4)").find("Veltor.Engine.Prototype"), std::string::npos);
  EXPECT_EQ(lua.Eval("return 'usable'"), "usable");
}

}  // namespace
