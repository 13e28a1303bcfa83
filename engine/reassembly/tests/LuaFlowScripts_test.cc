// The flow stages' Lua scripts through the operations the stages call: packet-storage results and the
// marks they become, what a reassembly handler receives, a disabled script, and the discovery that loads
// both kinds from the context's Lua directories.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/TestSupport.h"
#include "engine/reassembly/IPTrackStage.h"
#include "engine/reassembly/LuaFlowScripts.h"
#include "engine/reassembly/TCPFlow.h"

namespace {

using veltor::packetpipe::CLuaSurrogateReass;
using veltor::packetpipe::CLuaSurrogateRing;
using veltor::test::WriteFile;

constexpr const char* kKey = "06A:0A.00.00.01:p-04D2_0A.00.00.02:p-0050";
const timeval kWhen{1766000040, 500000};

std::string Seen(lua_State* L) {
  if (luaL_dostring(L, "return table.concat(seen or {}, '\\n')") != 0) return lua_tostring(L, -1);
  std::string text = lua_tostring(L, -1);
  lua_settop(L, 0);
  return text;
}

TEST(LuaFlowScripts, StorageResultsBecomeMarks) {
  veltor::test::TempDir dir;
  const std::string path = dir / "ring.lua";
  WriteFile(path, "VeltorPlugin = { id = { name = 'ring' }, packet_storage = { filter = function(e, ts, key)"
                  " return answer end } }\n");
  veltor::test::LogCapture log(dir / "log");
  CLuaSurrogateRing ring(path, "", 0);
  ring.AttachSite(nullptr);
  const struct {
    const char* answer;
    int mark;
    const char* reported;  // null: nothing reported
  } cases[] = {
      {"0", 1025, nullptr},  {"1", 1026, nullptr},  {"2", 1028, nullptr},   {"3", 1032, nullptr},
      {"4", 1040, nullptr},  {"5", 1056, nullptr},  {"6", 1088, nullptr},   {"2.5", 1028, nullptr},
      {"-1", -1, nullptr},   {"7", -1, "filter : need a numeric  value (0 to 6) "},
      {"-2", -1, "filter : need a numeric  value (0 to 6) "},
      {"'full'", -1, "filter : must return a numeric  value (-1 to 6) "},
      {"nil", -1, "filter : must return a numeric  value (-1 to 6) "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(luaL_dostring(ring.ScriptState(), ("answer = " + std::string(c.answer)).c_str()), 0);
    const size_t before = log.text().size();
    EXPECT_EQ(ring.Filter(nullptr, kWhen, kKey), c.mark) << c.answer;
    EXPECT_EQ(lua_gettop(ring.ScriptState()), 0) << c.answer;
    const std::string added = log.text().substr(before);
    if (c.reported)
      EXPECT_NE(added.find(c.reported), std::string::npos) << c.answer << added;
    else
      EXPECT_EQ(added.find("ERROR"), std::string::npos) << c.answer << added;
  }
}

TEST(LuaFlowScripts, PayloadCallbacksSeeTheFlowTheDirectionThePositionAndTheBytes) {
  veltor::test::TempDir dir;
  const std::string path = dir / "both.lua";
  WriteFile(path, R"lua(
local function note(...) seen = seen or {} seen[#seen + 1] = table.concat({...}, "|") end
VeltorPlugin = { id = { name = 'both' },
  reassembly_handler = {
    filter = function(e, ts, key) note("filter", ts, key:key()) return key:key():sub(1, 3) == "06A" end,
    onnewflow = function(e, ts, key) note("new", ts) end,
    onpayload = function(e, ts, key, dir, pos, buf) note("payload", ts, dir, pos, buf:size(), buf:tostring()) end,
    onattribute = function(e, ts, key, name, value) note("attribute", name, #value) end,
    onterminateflow = function(e, ts, key) note("end", ts) end,
  },
  packet_storage = {
    filter_payload = function(e, ts, key, dir, pos, buf) note("storage", dir, pos, buf:tostring()) return 4 end,
  },
}
)lua");
  CLuaSurrogateReass reass(path, "", 0);
  reass.AttachSite(nullptr);
  CLuaSurrogateRing ring(path, "", 0);
  ring.AttachSite(nullptr);
  CXTCPFlow tcp(kKey, kWhen);
  CXIPFlow udp("11A:0A.00.00.01:p-D431_0A.00.00.02:p-0035", kWhen);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto* bytes = reinterpret_cast<const unsigned char*>(request.data());
  EXPECT_TRUE(reass.Filter(nullptr, kWhen, kKey));
  EXPECT_FALSE(reass.Filter(nullptr, kWhen, "11A:0A.00.00.01:p-D431_0A.00.00.02:p-0035"));
  reass.OnNewFlow(nullptr, kWhen, kKey);
  reass.OnPayload(nullptr, &tcp, 1, bytes, request.size());
  reass.OnAttribute(nullptr, kWhen, kKey, "Host", "127.0.0.1");
  reass.OnAttribute(nullptr, kWhen, kKey, "^D", "");
  reass.OnTerminateFlow(nullptr, kWhen, kKey);
  EXPECT_EQ(ring.FilterPayload(nullptr, &tcp, 0, bytes, 3), 1040);
  EXPECT_EQ(ring.FilterPayloadUDP(nullptr, &udp, 1, bytes + 4, 1), 1040);
  EXPECT_EQ(ring.Filter(nullptr, kWhen, kKey), -1) << "no filter: no decision";
  EXPECT_EQ(Seen(reass.ScriptState()),
            std::string("filter|1766000040|") + kKey + "\nfilter|1766000040|11A:0A.00.00.01:p-D431_0A.00.00.02:p-0035\n"
            "new|1766000040\npayload|1766000040|1|0|" + std::to_string(request.size()) + "|" + request +
            "\nattribute|Host|9\nattribute|^D|0\nend|1766000040");
  EXPECT_EQ(Seen(ring.ScriptState()), "storage|0|0|GET\nstorage|1|0|/");
}

// The bytes of a payload call are the stage's until the call returns: an object kept for later raises an
// error there, in both kinds, while each call's own object reads its bytes.
TEST(LuaFlowScripts, APayloadObjectKeptPastItsCallRaisesAnError) {
  veltor::test::TempDir dir;
  const std::string path = dir / "keeper.lua";
  WriteFile(path, R"lua(
local function note(...) seen = seen or {} seen[#seen + 1] = table.concat({...}, "|") end
local function keep(buf)
  if kept then
    local ok, err = pcall(function() return kept:tostring() end)
    note(tostring(ok), ok and err or err:match("buffer used after the callback that was handed it returned") or err)
  end
  kept = buf
  note(buf:tostring())
end
VeltorPlugin = { id = { name = 'keeper' },
  reassembly_handler = { onpayload = function(e, ts, key, dir, pos, buf) keep(buf) end },
  packet_storage = { filter_payload = function(e, ts, key, dir, pos, buf) keep(buf) return -1 end },
}
)lua");
  CLuaSurrogateReass reass(path, "", 0);
  reass.AttachSite(nullptr);
  CLuaSurrogateRing ring(path, "", 0);
  ring.AttachSite(nullptr);
  CXTCPFlow tcp(kKey, kWhen);
  for (const char* text : {"first", "second"}) {
    std::string bytes = text;  // freed and reused after each call, as the stage's copy is
    reass.OnPayload(nullptr, &tcp, 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ring.FilterPayload(nullptr, &tcp, 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    bytes.assign(bytes.size(), '#');
  }
  const std::string expected =
      "first\nfalse|buffer used after the callback that was handed it returned\nsecond";
  EXPECT_EQ(Seen(reass.ScriptState()), expected);
  EXPECT_EQ(Seen(ring.ScriptState()), expected);
}

TEST(LuaFlowScripts, AScriptWhoseOnloadRefusesIsNeverCalled) {
  veltor::test::TempDir dir;
  const std::string path = dir / "off.lua";
  WriteFile(path, "VeltorPlugin = { id = { name = 'off' }, onload = function() return false end,"
                  " reassembly_handler = { filter = function() calls = (calls or 0) + 1 return false end,"
                  " onnewflow = function() calls = (calls or 0) + 1 end },"
                  " packet_storage = { filter = function() calls = (calls or 0) + 1 return 1 end } }\n");
  veltor::test::LogCapture log(dir / "log");
  CLuaSurrogateReass reass(path, "", 0);
  reass.AttachSite(nullptr);
  CLuaSurrogateRing ring(path, "", 0);
  ring.AttachSite(nullptr);
  EXPECT_TRUE(reass.Filter(nullptr, kWhen, kKey)) << "a disabled handler takes every flow through its absent filter";
  reass.OnNewFlow(nullptr, kWhen, kKey);
  EXPECT_EQ(ring.Filter(nullptr, kWhen, kKey), -1);
  ASSERT_EQ(luaL_dostring(reass.ScriptState(), "return calls or 0"), 0);
  EXPECT_EQ(lua_tonumber(reass.ScriptState(), -1), 0);
  EXPECT_TRUE(log.Has("[LUASURRREASS]Disabling lua calls  because onload() returned false "));
  EXPECT_TRUE(log.Has("[LUASURRRING] Disabling lua calls  because onload() returned false "));
}

TEST(LuaFlowScripts, TheDiscoveryLoadsTheScriptsOfEachKind) {
  veltor::test::TempDir dir;
  const std::string lua = dir / "db/config/lua";
  veltor::test::CommandOutput("mkdir -p '" + lua + "' '" + (dir / "plugins") + "'");
  const std::string config = dir / "veltorProbeConfig.xml";
  WriteFile(config, "<ZYDASurgeConfig><App><DBRoot>" + (dir / "db") + "</DBRoot><PluginsLibDirectory>" +
                        (dir / "plugins") + "</PluginsLibDirectory></App></ZYDASurgeConfig>\n");
  for (const auto& [name, verdict] : {std::pair{"a.lua", 1}, std::pair{"b.lua", 5}})
    WriteFile(lua + "/" + name, "VeltorPlugin = { id = { name = '" + std::string(name) +
                                    "' }, packet_storage = { filter = function() return " + std::to_string(verdict) +
                                    " end } }\n");
  WriteFile(lua + "/c.lua", "VeltorPlugin = { id = { name = 'c' }, reassembly_handler = {} }\n");
  veltor::packetpipe::CLuaFlowScriptDiscovery discovery;
  auto rings = discovery.FindRingScripts(config, 3, nullptr);
  auto handlers = discovery.FindReassScripts(config, 3, nullptr);
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_TRUE(handlers[0]->Filter(nullptr, kWhen, kKey));
  std::vector<int> marks;
  for (auto& ring : rings) marks.push_back(ring->Filter(nullptr, kWhen, kKey));
  std::vector<int> sorted = marks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1026, 1056}));
}

}  // namespace
