// File-extraction scripts through the operations the stage calls: the multipart cut of a saved POST body
// (names, bounds, the part file removed by the script's worker after its call), the answers of filter_flow,
// filter and onpayload_http, a script whose onload refuses, and a script of another kind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/tests/support/TestSupport.h"
#include "engine/reassembly/HTTPUserObject.h"
#include "engine/reassembly/LuaFileXScripts.h"

namespace {

using veltor::packetpipe::CLuaSurrogateFileX;
using veltor::test::WriteFile;

constexpr const char* kKey = "06A:7F.00.00.01:p-D4E2_7F.00.00.02:p-0050";
const timeval kWhen{1766000040, 500000};

std::string Global(lua_State* L, const char* chunk) {
  if (luaL_dostring(L, chunk) != 0) return lua_tostring(L, -1);
  std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  lua_settop(L, 0);
  return text;
}

// Whether `path` is gone within a generous bound (the script's worker removes it).
bool Vanishes(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(path.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every onfile_http call: the file's name after the saved body's, its length, partial, and its bytes then.
constexpr const char* kRecorder = R"lua(
calls = {}
VeltorPlugin = { id = { name = 'files' }, filex_monitor = {
  onfile_http = function(e, ts, key, path, other, h, length, partial)
    local f = io.open(path, "rb")
    local data = f and f:read("*a") or "<missing>"
    if f then f:close() end
    local name = path:sub(#saved + 1)
    calls[#calls + 1] = string.format("%s|%d|%s|%s|%s", name == "" and "<saved>" or name, length, tostring(partial),
                                      tostring(other), data)
  end } }
)lua";

TEST(LuaFileXScripts, TheFirstPartOfAMultipartPostIsHandedOverAndRemoved) {
  veltor::test::TempDir dir;
  const std::string script = dir / "files.lua";
  WriteFile(script, kRecorder);
  CLuaSurrogateFileX filex(script, "", 0);
  filex.AttachSite(nullptr);
  ASSERT_TRUE(filex.WantsFiles());
  const std::string part = "Content-Type: application/octet-stream\r\n\r\n";
  const struct {
    const char* label;
    std::string method, type, body;
    std::string call;  // the second onfile_http call, or empty for none
  } cases[] = {
      {"a blank in the name", "POST", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n" + part + "hello\r\n--XYZ--\r\n",
       "_mp|5|false|nil|hello"},
      {"a plain name", "POST", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"re-port.pdf\"\r\n" + part +
           "%PDF\r\n--XYZ\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nsecond\r\n--XYZ--\r\n",
       "_re_port_pdf|4|false|nil|%PDF"},
      {"a name that climbs", "POST", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; filename=\"../../x\"\r\n\r\nup\r\n--XYZ--\r\n",
       "_______x|2|false|nil|up"},
      {"no closing boundary", "POST", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nto the end", "_mp|10|false|nil|to the end"},
      {"a part header block over 2048 bytes", "POST", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nX-Pad: " + std::string(2100, 'p') + "\r\n\r\nlost\r\n--XYZ--\r\n", ""},
      {"not a POST", "PUT", "multipart/form-data; boundary=XYZ", "--XYZ\r\n\r\nput\r\n--XYZ--\r\n", ""},
      {"no boundary", "POST", "multipart/form-data", "--XYZ\r\n\r\nno\r\n--XYZ--\r\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string header = c.method + " /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.type +
                               "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    const std::string saved = dir / ("saved-" + std::to_string(++n));
    CXHTTPUserObject object(header.data(), header.size(), saved);
    ASSERT_TRUE(object.ProcessBuf(reinterpret_cast<const unsigned char*>(c.body.data()), c.body.size(), {}));
    object.Finish();
    ASSERT_EQ(object.Path(), saved);
    Global(filex.ScriptState(), ("calls = {} saved = '" + saved + "'").c_str());
    EXPECT_TRUE(filex.OnFileHTTP(nullptr, kWhen, kKey, saved, object));
    const std::string first = "<saved>|" + std::to_string(c.body.size()) + "|false|nil|" + c.body;
    EXPECT_EQ(Global(filex.ScriptState(), "return table.concat(calls, '\\n')"),
              c.call.empty() ? first : first + "\n" + c.call);
    if (!c.call.empty()) {
      EXPECT_TRUE(Vanishes(saved + c.call.substr(0, c.call.find('|'))));
    }
    EXPECT_EQ(veltor::test::ReadFile(saved), c.body) << "the saved body stays as it was";
  }
}

TEST(LuaFileXScripts, AnswersOfTheFilterAndPayloadCallbacks) {
  veltor::test::TempDir dir;
  const std::string script = dir / "answers.lua";
  WriteFile(script, "VeltorPlugin = { id = { name = 'answers' }, filex_monitor = {\n"
                    "  filter_flow = function(e, ts, key) if answer == 'boom' then error('boom') end return answer end,\n"
                    "  filter = function(e, ts, key, h) if answer == 'boom' then error('boom') end return answer end,\n"
                    "  onpayload_http = function(e, ts, key, path, h, other, dir, pos, buf)\n"
                    "    if answer == 'boom' then error('boom') end return answer end } }\n");
  veltor::test::LogCapture log(dir / "log");
  CLuaSurrogateFileX filex(script, "", 0);
  filex.AttachSite(nullptr);
  EXPECT_FALSE(filex.WantsFiles()) << "no onfile_http";
  const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  CXHTTPUserObject object(header.data(), header.size(), dir / "body");
  const auto* bytes = reinterpret_cast<const unsigned char*>("abc");
  const struct {
    const char* answer;
    bool filter, payload;
    const char* reported;  // after filter_flow; null: nothing
  } cases[] = {
      {"true", true, true, nullptr},
      {"false", false, false, nullptr},
      {"nil", false, true, "filter_flow : must return a boolean value"},
      {"1", false, true, "filter_flow : must return a boolean value"},
      {"'boom'", false, true, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Global(filex.ScriptState(), ("answer = " + std::string(c.answer)).c_str());
    const size_t before = log.text().size();
    EXPECT_EQ(filex.FilterFlow(nullptr, kWhen, kKey), c.filter);
    const std::string added = log.text().substr(before);
    if (c.reported)
      EXPECT_NE(added.find(c.reported), std::string::npos) << added;
    else
      EXPECT_EQ(added.find("ERROR"), std::string::npos) << added;
    EXPECT_EQ(filex.Filter(nullptr, kWhen, kKey, object.Header()), c.filter);
    EXPECT_EQ(filex.OnPayloadHttp(nullptr, kWhen, kKey, object.Path(), object, 1, 0, bytes, 3), c.payload);
    EXPECT_EQ(lua_gettop(filex.ScriptState()), 0);
  }
  EXPECT_NE(log.text().find("filter: must return a boolean value"), std::string::npos);
}

TEST(LuaFileXScripts, ARefusingOnloadTakesEverythingAndIsNeverCalled) {
  veltor::test::TempDir dir;
  const std::string script = dir / "off.lua";
  WriteFile(script, "VeltorPlugin = { id = { name = 'off' }, onload = function() return false end,\n"
                    "  filex_monitor = { filter_flow = function() calls = (calls or 0) + 1 return false end,\n"
                    "  filter = function() calls = (calls or 0) + 1 return false end,\n"
                    "  onfile_http = function() calls = (calls or 0) + 1 end } }\n");
  veltor::test::LogCapture log(dir / "log");
  CLuaSurrogateFileX filex(script, "", 0);
  filex.AttachSite(nullptr);
  const std::string header = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  CXHTTPUserObject object(header.data(), header.size(), dir / "body");
  EXPECT_TRUE(filex.FilterFlow(nullptr, kWhen, kKey));
  EXPECT_TRUE(filex.Filter(nullptr, kWhen, kKey, object.Header()));
  EXPECT_FALSE(filex.WantsFiles());
  EXPECT_TRUE(filex.OnFileHTTP(nullptr, kWhen, kKey, object.Path(), object));
  EXPECT_EQ(Global(filex.ScriptState(), "return tostring(calls)"), "nil");
  EXPECT_TRUE(log.Has("[LUASURRFILEX]Disabling lua calls  because onload() returned false ")) << log.text();
}

// Keeps the header its filter is handed; a later onpayload_http tries it, then reads its own header.
constexpr const char* kKeeper = R"lua(
VeltorPlugin = { id = { name = 'keeper' }, filex_monitor = {
  filter = function(e, ts, key, h) kept = h return true end,
  onpayload_http = function(e, ts, key, path, h, other, dir, pos, buf)
    local tries = {}
    for _, method in ipairs({'get_path', 'is_request', 'get_all_headers'}) do
      tries[#tries + 1] = select(2, pcall(kept[method], kept))
    end
    tries[#tries + 1] = select(2, pcall(kept.get_value, kept, 'Host'))
    heard = table.concat(tries, '|') .. '|' .. h:get_path()
  end } }
)lua";

// A header is lent for the call that hands it: one a script keeps raises a Lua error in a later call, after
// its HTTP object is gone, while the later call's own header answers.
TEST(LuaFileXScripts, AHeaderKeptPastItsCallRaisesAnError) {
  veltor::test::TempDir dir;
  WriteFile(dir / "keeper.lua", kKeeper);
  CLuaSurrogateFileX filex(dir / "keeper.lua", "", 0);
  filex.AttachSite(nullptr);
  {
    const std::string first = "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    CXHTTPUserObject object(first.data(), first.size(), dir / "first");
    EXPECT_TRUE(filex.Filter(nullptr, kWhen, kKey, object.Header()));
  }
  const std::string second = "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  CXHTTPUserObject object(second.data(), second.size(), dir / "second");
  const auto* bytes = reinterpret_cast<const unsigned char*>("abc");
  EXPECT_TRUE(filex.OnPayloadHttp(nullptr, kWhen, kKey, object.Path(), object, 1, 0, bytes, 3));
  const std::string dead = "http header used after the callback that was handed it returned";
  const std::string heard = Global(filex.ScriptState(), "return heard");
  size_t at = 0;
  for (int i = 0; i < 4; ++i, at = heard.find('|', at) + 1)
    EXPECT_EQ(heard.compare(at, dead.size(), dead), 0) << i << ": " << heard;
  EXPECT_EQ(heard.substr(heard.rfind('|') + 1), "/second");
}

TEST(LuaFileXScripts, AScriptOfAnotherKindIsRefused) {
  veltor::test::TempDir dir;
  const std::string script = dir / "reass.lua";
  WriteFile(script, "VeltorPlugin = { id = { name = 'reass' }, reassembly_handler = {} }\n");
  try {
    CLuaSurrogateFileX filex(script, "", 0);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Not a Filter LuaSurrogate");
  }
}

}  // namespace
