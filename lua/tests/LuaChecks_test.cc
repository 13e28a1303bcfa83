// The argument checkers and the table readers, driven from Lua through GuardedCall: each failing call
// raises exactly its message as a Lua error a script can catch, and the stack is balanced afterwards.
#include <gtest/gtest.h>

#include <string>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "lua/LuaTable.h"
#include "lua/LuaUtils.h"
#include "lua/tests/support/LuaTestState.h"

using veltor::test::LuaTestState;

namespace {

std::string Text(const IID& guid) { return GUIDToString(guid); }

// chk.<name>(...) runs one checker on its arguments and returns what it accepted as text.
template <typename Body>
int Checked(lua_State* L, Body body) {
  return CLuaUtils::GuardedCall(L, [&](lua_State* L) {
    const std::string result = body(L);
    lua_pushlstring(L, result.data(), result.size());
    return 1;
  });
}

#define CHECKER(name, expr)                                                              \
  int name(lua_State* L) {                                                               \
    return Checked(L, []([[maybe_unused]] lua_State* L) -> std::string { return expr; });                 \
  }

CHECKER(Exact2, std::to_string(CLuaUtils::CheckArgsExact(L, 2, "fn")))
CHECKER(Min2, std::to_string(CLuaUtils::CheckArgsMin(L, 2, "fn")))
CHECKER(Range13, std::to_string(CLuaUtils::CheckArgsRange(L, 1, 3, "fn")))
CHECKER(InSet12, std::to_string(CLuaUtils::CheckArgsInSet(L, {1, 2}, "fn")))
CHECKER(Bool1, CLuaUtils::ArgBool(L, 1, "fn") ? "true" : "false")
CHECKER(Str1, CLuaUtils::ArgString(L, 1, "fn"))
CHECKER(StrOpt2, CLuaUtils::ArgStringOpt(L, 2, "fn", "dflt"))
CHECKER(Bin1, CLuaUtils::ArgBinaryString(L, 1, "fn"))
CHECKER(Max5, CLuaUtils::CheckMaxLen(L, 1, 5, "fn"))
CHECKER(Num1, std::to_string(CLuaUtils::ArgNumber(L, 1, "fn")))
CHECKER(Range1To10, std::to_string(CLuaUtils::ArgIntRange(L, 1, 1, 10, "fn")))
CHECKER(InSet012, std::to_string(CLuaUtils::ArgIntInSet(L, 1, {0, 1, 2}, "fn")))
CHECKER(Guid1, Text(CLuaUtils::ArgGUID(L, 1, "fn")))
CHECKER(GuidOpt1, Text(CLuaUtils::ArgGUIDOpt(L, 1, "fn")))
CHECKER(NotNull, (CLuaUtils::CheckNotNull(nullptr, "obj: "), std::string()))
// Readers of CLuaTable on the table in argument 1.
CHECKER(IField, std::to_string(CLuaTable(L, 1).i_field("n")))
CHECKER(IFieldDefault, std::to_string(CLuaTable(L, 1).i_field("n", 7)))
CHECKER(SVal1, CLuaTable(L, 1).s_val(1))
CHECKER(FnOrS, CLuaTable(L, 1).fn_or_s_val("f"))
CHECKER(TField, std::to_string(CLuaTable(L, 1).t_field("sub").size()))
CHECKER(BVal, CLuaTable(L, 1).b_val("b") ? "true" : "false")
CHECKER(RefFn, std::to_string(CLuaTable(L, 1).ref_fn("f")))
CHECKER(IVal, std::to_string(CLuaTable(L, 1).i_val<long>(1)))
#undef CHECKER

const luaL_Reg kCheckers[] = {
    {"exact2", Exact2},   {"min2", Min2},       {"range13", Range13},     {"inset12", InSet12},
    {"bool1", Bool1},     {"str1", Str1},       {"stropt2", StrOpt2},     {"bin1", Bin1},
    {"max5", Max5},       {"num1", Num1},       {"range1_10", Range1To10}, {"inset012", InSet012},
    {"guid1", Guid1},     {"guidopt1", GuidOpt1}, {"notnull", NotNull},   {"i_field", IField},
    {"i_field_d", IFieldDefault}, {"s_val", SVal1}, {"fn_or_s", FnOrS},   {"t_field", TField},
    {"b_val", BVal},      {"ref_fn", RefFn},    {"i_val", IVal},          {nullptr, nullptr},
};

class LuaChecks : public ::testing::Test {
 protected:
  LuaChecks() { luaL_register(lua.L, "chk", kCheckers), lua_pop(lua.L, 1); }
  LuaTestState lua;
};

TEST_F(LuaChecks, EachCallAcceptsOrRaisesItsMessage) {
  const std::string guid = "{be7f367f-8533-45f7-9ae8-a33e5e1aa783}";
  const struct {
    std::string call;
    std::string result;  // the value returned, or the error raised
  } cases[] = {
      {"chk.exact2(1, 2)", "2"},
      {"chk.exact2(1)", "fn : expected 2 args, got 1 args."},
      {"chk.min2(1)", "fn : expected minimum args 2 args, got 1 args."},
      {"chk.min2(1, 2, 3)", "3"},
      {"chk.range13()", "fn : expected 1 to 3 args, got 0 args."},
      {"chk.range13(1, 2, 3, 4)", "fn : expected 1 to 3 args, got 4 args."},
      {"chk.inset12(1, 2, 3)", "fn wrong number of args 3 expecting 1,2,"},
      {"chk.inset12(1, 2)", "2"},
      {"chk.bool1(false)", "false"},
      {"chk.bool1(1)", "fn : expected boolean in arg 1 got  number"},
      {"chk.bool1()", "arg check : expected minimum args 1 args, got 0 args."},
      {"chk.str1(12)", "12"},
      {"chk.str1({})", "fn : expected string in arg 1 got  table"},
      {"chk.str1('a\\0b')", "a"},
      {"chk.bin1('a\\0b')", std::string("a\0b", 3)},
      {"chk.bin1(true)", "fn : expected string in arg 1 got  boolean"},
      {"chk.stropt2(1, nil)", "dflt"},
      {"chk.stropt2(1, 'x')", "x"},
      {"chk.stropt2(1)", "arg check : expected minimum args 2 args, got 1 args."},
      {"chk.max5('abcde')", "abcde"},
      {"chk.max5('abcdef')", "fn : string argument of len=6 greater than maxlen=5 v=abcd"},
      {"chk.num1('12')", "12"},
      {"chk.num1(3.9)", "3"},
      {"chk.num1(-3.9)", "-3"},
      {"chk.num1('x')", "fn : expected number in arg 1 got  string"},
      {"chk.range1_10(1)", "1"},
      {"chk.range1_10(10)", "10"},
      {"chk.range1_10(11)", "fn arg 1 value  11 out of range 1 to 10"},
      {"chk.range1_10({})", "int vals : expected number in arg 1 got  table"},
      {"chk.inset012(3)", "fn arg 1 value  3 not in allowed set 0,1,2,"},
      {"chk.guid1('" + guid + "')", "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}"},
      {"chk.guid1('{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}')", "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}"},
      {"chk.guid1('be7f367f-8533-45f7-9ae8-a33e5e1aa783')",
       "fn : expected guid in arg 1 got be7f367f-8533-45f7-9ae8-a33e5e1aa783 (example "
       "'{be7f367f-8533-45f7-9ae8-a33e5e1aa783}')"},
      {"chk.guid1({})", "checking for guid : expected string in arg 1 got  table"},
      {"chk.guidopt1(nil)", "{00000000-0000-0000-0000-000000000000}"},
      {"chk.guidopt1()", "arg check : expected minimum args 1 args, got 0 args."},
      {"chk.notnull()", "obj: nil object"},
      {"chk.i_field({})", "Expecting a number named [n]"},
      {"chk.i_field({n = 4.7})", "4"},
      {"chk.i_field_d({})", "7"},
      {"chk.s_val({'a\\0b'})", "a"},
      {"chk.s_val({{}})", "s_val expects string value at index "},
      {"chk.fn_or_s({f = function() return 'v' end})", "v"},
      {"chk.fn_or_s({f = function() error('boom', 0) end})", "boom"},
      {"chk.fn_or_s({f = function() return {} end})",
       "fn_or_s_val expects string or function returning string value at index "},
      {"chk.t_field({sub = {1, 2}})", "2"},
      {"chk.t_field({sub = 1})", "Expecting a table named [sub]"},
      {"chk.b_val({b = 1})", "b_val expects boolean value at index "},
      {"chk.ref_fn({})", "-1"},
      {"chk.ref_fn({f = {}})", "push_fn expects a function value "},
      {"chk.i_val({2^40})", "1099511627776"},
      {"chk.i_val({'x'})", "i_val expects numeric  value "},
  };
  for (const auto& c : cases) {
    const int top = lua_gettop(lua.L);
    EXPECT_EQ(lua.Eval("local ok, r = pcall(function() return " + c.call + " end) return r"), c.result)
        << c.call;
    EXPECT_EQ(lua_gettop(lua.L), top) << c.call;
  }
}

TEST(LuaTable, StackStaysBalancedAndFailuresLeaveTheirValue) {
  LuaTestState lua;
  lua_State* L = lua.L;
  ASSERT_EQ(lua.Run("cfg = {name = 'x', sub = {k = 'v'}, list = {{1}, {2}}, f = function() end, n = 'nope'}"), "");
  {
    CLuaTable cfg(L, "cfg");
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_TRUE(cfg.has("name"));
    EXPECT_FALSE(cfg.has("missing"));
    EXPECT_EQ(cfg.s_field("name"), "x");
    EXPECT_EQ(cfg.s_field("missing", "d"), "d");
    {
      CLuaTable sub = cfg.t_field("sub");
      EXPECT_EQ(sub.s_field("k"), "v");
      CLuaTable list = cfg.t_field("list");
      CLuaTable second = list.t_val(2);
      EXPECT_EQ(second.i_val(1), 2);
      EXPECT_EQ(lua_gettop(L), 4);
    }
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_TRUE(cfg.push_fn("f"));
    EXPECT_TRUE(lua_isfunction(L, -1));
    lua_pop(L, 1);
    const int ref = cfg.ref_fn("f");
    EXPECT_NE(ref, -1);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    EXPECT_THROW(cfg.check_fn("name"), std::runtime_error);
    EXPECT_EQ(lua_gettop(L), 2);  // the non-function stays pushed
    lua_pop(L, 1);
  }
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(veltor::test::ThrownText([&] { CLuaTable none(L, "missing"); }),
            "Top of stack not a table  [missing]  is  nil");
  EXPECT_EQ(lua_gettop(L), 1);  // the failing constructor leaves its value
  lua_settop(L, 0);
  lua_pushnumber(L, 1);
  EXPECT_EQ(veltor::test::ThrownText([&] { CLuaTable at(L, -1); }),
            "Top of stack not a table stackpos=-1, tpos=1 is  number");
}

TEST(LuaUtilsHelpers, PackagePathIntArrayAndDumpedFunctions) {
  LuaTestState lua;
  lua_State* L = lua.L;
  const std::string before = lua.Eval("return package.path");
  CLuaUtils::AddPackagePath(L, "/x/?.lua");
  EXPECT_EQ(lua.Eval("return package.path"), before + ";/x/?.lua");
  EXPECT_EQ(lua_gettop(L), 0);

  const long values[] = {1, -2, 1L << 40};
  CLuaUtils::PushIntArray(L, 3, values);
  lua_setglobal(L, "arr");
  EXPECT_EQ(lua.Eval("return #arr .. ':' .. arr[1] .. ',' .. arr[2] .. ',' .. arr[3]"), "3:1,-2,1099511627776");

  // Byte code dumped from one state runs in another.
  ASSERT_EQ(lua.Run("return string.dump(function(a) return a * 2 end)"), "");
  size_t length = 0;
  const char* code = lua_tolstring(L, -1, &length);
  const std::string bytes(code, length);
  lua_pop(L, 1);
  LuaTestState other;
  ASSERT_EQ(CLuaUtils::LoadDumpedFunction(other.L, bytes), 0);
  lua_pushnumber(other.L, 21);
  ASSERT_EQ(lua_pcall(other.L, 1, 1, 0), 0);
  EXPECT_EQ(lua_tonumber(other.L, -1), 42);
  lua_pop(other.L, 1);
  ASSERT_EQ(CLuaUtils::LoadDumpedFunction(other.L, ""), 0);  // does nothing
  EXPECT_EQ(lua_pcall(other.L, 0, 0, 0), 0);
  EXPECT_NE(CLuaUtils::LoadDumpedFunction(other.L, "not lua ("), 0);
  lua_pop(other.L, 1);

  lua_pushnil(L);
  lua_setglobal(L, "package");
  EXPECT_THROW(CLuaUtils::AddPackagePath(L, "/y"), std::logic_error);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaUtilsHelpers, TableDumpShowsThreeLevelsOfContents) {
  LuaTestState lua;
  ASSERT_EQ(lua.Run("t = {a = {b = {c = {d = 'deep'}}}}"), "");
  lua_getglobal(lua.L, "t");
  testing::internal::CaptureStdout();
  CLuaUtils::DumpValue(lua.L, 1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  lua_pop(lua.L, 1);
  size_t begins = 0;
  for (size_t at = out.find("TABLE DUMP BEGIN"); at != std::string::npos; at = out.find("TABLE DUMP BEGIN", at + 1))
    ++begins;
  EXPECT_EQ(begins, 3u) << out;  // t, a and b expand; c shows only its header line
  EXPECT_EQ(out.find("deep"), std::string::npos);
}

}  // namespace
