// The global table T: its keys, the utilities judged by outside tools (/usr/bin/python3, xxd), the log
// functions by the engine's log, and the configuration accessors on a real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VeltLogger.h"
#include "common/tests/support/TestSupport.h"
#include "lua/DispatchT.h"
#include "lua/tests/support/LuaTestState.h"
#include "sdk/VeltorHash.h"

using veltor::test::CommandOutput;
using veltor::test::LuaTestState;
using veltor::test::TempDir;

namespace {

TEST(DispatchT, TableHoldsEveryKeyAndTheProcessTexts) {
  TempDir dir;
  DispatchT::SetProcessTexts({"context2", "probe7", dir / "ctx.xml", dir / "domain.xml", "8.0.3434"});
  LuaTestState lua;
  const char* keys[] = {"host", "log", "logdebug", "logerror", "loginfo", "logwarning", "id", "contextid",
                        "execution_contextid", "context_name", "probeversion", "probeid", "re2", "ac",
                        "enginetype", "util", "K", "env"};
  for (const char* key : keys) EXPECT_EQ(lua.Eval(std::string("return T.") + key + " ~= nil"), "true") << key;
  EXPECT_EQ(lua.Eval("local n = 0 for _ in pairs(T) do n = n + 1 end return n"), std::to_string(std::size(keys)));
  for (const char* f : {"ntop", "pton", "bor", "band", "testbit32", "bitval32", "split", "splitm", "hash",
                        "bin2hex", "hex2bin"})
    EXPECT_EQ(lua.Eval(std::string("return type(T.util.") + f + ")"), "function") << f;
  EXPECT_EQ(lua.Eval("return T.log == T.logdebug"), "true");
  EXPECT_EQ(lua.Eval("return T.id .. T.contextid .. T.execution_contextid"), "000");
  EXPECT_EQ(lua.Eval("return T.context_name .. '|' .. T.probeid .. '|' .. T.probeversion .. '|' .. T.enginetype"),
            "context2|probe7|8.0.3434|frontend");
  EXPECT_EQ(lua.Eval("return T.env.configfile .. '|' .. T.env.domain_configfile"),
            dir / "ctx.xml" + "|" + dir / "domain.xml");
  EXPECT_EQ(lua.Eval("return T.K.loglevel.EMERG .. T.K.loglevel.WARN .. T.K.loglevel.DEBUG"), "058");
  EXPECT_EQ(lua.Eval("local v = T.K.vartype return v.COUNTER .. ',' .. v.AVERAGE .. ',' .. v.MINIMUM"), "2,9,12");
  // A host without a container refuses its methods with a Lua error.
  EXPECT_EQ(lua.ErrorOf("T.host:get_datapath()"), "no container");

  DispatchT::RegisterWithId(lua.L, 42);  // replaces the table
  EXPECT_EQ(lua.Eval("return T.id .. ',' .. T.execution_contextid"), "42,42");
  EXPECT_EQ(lua_gettop(lua.L), 0);
}

TEST(DispatchT, HashAgreesWithMurmurHash2OutsideAndTheKeyHash) {
  LuaTestState lua;
  const char* script =
      "import sys\n"
      "def mm(d, seed=0x465CF14):\n"
      "    m = 0x5BD1E995; h = (seed ^ len(d)) & 0xFFFFFFFF; i = 0\n"
      "    while len(d) - i >= 4:\n"
      "        k = int.from_bytes(d[i:i+4], 'little'); k = k * m & 0xFFFFFFFF; k ^= k >> 24\n"
      "        k = k * m & 0xFFFFFFFF; h = h * m & 0xFFFFFFFF; h ^= k; i += 4\n"
      "    t = d[i:]\n"
      "    if len(t) >= 3: h ^= t[2] << 16\n"
      "    if len(t) >= 2: h ^= t[1] << 8\n"
      "    if len(t) >= 1: h ^= t[0]; h = h * m & 0xFFFFFFFF\n"
      "    h ^= h >> 13; h = h * m & 0xFFFFFFFF; h ^= h >> 15\n"
      "    return h\n"
      "for a in sys.argv[1:]: print(mm(bytes.fromhex(a)))\n";
  TempDir dir;
  veltor::test::WriteFile(dir / "mm.py", script);
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "abcd", "0A.00.00.01", std::string("x\0y\xff", 4)};
  std::string args;
  for (const std::string& t : texts) {
    std::string hex;
    for (unsigned char c : t) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    args += " '" + hex + "'";
  }
  const std::string expected = CommandOutput("/usr/bin/python3 " + dir / "mm.py" + args);
  std::string got;
  for (const std::string& t : texts) {
    lua_pushlstring(lua.L, t.data(), t.size());
    lua_setglobal(lua.L, "text");
    got += lua.Eval("return string.format('%d', T.util.hash(text))") + "\n";
    const uint32_t full = std::stoul(lua.Eval("return string.format('%d', T.util.hash(text))"));
    EXPECT_EQ((full & ~0xFFu) | (t.size() & 0xFF), veltor::KeyHashWord(t.data(), t.size()));
    // Bit counts: the low n bits for 1..32, nothing for 0 and 64, the whole hash from 33 on.
    EXPECT_EQ(lua.Eval("return string.format('%d', T.util.hash(text, 8))"), std::to_string(full & 0xFF));
    EXPECT_EQ(lua.Eval("return T.util.hash(text, 0)"), "0");
    EXPECT_EQ(lua.Eval("return T.util.hash(text, 64)"), "0");
    EXPECT_EQ(lua.Eval("return string.format('%d', T.util.hash(text, 40))"), std::to_string(full));
  }
  EXPECT_EQ(got, expected);
  EXPECT_NE(lua.Eval("return T.util.hash('')"), "0");
  EXPECT_EQ(lua.ErrorOf("T.util.hash()"), "hash : expected 1 to 2 args, got 0 args.");
  EXPECT_EQ(lua.ErrorOf("T.util.hash({})"), "hash: string needed : expected string in arg 1 got  table");
}

TEST(DispatchT, HexTextsAgreeWithXxd) {
  LuaTestState lua;
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  veltor::test::WriteFile(dir / "bytes", bytes);
  std::string xxd = CommandOutput("xxd -p -u -c 256 " + dir / "bytes");
  xxd.erase(xxd.find_last_not_of('\n') + 1);
  lua_pushlstring(lua.L, bytes.data(), bytes.size());
  lua_setglobal(lua.L, "bytes");
  EXPECT_EQ(lua.Eval("return T.util.bin2hex(bytes)"), xxd);
  EXPECT_EQ(lua.Eval("return T.util.hex2bin(T.util.bin2hex(bytes)) == bytes"), "true");
  EXPECT_EQ(lua.Eval("return T.util.bin2hex(T.util.hex2bin('00ff'))"), "00FF");
  EXPECT_EQ(lua.Eval("return #T.util.hex2bin('abc')"), "1");
  EXPECT_EQ(lua.ErrorOf("T.util.bin2hex()"), "bin2hex : expected 1 args, got 0 args.");
  EXPECT_EQ(lua.ErrorOf("T.util.hex2bin({})"), "hex2bin: hex_str  : expected string in arg 1 got  table");
}

TEST(DispatchT, NumberAndTextUtilities) {
  LuaTestState lua;
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"T.util.band(4294967295, 255)", "255"},
      {"T.util.bor(1, 2)", "3"},
      {"T.util.band(-1, 4294967295)", "4294967295"},
      {"T.util.bor(2147483648, 1)", "2147483649"},
      {"T.util.bor(4294967296 + 5, 0)", "5"},
      {"T.util.ntop(3232235777)", "192.168.1.1"},
      {"T.util.ntop(4294967295)", "255.255.255.255"},
      {"T.util.pton('192.168.1.1')", "3232235777"},
      {"T.util.ntop(T.util.pton('200.1.2.3'))", "200.1.2.3"},
      {"T.util.pton('1.2.3')", "nil"},
      {"T.util.pton('::1')", "nil"},
      {"T.util.ntop(T.util.band(T.util.pton('200.1.2.3'), T.util.pton('255.255.0.0')))", "200.1.0.0"},
      {"T.util.testbit32(5, 2)", "true"},
      {"T.util.testbit32(5, 1)", "false"},
      {"T.util.testbit32(2147483648, 31)", "true"},
      {"T.util.testbit32(1, 32)", "true"},
      {"T.util.bitval32(43981, 15, 4)", "10"},
      {"T.util.bitval32(4294967295, 31, 32)", "0"},
      {"T.util.bitval32(255, 3, 0)", "0"},
      {"T.util.bitval32(4294967295, 31, 8)", "255"},
      {"#T.util.split('a,,b,', ',')", "2"},
      {"table.concat(T.util.split('a,,b,', ','), '|')", "a|b"},
      {"select('#', T.util.splitm('a,,b,', ','))", "2"},
      {"table.concat({T.util.splitm(' x y ', ' ')}, '|')", "x|y"},
      {"#T.util.split('', ',')", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(lua.Eval(std::string("return ") + c.expression), c.value) << c.expression;

  const struct {
    const char* call;
    const char* error;
  } errors[] = {
      {"T.util.bor(1)", "expecting 2 arguments "},
      {"T.util.band(1, 2, 3)", "expecting 2 arguments "},
      {"T.util.testbit32()", "expecting 2 arguments "},
      {"T.util.split('a')", "expecting 2 arguments "},
      {"T.util.splitm('a', ',', 1)", "expecting 2 arguments "},
      {"T.util.split({}, ',')", "split : expected string in arg 1 got  table"},
      {"T.util.bitval32(1, 2)", "expecting 3 arguments "},
      {"T.util.bitval32(1, 32, 1)", "bad parameters for from/width "},
      {"T.util.bitval32(1, 3, 5)", "bad parameters for from/width "},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.call), e.error) << e.call;
  EXPECT_EQ(lua.Eval("return 'still usable'"), "still usable");
}

TEST(DispatchT, LogFunctionsWriteTheEngineLogAtTheirPriorities) {
  TempDir dir;
  LuaTestState lua;
  ASSERT_EQ(lua.Run("debug.getregistry().veltorstate = {lua_source = '/s/x.lua'}"), "");
  {
    veltor::test::LogCapture log(dir / "log");
    SURGELOG.SetPriorityLevel(VeltLogger::DEBUG);
    ASSERT_EQ(lua.Run("T.log('plain') T.logdebug(5, 'warned') T.log({}) T.logerror('bad') "
                      "T.logwarning('careful') T.loginfo('fyi') T.log(7, 12)"),
              "");
    EXPECT_EQ(veltor::test::LogMessages(log.text()),
              (std::vector<std::string>{"DEBUG [/s/x.lua] plain", "WARN [/s/x.lua] warned",
                                        "ERROR [/s/x.lua] Parameter error: Must be log(int level, string msg)",
                                        "ERROR [/s/x.lua] bad", "WARN [/s/x.lua] careful", "INFO [/s/x.lua] fyi",
                                        "INFO [/s/x.lua] 12"}));
    EXPECT_EQ(lua.ErrorOf("T.logerror()"), "logerror : expected 1 args, got 0 args.");
    EXPECT_EQ(lua.ErrorOf("T.loginfo({})"), "loginfo: string needed : expected string in arg 1 got  table");
    EXPECT_EQ(lua.ErrorOf("T.logwarning(1, 2)"), "logwarning : expected 1 args, got 2 args.");
  }
}

TEST(DispatchT, ConfigAccessorsReadTheFilesAfresh) {
  TempDir dir;
  veltor::test::WriteFile(dir / "ctx.xml", "<ZYDASurgeConfig><App><DBRoot>/db</DBRoot></App></ZYDASurgeConfig>");
  veltor::test::WriteFile(dir / "domain.xml", "<Domain><Name>lab</Name></Domain>");
  DispatchT::SetProcessTexts({"context0", "p", dir / "ctx.xml", dir / "domain.xml", "8.0.3434"});
  LuaTestState lua;
  EXPECT_EQ(lua.Eval("return T.env.get_config('/ZYDASurgeConfig/App/DBRoot')"), "/db");
  EXPECT_EQ(lua.Eval("return T.env.get_domain_config('/Domain/Name')"), "lab");
  EXPECT_EQ(lua.ErrorOf("T.env.get_config('/ZYDASurgeConfig/Nope')"), "Node not found: /ZYDASurgeConfig/Nope");
  EXPECT_EQ(lua.ErrorOf("T.env.get_config()"), "query_config : expected 1 args, got 0 args.");
  EXPECT_EQ(lua.ErrorOf("T.env.get_domain_config({})"), "config_xml_path : expected string in arg 1 got  table");
  veltor::test::WriteFile(dir / "domain.xml", "<Domain><Name>moved</Name></Domain>");
  EXPECT_EQ(lua.Eval("return T.env.get_domain_config('/Domain/Name')"), "moved");
  std::remove((dir / "ctx.xml").c_str());
  EXPECT_EQ(lua.ErrorOf("T.env.get_config('/x')").rfind("Failed to load XML file: ", 0), 0u);
}

TEST(DispatchT, PrintRedirectSendsPrintToTheFile) {
  TempDir dir;
  EXPECT_EQ(std::string(DispatchT::kPrintRedirect).size(), 206u);
  LuaTestState lua;
  ASSERT_EQ(lua.Run(DispatchT::PrintRedirectFor(dir / "out.txt")), "");
  ASSERT_EQ(lua.Run("print('a', 1) print('b')"), "");
  EXPECT_EQ(veltor::test::ReadFile(dir / "out.txt"), "a1\nb\n");
}

}  // namespace
