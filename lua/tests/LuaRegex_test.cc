// The regular-expression class judged by Python's re on patterns where the two syntaxes agree, its option
// table and lifetime; the Aho-Corasick class judged by a brute-force search.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "lua/tests/support/LuaTestState.h"

using veltor::test::CommandOutput;
using veltor::test::LuaTestState;
using veltor::test::TempDir;

namespace {

// Escapes the two characters that would end or alter a double-quoted literal, so the result reads
// as the same text in Lua and in Python: \d+ becomes "\\d+". Other bytes pass through raw. The tab
// in one case is fine that way, but a newline would break the literal in both languages.
std::string LuaQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Python and Lua each produce one line per case and method, in the same order, and the two texts
// are compared whole at the end. Search pairs with partial_match_n and fullmatch with
// full_match_n, so both loops must keep that order.
TEST(LuaRE2, MatchesAgreeWithPythonRe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "xabcx"},         {"abc", "abc"},          {"(a)(b)", "ab"},          {"(a)(b)", "zab"},
      {"^(\\d+)-(\\w+)$", "12-ab"}, {"(\\d+)", "no digits"}, {"a(x)?b", "ab"},          {"[A-Z]{2,3}", "aBCDe"},
      {"(foo|bar)baz", "barbaz"}, {"colou?r", "color"},       {"(\\s+)", "a \t b"},      {"x*", ""},
      {"(.*)@(.*)", "user@host"}, {"\\.lua$", "script.lua"}, {"(a+)(b+)?", "aaa"},
  };
  TempDir dir;
  std::string py = "import re\ncases = [\n";
  for (const auto& [p, t] : cases) py += "  (" + LuaQuoted(p) + ", " + LuaQuoted(t) + "),\n";
  // A group that took no part is None in Python and is printed as an empty field. So a(x)?b on
  // "ab" prints "true|" for both calls, while (a)(b) on "zab" prints "true|a|b" and then "false".
  py += "]\n"
        "for p, t in cases:\n"
        "  r = re.compile(p)\n"
        "  for m in (r.search(t), r.fullmatch(t)):\n"
        "    print('false' if m is None else 'true' + ''.join('|' + (g or '') for g in m.groups()))\n";
  veltor::test::WriteFile(dir / "judge.py", py);
  // The slash binds tighter than the plus, so the script path is built first and then appended to
  // the interpreter's name.
  const std::string expected = CommandOutput("/usr/bin/python3 " + dir / "judge.py");

  LuaTestState lua;
  std::string got;
  for (const auto& [p, t] : cases) {
    for (const char* method : {"partial_match_n", "full_match_n"}) {
      // The braces collect however many values the method returns. The first is a boolean, which
      // Lua can't concatenate, hence tostring. The captures are read after release, so they must
      // be Lua strings independent of the expression object.
      got += lua.Eval("local r = re2.create(" + LuaQuoted(p) + ") local out = {r:" + method + "(" + LuaQuoted(t) +
                      ")} r:release() local s = tostring(out[1]) for i = 2, #out do s = s .. '|' .. out[i] end "
                      "return s") +
             "\n";
    }
    // The plain forms agree with the capture forms.
    EXPECT_EQ(lua.Eval("local r = T.re2(" + LuaQuoted(p) + ") return tostring(r:partial_match(" + LuaQuoted(t) +
                       ")) .. tostring(r:full_match(" + LuaQuoted(t) + "))"),
              lua.Eval("local r = T.re2(" + LuaQuoted(p) + ") return tostring((r:partial_match_n(" + LuaQuoted(t) +
                       "))) .. tostring((r:full_match_n(" + LuaQuoted(t) + ")))"))
        << p;
  }
  EXPECT_EQ(got, expected);
}

TEST(LuaRE2, CaptureFormsOptionsAndErrors) {
  LuaTestState lua;
  // Each value is the chunk's result as text. select('#') counts returned values, so a pattern
  // without groups gives 1. partial_match_c2 on a pattern with one group still returns three
  // values, the first of them false. The longest_match row is false for the same reason: c1 asks
  // for a group and a|ab has none. Four backslashes here are two in the Lua source and one in the
  // pattern.
  const struct {
    const char* chunk;
    const char* value;
  } cases[] = {
      {"local r = re2.create('(a)(b)') local ok, a, b = r:full_match_n('ab') return ok and a .. b", "ab"},
      {"local r = re2.create('abc') return select('#', r:partial_match_n('xabcx'))", "1"},
      {"local r = re2.create('(\\\\w)x') local ok, c = r:partial_match_c1('zax') return c", "a"},
      {"local r = re2.create('(\\\\w)x') local ok, c = r:partial_match_c1('zz') return tostring(ok) .. tostring(c)",
       "falsenil"},
      {"local r = re2.create('(a)') return select('#', r:partial_match_c2('a'))", "3"},
      {"local r = re2.create('(a)') return tostring((r:partial_match_c2('a')))", "false"},
      {"local r = re2.create('(a)(b)') local ok, x, y = r:partial_match_c2('ab') return x .. y", "ab"},
      {"local r = re2.create('ABC', {case_sensitive = false}) return r:full_match('abc')", "true"},
      {"local r = re2.create('a.c', {literal = true}) return tostring(r:full_match('abc')) .. "
       "tostring(r:full_match('a.c'))",
       "falsetrue"},
      {"local r = re2.create('a.c', {dot_nl = true}) return r:full_match('a\\nc')", "true"},
      {"local r = re2.create('a|ab', {longest_match = true}) local ok, m = r:partial_match_c1('ab') return ok", "false"},
      {"local r = re2.create('(a)', {never_capture = true}) return select('#', r:partial_match_n('a'))", "1"},
      {"local r = re2.create('x', {log_errors_ = false, posix_syntax = true, perl_classes = true, "
       "word_boundary = true, one_line = true, never_nl = false}) return r:partial_match('x')",
       "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(lua.Eval(c.chunk), c.value) << c.chunk;

  // Messages are compared whole, so their spelling and trailing spaces count. The option is
  // accepted as log_errors_ and refused without the final underscore. In the release row the text
  // would be the same whichever call after the first release raised it.
  const struct {
    const char* chunk;
    const char* error;
  } errors[] = {
      {"re2.create()", "invalid, expecting a regex string"},
      {"re2.create('a', {log_errors = true})", "Unsupported RE2 option:log_errors"},
      {"re2.create('a', {literal = 1})",
       "invalid RE2 option : expecting {optiona_name:string, enabled:boolean} "},
      {"re2.create('a', {true})", "invalid RE2 option : expecting {optiona_name:string, enabled:boolean} "},
      {"re2.create('a', 5)", "Top of stack not a table stackpos=2, tpos=2 is  number"},
      {"re2.create('(a', {log_errors_ = false})", "invalid regex, must be perl compatible"},
      {"re2.create('a'):partial_match()", "invalid, expecting a string"},
      {"re2.create('a'):full_match('a', 'b')", "invalid, expecting a string"},
      {"local r = re2.create('a') r:release() r:release() r:partial_match('a')",
       "regular expression used after release"},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.chunk), e.error) << e.chunk;
  // Three or more arguments: the options are not looked at.
  EXPECT_EQ(lua.Eval("return re2.create('A', 5, 6):full_match('A')"), "true");
  // A wrong self is the standard argument error naming the class.
  EXPECT_NE(lua.ErrorOf("re2.partial_match({}, 'a')").find("Veltor.RE2.Prototype"), std::string::npos);
  // Dropped objects are collected by their finaliser (LeakSanitizer checks the sanitizer build).
  EXPECT_EQ(lua.Eval("for i = 1, 200 do re2.create('(x)' .. i) end collectgarbage() return 'ok'"), "ok");
}

// The brute-force expectation: for every end position, the longest pattern ending there; the last
// position of each such pattern wins, and match_one keeps only the first position.
std::map<std::string, long> BruteForce(const std::vector<std::string>& patterns, const std::string& text, bool all) {
  std::map<std::string, long> found;
  // Here end is the offset just past a match, which equals the 1-based position of its last
  // character: "she" in "ushers" gives 4.
  for (size_t end = 1; end <= text.size(); ++end) {
    const std::string* longest = nullptr;
    // The size test comes first because end - p.size() is unsigned and would wrap for a pattern
    // longer than the text read so far.
    for (const std::string& p : patterns)
      if (p.size() <= end && text.compare(end - p.size(), p.size(), p) == 0 && (!longest || p.size() > longest->size()))
        longest = &p;
    if (!longest) continue;
    // A later position overwrites an earlier one, so "he" in "hehe" goes from 2 to 4.
    found[*longest] = static_cast<long>(end);
    if (!all) break;
  }
  return found;
}

// Searches with the global automaton, which the caller must have set beforehand. The text goes in
// as a global by length, not spliced into the chunk, so it needs no quoting.
std::map<std::string, long> LuaMatches(LuaTestState& lua, const char* method, const std::string& text) {
  lua_pushlstring(lua.L, text.data(), text.size());
  lua_setglobal(lua.L, "text");
  const std::string listed =
      lua.Eval(std::string("local out = {} for k, v in pairs(automaton:") + method +
               "(text)) do out[#out + 1] = k .. '=' .. v end return table.concat(out, ';')");
  std::map<std::string, long> found;
  size_t at = 0;
  // Splits the "pattern=position" items at semicolons, so a pattern must not contain one. An
  // equals sign in a pattern is fine because the last one is taken as the separator. No matches
  // give an empty list and an empty map. The order of pairs doesn't matter, since the map sorts.
  while (at < listed.size()) {
    size_t end = listed.find(';', at);
    if (end == std::string::npos) end = listed.size();
    const std::string item = listed.substr(at, end - at);
    found[item.substr(0, item.rfind('='))] = std::stol(item.substr(item.rfind('=') + 1));
    at = end + 1;
  }
  return found;
}

TEST(LuaAC, MatchesAgreeWithABruteForceSearch) {
  LuaTestState lua;
  // In "aaaaa" the expected result of match_all is a=1, aa=2 and aaa=5: from the third character
  // on, the longest pattern wins at every end. match_one stops at a=1.
  const struct {
    std::vector<std::string> patterns;
    std::string text;
  } cases[] = {
      {{"he", "she"}, "ushers"},
      {{"he"}, "hehe"},
      {{"he", "she", "his", "hers"}, "ahishers she said"},
      {{"a", "aa", "aaa"}, "aaaaa"},
      {{"abc", "bc", "c"}, "xabcabc"},
      {{"GET ", "POST ", "HTTP/1.1"}, "POST /x HTTP/1.1\r\nGET / HTTP/1.1"},
      {{"x"}, ""},
  };
  for (const auto& c : cases) {
    std::string list;
    for (const std::string& p : c.patterns) list += LuaQuoted(p) + ",";
    // Lua allows the trailing comma left in the list. The automaton is kept in a global so that
    // LuaMatches can reach it.
    ASSERT_EQ(lua.Run("automaton = ac.new({" + list + "})"), "");
    for (int round = 0; round < 2; ++round) {  // each search starts afresh
      EXPECT_EQ(LuaMatches(lua, "match_all", c.text), BruteForce(c.patterns, c.text, true)) << c.text;
      EXPECT_EQ(LuaMatches(lua, "match_one", c.text), BruteForce(c.patterns, c.text, false)) << c.text;
    }
  }
  // Random texts over a small alphabet, where overlaps abound.
  std::mt19937 random(58);
  const std::vector<std::string> patterns = {"ab", "abab", "b", "bba", "aab", "babba"};
  ASSERT_EQ(lua.Run("automaton = T.ac({'ab', 'abab', 'b', 'bba', 'aab', 'babba'})"), "");
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 39, so the empty text can occur too.
    std::string text(random() % 40, 'a');
    for (char& ch : text) ch = "ab"[random() % 2];
    EXPECT_EQ(LuaMatches(lua, "match_all", text), BruteForce(patterns, text, true)) << text;
    EXPECT_EQ(LuaMatches(lua, "match_one", text), BruteForce(patterns, text, false)) << text;
  }
  // Both patterns end at position 4, but just the longer one is reported, which leaves t.he nil.
  EXPECT_EQ(lua.Eval("local t = ac.new({'he', 'she'}):match_all('ushers') return t.she .. tostring(t.he)"), "4nil");
}

// A wrong argument count and a wrong argument type have messages that differ by one space after
// the comma. Duplicate, empty and overlong patterns share a single message.
TEST(LuaAC, RefusesBadPatternsAndCalls) {
  LuaTestState lua;
  const struct {
    const char* chunk;
    const char* error;
  } errors[] = {
      {"ac.new()", "invalid arg, expecting an array of strings "},
      {"ac.new({'a'}, 1)", "invalid arg, expecting an array of strings "},
      {"ac.new('a')", "invalid arg,expecting an array of strings "},
      {"ac.new({'a', {}})", "Expecting a table (array) of strings"},
      {"ac.new({'a', 'a'})", "Failed to add one pattern to Aho-Corasick automata"},
      {"ac.new({''})", "Failed to add one pattern to Aho-Corasick automata"},
      {"ac.new({string.rep('x', 1025)})", "Failed to add one pattern to Aho-Corasick automata"},
      {"ac.new({'a'}):match_one()", "invalid, expecting a string"},
      {"ac.new({'a'}):match_all({})", "invalid, expecting a string"},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.chunk), e.error) << e.chunk;
  // The longest accepted pattern is 1024 characters, one less than the refused length above. It
  // last ends at 1030, the final x, and the number 7 is taken as the pattern "7", ending at 1031.
  EXPECT_EQ(lua.Eval("local t = ac.new({string.rep('x', 1024), 7}):match_all(string.rep('x', 1030) .. '7') "
                     "return t[string.rep('x', 1024)] .. ',' .. t['7']"),
            "1030,1031");
  EXPECT_EQ(lua.Eval("for i = 1, 100 do ac.new({'p' .. i}) end collectgarbage() return 'ok'"), "ok");
}

}  // namespace
