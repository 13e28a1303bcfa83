// The built-in and Lua AAA parsers, with real scripts run by LuaJIT.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/tests/support/TestSupport.h"
#include "hub/flushd/tests/support/HubTree.h"
#include "tools/aaa/AAAParser.h"

namespace veltor::test {
namespace {

using veltor::aaa::AAALeaseRecord;
using veltor::aaa::CAAAParser;
using veltor::aaa::CAAAParserLua;

// Zone both for the process (PinTimeZone) and for the expected instants (DateSeconds); reading the
// times as UTC would miss by four or five hours.
constexpr const char* kZone = "America/New_York";

// A line needs ten comma-separated fields: end time, one unused here, account, user, address, NAS,
// three more unused here, and the length in seconds. The start is derived as end minus length, so
// 14:30:00 with 120 starts at 14:28:00.
TEST(AAAParser, BuiltInLines) {
  PinTimeZone(kZone);
  CAAAParser p;
  const std::string end = "Sat Mar 21 14:30:00 EDT 2026";
  const int64_t endSec = DateSeconds("2026-03-21 14:30:00", kZone);
  struct Case {
    std::string line;
    bool lease;
    // Seconds since 1970; not read when lease is false.
    int64_t start, finish;
  } cases[] = {
      {end + ",b,acct7,alice,100.64.1.7,10.0.0.1,g,h,i,120", true, endSec - 120, endSec},
      {end + ",b,acct7,alice,100.64.1.7,10.0.0.1,g,h,i,120,extra", true, endSec - 120, endSec},
      {end + ",,b,acct7,alice,100.64.1.7,10.0.0.1,g,h,i,120", true, endSec - 120, endSec},  // runs of commas
      {end + ",b,,alice,100.64.1.7,10.0.0.1,g,h,i,120", false, 0, 0},                    // one field short
      {"no time,b,acct7,alice,100.64.1.7,10.0.0.1,g,h,i,60", true, 0, 0},  // no start before 1970
      {end + ",b,acct7,alice,100.64.1.7,10.0.0.1,g,h,i,-30", true, endSec + 30, endSec},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so no field can pass on a value left by the line before.
    AAALeaseRecord r;
    ASSERT_EQ(p.ParseLine(c.line, r), c.lease) << c.line;
    if (!c.lease) continue;
    // A length of -30 puts the start 30 seconds after the end. An unreadable date gives an end of
    // 0, and the start stays at 0 instead of becoming -60.
    EXPECT_EQ(r.lease_start.tv_sec, c.start) << c.line;
    EXPECT_EQ(r.lease_end.tv_sec, c.finish) << c.line;
    EXPECT_EQ(r.userid, "alice");
    EXPECT_EQ(r.ipaddr, "100.64.1.7");
    EXPECT_EQ(r.account_id, "acct7");
    EXPECT_EQ(r.nas, "10.0.0.1");
    // The record keeps the raw line, doubled commas and surplus fields included.
    EXPECT_EQ(r.full_record, c.line);
  }
  AAALeaseRecord r;
  // All ten fields are there, so the line passes the count and fails only when "abc" is converted.
  // That error reaches the caller as an exception, not as false.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { p.ParseLine(end + ",b,c,d,e,f,g,h,i,abc", r); }), "stol");
}

// The stamp is YYYY-MM-DD_HHMM anywhere in the name: after a prefix, straight after the slash, or
// followed by more text.
TEST(AAAParser, BuiltInFileNamesAreLocalWallClockTime) {
  PinTimeZone(kZone);
  CAAAParser p;
  // Summer time: the name's 23:30 is that day's, not the next hour's.
  const int64_t summer = DateSeconds("2026-07-01 23:30:00", kZone);
  // New York is already on EDT (UTC-4) on this date, so the instant is 18:30 UTC.
  const int64_t winter = DateSeconds("2026-03-21 14:30:00", kZone);
  EXPECT_EQ(p.TimestampFromFilename("/d/elite_2026-07-01_2330.csv"), summer);
  EXPECT_EQ(p.TimestampFromFilename("x_2026-03-21_1430_y"), winter);
  EXPECT_EQ(p.TimestampFromFilename("/data/elite/2026-03-21_1430.csv"), winter);
  // A name without a stamp yields 0 and does not throw.
  EXPECT_EQ(p.TimestampFromFilename("/d/elite_nodate.csv"), 0u);
  // The seconds are unsigned: 2040 is after 2038's 2^31; 2107 is past them and no date, never a wrapped one.
  EXPECT_EQ(p.TimestampFromFilename("/d/elite_2040-03-10_1010.csv"), DateSeconds("2040-03-10 10:10:00", kZone));
  EXPECT_EQ(p.TimestampFromFilename("/d/elite_2107-01-01_0000.csv"), 0u);
  EXPECT_EQ(p.GetFilePrefix(), "elite*");
}

class AAAParserLua : public ::testing::Test {
 protected:
  // Writes the body to a new numbered file (s1.lua, s2.lua, ...) and returns its path, so one test
  // can load several scripts.
  std::string Script(const std::string& body) {
    const std::string path = dir / ("s" + std::to_string(++n) + ".lua");
    WriteFile(path, body);
    return path;
  }
  TempDir dir;
  int n = 0;
};

// One script serves all cases: the first ";" field of a line, or a word in the path, picks what
// the script returns or raises.
TEST_F(AAAParserLua, RowsAndTheScriptsFailures) {
  LogCapture log(dir / "log");
  // The table's positions are user, address, start, end, account, full line and an optional NAS.
  // The script counts its calls in a global, which a later check reads.
  CAAAParserLua p(Script(R"(
calls = 0
function getfileprefix() return "^lease_" end
function timestampfromfilename(path)
  if path:find("frac") then return 1.9 end
  if path:find("text") then return "1700000000" end
  if path:find("bad") then return {} end
  error("no stamp in " .. path)
end
function parseline(line)
  calls = calls + 1
  local f = {}
  for x in line:gmatch("[^;]+") do f[#f + 1] = x end
  if f[1] == "five" then return {"a", "b", "1", "2", "e"} end
  if f[1] == "nil" then return nil end
  if f[1] == "nested" then return {"a", {}, "1", "2", "e", "f"} end
  if f[1] == "boom" then error("boom") end
  if f[1] == "seven" then return {"u", "1.2.3.4", 1700000000, "1700000100", "acct", line, "nas1"} end
  if f[1] == "calls" then return {"u", tostring(calls), "1", "2", "e", "f"} end
  return {f[1], f[2], f[3], f[4], f[5], line}
end
)"));
  EXPECT_EQ(p.GetFilePrefix(), "^lease_");
  // A fraction is cut off, not rounded: 1.9 becomes 1.
  EXPECT_EQ(p.TimestampFromFilename("/x/frac"), 1u);
  // Lua treats a numeric string as a number, so this one is accepted where a table is refused.
  EXPECT_EQ(p.TimestampFromFilename("/x/text"), 1700000000u);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { p.TimestampFromFilename("/x/bad"); }),
            "timestampfromfilename must return number");
  EXPECT_NE(ThrownText<std::runtime_error>([&] { p.TimestampFromFilename("/x/other"); })
                .find("Error luapcall timestampfromfilename "),
            std::string::npos);

  AAALeaseRecord r;
  // The blank before the start time survives the script's split; the conversion to a number skips
  // it.
  ASSERT_TRUE(p.ParseLine("bob;10.1.1.1; 1700000000;1700000100;acct9", r));
  EXPECT_EQ(r.userid, "bob");
  EXPECT_EQ(r.ipaddr, "10.1.1.1");
  EXPECT_EQ(r.lease_start.tv_sec, 1700000000);
  EXPECT_EQ(r.lease_end.tv_sec, 1700000100);
  EXPECT_EQ(r.account_id, "acct9");
  EXPECT_EQ(r.full_record, "bob;10.1.1.1; 1700000000;1700000100;acct9");
  // Six elements are enough; without a seventh the NAS stays empty.
  EXPECT_EQ(r.nas, "");
  AAALeaseRecord seven;
  ASSERT_TRUE(p.ParseLine("seven", seven));
  EXPECT_EQ(seven.lease_start.tv_sec, 1700000000);
  EXPECT_EQ(seven.nas, "nas1");

  EXPECT_FALSE(p.ParseLine("five", r));
  // Has to come before the "nil" and "boom" lines, whose log entries both contain this word. A
  // table that is too short is refused without a log entry.
  EXPECT_FALSE(log.Has("parseline"));
  EXPECT_FALSE(p.ParseLine("nil", r));
  EXPECT_TRUE(log.Has("[AAAING] parseline  must return table")) << log.text();
  EXPECT_FALSE(p.ParseLine("boom", r));
  EXPECT_TRUE(log.Has("[AAAING] Error luapcall parseline ")) << log.text();
  // A wrong type inside the table throws, while a wrong return value or a script error only logs
  // and answers false.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { p.ParseLine("nested", r); }),
            "s_val expects string value at index 2 found table");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { p.ParseLine("u;1.1.1.1;x;2;e", r); }), "stol");
  // Globals persist across lines, and no path above left anything on the stack.
  AAALeaseRecord c;
  ASSERT_TRUE(p.ParseLine("calls", c));
  // This is the eighth line given to parseline: bob, seven, five, nil, boom, nested, the "x" line,
  // then this one.
  EXPECT_EQ(c.ipaddr, "8");
  // Four failing calls a round: one value left behind by each would pile 20,000 onto the Lua
  // stack.
  for (int i = 0; i < 5000; ++i) {
    EXPECT_THROW(p.ParseLine("nested", r), std::runtime_error);
    EXPECT_FALSE(p.ParseLine("five", r));
    EXPECT_FALSE(p.ParseLine("nil", r));
    EXPECT_THROW(p.TimestampFromFilename("/x/bad"), std::runtime_error);
  }
  ASSERT_TRUE(p.ParseLine("calls", c));
}

// A script's times are seconds from 1970 to 2106: from 2^31 on they are taken as they are, and one outside is
// refused (the lease line, or the file, with the value) instead of wrapping into another year.
TEST_F(AAAParserLua, TimesOutsideTheSecondsAreRefused) {
  CAAAParserLua p(Script(R"(
function timestampfromfilename(path) return tonumber(path) end
function parseline(line)
  local f = {}
  for x in line:gmatch("[^;]+") do f[#f + 1] = x end
  return {"u", "10.0.0.1", f[1], f[2], "acct", line}
end
)"));
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  } stamps[] = {{"2147483648", 2147483648}, {"4294967295", 4294967295}, {"0", 0}, {"-1", -1}, {"4294967296", -1}};
  // The stamps sit on the edges of 32 unsigned bits. Wrapped, 4294967296 would pass as 0 and -1 as
  // 4294967295, both of which are valid stamps in this table.
  for (const Case& c : stamps) {
    SCOPED_TRACE(c.text);
    if (c.seconds >= 0) {
      EXPECT_EQ(p.TimestampFromFilename(c.text), c.seconds);
      AAALeaseRecord r;
      // Start and end are equal, so a lease of no length is accepted.
      ASSERT_TRUE(p.ParseLine(std::string(c.text) + ";" + c.text, r));
      EXPECT_EQ(r.lease_start.tv_sec, c.seconds);
      EXPECT_EQ(r.lease_end.tv_sec, c.seconds);
    } else {
      // The value appears twice in the text, once as the refused number and once as the path.
      EXPECT_EQ(ThrownText<std::runtime_error>([&] { p.TimestampFromFilename(c.text); }),
                std::string("timestampfromfilename must return seconds from 1970 to 2106, not ") + c.text + " for " +
                    c.text);
      AAALeaseRecord r;
      // The start of 5 is valid, so the refusal comes from the end; the check below swaps the two.
      EXPECT_EQ(ThrownText<std::out_of_range>([&] { p.ParseLine(std::string("5;") + c.text, r); }),
                std::string("lease time ") + c.text + " is not from 1970 to 2106");
      EXPECT_THROW(p.ParseLine(std::string(c.text) + ";5", r), std::out_of_range);
    }
  }
}

TEST_F(AAAParserLua, LoadFailuresAndAMissingPrefixFunction) {
  // A script that does not compile fails in the constructor.
  EXPECT_NE(ThrownText<std::invalid_argument>([&] { CAAAParserLua p(Script("this is not lua")); }).find("Error loading "),
            std::string::npos);
  // This one compiles but raises while its top level runs, which the constructor reports with the
  // same exception type.
  EXPECT_NE(ThrownText<std::invalid_argument>([&] { CAAAParserLua p(Script("error('top level')")); }).find("top level"),
            std::string::npos);
  // A missing function does not stop construction; it fails only when it is called, and the others
  // keep working.
  CAAAParserLua p(Script("function parseline(l) return nil end\nfunction timestampfromfilename(p) return 5 end\n"));
  EXPECT_EQ(p.TimestampFromFilename("x"), 5u);
  const std::string text = ThrownText<std::runtime_error>([&] { p.GetFilePrefix(); });
  // rfind with position 0 tests that the text begins with this prefix.
  EXPECT_EQ(text.rfind("Error luapcall getfileprefix ", 0), 0u) << text;
  EXPECT_NE(text.find("nil"), std::string::npos) << text;
}

}  // namespace
}  // namespace veltor::test
