// The item objects of back-end scripts over real engine items.
#include "engine/engines/LuaItems.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/alerts/AlertItem.h"
#include "engine/metering/CounterItem.h"
#include "engine/sessions/SessItem.h"
#include "lua/tests/support/LuaTestState.h"

namespace {

using veltor::test::LuaTestState;

// Upper-case hex with fixed widths: port 8080 is 1F90 and port 80 is 0050. The tests compare this
// text with what key() returns, once after flowKey.Parse, so it has to be spelled exactly as the
// engine prints a key.
const char* const kFlow = "06A:0A.00.00.01:p-1F90_0A.00.00.02:p-0050";

// Slots 0 to count - 1 all become plain counters, on one bucket level only. The counter test
// relies on that single level when it asks for level 1 and expects 0.
CBucketChainPolicy Meters(int count) {
  CBucketChainPolicy p;
  p.Clear();
  for (int i = 0; i < count; ++i) p.SetType(i, static_cast<int>(VT_COUNTER));
  p.AddLevel(60, -1, "TRFS");
  return p;
}

TEST(LuaItems, FlowReadersFollowTheSessionGroupsMetersAndTagsJoin) {
  LuaTestState lua;
  DispatchSessItem::Register(lua.L);
  const CBucketChainPolicy defs = Meters(8);
  // Never updated, so it shows what the readers return for a session without any metered values.
  CXSessItem* empty = CXSessItem::Create(defs, kFlow);
  CXSessItem* item = CXSessItem::Create(defs, kFlow);
  ASSERT_NE(item, nullptr);
  const int meters[] = {0, 1, 2, 3, 4, 5, 6, 7};
  // Eight different values, so a reader wired to the wrong meter changes the joined text below.
  const long values[] = {100, 200, 3, 4, 50, 60, 7, 8};
  item->Update(defs, meters, values, 8, timeval{1000, 0});
  item->UpdateTimeWindow(CVeltTime(990, 0), CVeltTime(1010, 0));
  item->flags = 0x12;
  DispatchSessItem::Push(lua.L, item);
  lua_setglobal(lua.L, "f");
  DispatchSessItem::Push(lua.L, empty);
  lua_setglobal(lua.L, "z");
  EXPECT_EQ(lua.Eval("return table.concat({f:az_bytes(), f:za_bytes(), f:az_packets(), f:za_packets(), "
                     "f:az_payload_bytes(), f:za_payload_bytes(), f:retransmissions(), f:setup_rtt()}, ' ')"),
            "100 200 3 4 50 60 7 8");
  // The readers must give numbers here: a nil would raise in the addition instead of yielding 0.
  EXPECT_EQ(lua.Eval("return z:az_bytes() + z:za_bytes() + z:setup_rtt()"), "0");
  // state() returns the flags as a decimal number: 0x12 is 18.
  EXPECT_EQ(lua.Eval("local a, b = f:time_window() return a .. '-' .. b .. ' ' .. f:state()"), "990-1010 18");
  EXPECT_EQ(lua.Eval("return f:key()"), kFlow);
  EXPECT_EQ(lua.Eval("f:add_tag('red') f:add_tag('blue') return f:tags()"), "blue|red");
  EXPECT_EQ(lua.ErrorOf("f:add_tag({})"), "need a string argument");
  EXPECT_EQ(lua.ErrorOf("f:add_tag()"), "need a string argument");
  // A userdata of another type is refused by its metatable. The text is searched, not compared,
  // because Lua adds the function and argument to it.
  EXPECT_NE(lua.ErrorOf("sess.key(io.stdout)").find("Veltor.SessItem.Prototype expected"), std::string::npos);
  // Both items go only after the last script that reads f or z; the Lua state itself closes later,
  // at the end of the scope.
  CXSessItem::Destroy(item);
  CXSessItem::Destroy(empty);
}

TEST(LuaItems, AlertReadersAndSetters) {
  LuaTestState lua;
  DispatchAlertItem::Register(lua.L);
  CXAlertItem alert;
  alert.sigid = "SIG";
  alert.message = "msg";
  alert.extraMessage = "extra";
  alert.priority = 2;
  alert.seconds = 1700000000;
  alert.micros = 5;
  alert.mitreTactic = "TA0001";
  DispatchAlertItem::Push(lua.L, &alert);
  lua_setglobal(lua.L, "a");
  // The microseconds come as a plain number without padding, so 5 reads ".5" here and not
  // ".000005".
  EXPECT_EQ(lua.Eval("local s, u = a:timestamp() return a:sigid() .. a:priority() .. ' ' .. s .. '.' .. u"),
            "SIG2 1700000000.5");
  // A name with a hyphen can't follow a colon in Lua, so the method is fetched by index and given
  // the object by hand.
  EXPECT_EQ(lua.Eval("return a['mitre-tactic'](a)"), "TA0001");
  EXPECT_EQ(lua.Eval("a:set_priority(3) return a:priority()"), "3");
  EXPECT_EQ(lua.Eval("a:set_priority('4') return a:priority()"), "4");
  // One argument too many is refused with the same text as a missing or non-numeric one.
  for (const char* call : {"a:set_priority()", "a:set_priority(1, 2)", "a:set_priority({})"})
    EXPECT_EQ(lua.ErrorOf(call), "need a numeric argument") << call;
  // The setter changes what message() returns, while extra_message() still gives the text set from
  // C++.
  EXPECT_EQ(lua.Eval("a:set_extra_message('x') return a:message() .. ' ' .. a:extra_message()"), "x extra");
  EXPECT_EQ(lua.ErrorOf("a:set_extra_message()"), "set_dispatch_message2 : expected 1 args, got 0 args.");
  // The doubled backslash leaves the \0 escape to Lua, so the string holds a NUL; the stored
  // message ends there.
  EXPECT_EQ(lua.Eval("a:set_message('y\\0z') return a:message()"), "y");
  EXPECT_EQ(lua.ErrorOf("a:set_message({})"), "need a string argument");
  // The script's last successful set_priority reached the C++ object itself, and the refused calls
  // changed nothing.
  EXPECT_EQ(alert.priority, 4);
}

TEST(LuaItems, AlertFlowWithAndWithoutAKey) {
  LuaTestState lua;
  DispatchAlertItem::Register(lua.L);
  CXAlertItem none, with;
  with.flowKey.Parse(kFlow);
  DispatchAlertItem::Push(lua.L, &none);
  lua_setglobal(lua.L, "n");
  DispatchAlertItem::Push(lua.L, &with);
  lua_setglobal(lua.L, "w");
  // An alert without a key still returns a flow object, whose key prints as all zeros, so scripts
  // can chain the calls without a nil check.
  EXPECT_EQ(lua.Eval("return n:flow():key()"), "00A:00.00.00.00:p-0000_00.00.00.00:p-0000");
  EXPECT_EQ(lua.Eval("return w:flow():key()"), kFlow);
}

TEST(LuaItems, CounterItemSumsAtMostSixteenClosedBuckets) {
  LuaTestState lua;
  DispatchCounterItem::Register(lua.L);
  const CBucketChainPolicy p = Meters(2);
  CXCounterItem item(p, "10.0.0.1");
  // Twenty periods of one each for meter 0 and two each for meter 1: nineteen closed buckets.
  for (long i = 0; i < 20; ++i) {
    const int meters[] = {0, 1};
    const long values[] = {1, 2};
    // The stamps run 1, 61, up to 60 * 19 + 1 = 1141, which is the second value each call below
    // returns.
    item.Update(p, meters, values, 2, timeval{60 * i + 1, 0});
  }
  DispatchCounterItem::Push(lua.L, &item);
  lua_setglobal(lua.L, "c");
  // One argument names the meter; with two, the level comes first. Sixteen of the nineteen closed
  // buckets count, giving 16 * 1 = 16 for meter 0 and 16 * 2 = 32 for meter 1. Without arguments
  // it is meter 0.
  const struct {
    std::string call;
    std::string result;
  } cases[] = {
      {"c:metervalue(0)", "16 1141"},
      {"c:metervalue(1)", "32 1141"},
      {"c:metervalue(0, 1)", "32 1141"},
      {"c:metervalue(1, 0)", "0 1141"},  // a list the chain lacks
      {"c:metervalue()", "16 1141"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lua.Eval("local s, t = " + c.call + " return s .. ' ' .. t"), c.result) << c.call;
  EXPECT_EQ(lua.Eval("return c:key()"), "10.0.0.1");
}

}  // namespace
