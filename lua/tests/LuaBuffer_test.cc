// Buffer objects over real bytes (values, ranges, the hex dump judged by a reimplementation, files judged
// by cmp and their modes) and the container object over a recording site.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/KeyTexts.h"
#include "common/tests/support/TestSupport.h"
#include "lua/LuaClass.h"
#include "lua/LuaClasses.h"
#include "lua/tests/support/LuaTestState.h"
#include "sdk/VeltorEngine.h"

using veltor::test::LuaTestState;
using veltor::test::TempDir;

namespace {

// The dump as an operator reads it: "%08x", three blanks, sixteen "%02x " (blanks past the end), three
// blanks, the printable bytes (others "."), blanks past the end; then one more line end.
std::string ReferenceDump(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    char head[32];
    snprintf(head, sizeof head, "%08zx   ", at);
    out += head;
    std::string text;
    for (size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        char hex[4];
        const auto c = static_cast<unsigned char>(bytes[i]);
        snprintf(hex, sizeof hex, "%02x ", c);
        out += hex;
        text += (c >= ' ' && c <= '~') ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
        text += ' ';
      }
    }
    out += "   " + text + "\n";
  }
  return out + "\n";
}

class LuaBuffer : public ::testing::Test {
 protected:
  void Bind(const std::string& bytes) {
    data = bytes;
    DispatchBuffer::Push(lua.L, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    lua_setglobal(lua.L, "buf");
  }
  LuaTestState lua;
  std::string data;
};

TEST_F(LuaBuffer, ValuesRangesAndBounds) {
  Bind(std::string("\x01\x02\x03\x04\xff", 5));
  const struct {
    const char* chunk;
    const char* value;
  } cases[] = {
      {"return buf:size() .. buf:length()", "55"},
      {"return buf:hval_8(4)", "255"},
      {"return buf:hval_16(0)", "258"},
      {"return buf:hval_24(2)", "197887"},
      {"return buf:hval_32(0)", "16909060"},
      {"return buf:hval_32(1)", "33752319"},
      {"return T.util.bin2hex(buf:tostring(2, 3))", "0304FF"},
      {"return #buf:tostring(5, 0)", "0"},
      {"return T.util.bin2hex(buf:tostring(1))", "01020304FF"},
      {"return T.util.bin2hex(buf:tostring())", "01020304FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(lua.Eval(c.chunk), c.value) << c.chunk;
  const struct {
    const char* chunk;
    const char* error;
  } errors[] = {
      {"buf:hval_8()", "missing argument(s)"},
      {"buf:hval_8(5)", "offset out of bounds"},
      {"buf:hval_8(-1)", "offset out of bounds"},
      {"buf:hval_16(4)", "offset out of bounds"},
      {"buf:hval_32(2)", "offset out of bounds"},
      {"buf:tostring(3, 3)", "offset + size out of bounds"},
      {"buf:hexdump(6, 0)", "offset + size out of bounds"},
      {"buf:tostring(-1, 2)", "offset + size out of bounds"},
      {"buf:appendtofile()", "missing argument(s) : filename"},
      {"buf:appendtofile({})", "wrong argument type. Expecting string, got table"},
      {"buf:writetofile('x')", "missing argument(s) : filename offset "},
      {"buf:writetofile(true, 1)", "wrong argument type. Expecting string, got boolean"},
      {"buf:writetofile('x', {})", "wrong argument type. Expecting number, got table"},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.chunk), e.error) << e.chunk;
  EXPECT_NE(lua.ErrorOf("buffer.size({})").find("Veltor.Buffer.Prototype"), std::string::npos);
}

// Once the caller ends the loan (it is about to free the bytes), every method of an object it lent, and a
// copy of its bytes, raise an error; an object pushed afterwards is live.
TEST_F(LuaBuffer, ObjectsOfAnEndedLoanRaiseErrors) {
  Bind("kept");
  ASSERT_EQ(lua.Eval("return buf:tostring()"), "kept");
  lua.Run("kept = buf");
  veltor::lua::EndLoans(lua.L);
  data.assign(data.size(), '\0');  // as the caller's freed copy would read
  const std::string dead = "buffer used after the callback that was handed it returned";
  for (const char* chunk : {"kept:size()", "kept:length()", "kept:hval_8(0)", "kept:hval_32(0)", "kept:tostring()",
                            "kept:tostring(0, 2)", "kept:hexdump()", "kept:appendtofile('x')",
                            "kept:writetofile('x', 0)"})
    EXPECT_NE(lua.ErrorOf(chunk).find(dead), std::string::npos) << chunk << ": " << lua.ErrorOf(chunk);
  const int status = lua_cpcall(
      lua.L,
      [](lua_State* L) {
        lua_settop(L, 0);
        lua_getglobal(L, "kept");
        lua_pushboolean(L, DispatchBuffer::Bytes(L, 1).empty());
        return 1;
      },
      nullptr);
  ASSERT_NE(status, 0) << "Bytes of an ended loan";
  EXPECT_NE(std::string(lua_tostring(lua.L, -1)).find(dead), std::string::npos) << lua_tostring(lua.L, -1);
  lua_settop(lua.L, 0);
  Bind("fresh");
  EXPECT_EQ(lua.Eval("return buf:tostring()"), "fresh");
  EXPECT_NE(lua.ErrorOf("kept:size()").find(dead), std::string::npos);
}

TEST_F(LuaBuffer, HexDumpMatchesTheLineFormat) {
  std::string bytes;
  for (int i = 0; i < 37; ++i) bytes += static_cast<char>(i * 7 + 20);
  Bind(bytes);
  EXPECT_EQ(lua.Eval("return buf:hexdump()"), ReferenceDump(bytes));
  EXPECT_EQ(lua.Eval("return buf:hexdump(3, 20)"), ReferenceDump(bytes.substr(3, 20)));
  EXPECT_EQ(lua.Eval("return buf:hexdump(16, 16)"), ReferenceDump(bytes.substr(16, 16)));
}

TEST_F(LuaBuffer, FilesAreWrittenPrivatelyAndNeverThroughALink) {
  TempDir dir;
  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  Bind(bytes);
  const mode_t old = umask(0);
  umask(old);
  // Appending twice makes the bytes twice; writing at an offset overwrites in place.
  EXPECT_EQ(lua.Eval("return buf:appendtofile('" + dir / "a" + "')"), "true");
  EXPECT_EQ(lua.Eval("return buf:appendtofile('" + dir / "a" + "')"), "true");
  veltor::test::WriteFile(dir / "expect", bytes + bytes);
  EXPECT_EQ(system(("cmp -s " + dir / "a" + " " + dir / "expect").c_str()), 0);
  EXPECT_EQ(lua.Eval("return buf:writetofile('" + dir / "w" + "', 100)"), "true");  // new: from its start
  veltor::test::WriteFile(dir / "expect", bytes);
  EXPECT_EQ(system(("cmp -s " + dir / "w" + " " + dir / "expect").c_str()), 0);
  EXPECT_EQ(lua.Eval("return buf:writetofile('" + dir / "w" + "', 1000)"), "true");
  veltor::test::WriteFile(dir / "expect", bytes.substr(0, 1000) + bytes);
  EXPECT_EQ(system(("cmp -s " + dir / "w" + " " + dir / "expect").c_str()), 0);
  struct stat st;
  for (const char* name : {"a", "w"}) {
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(umask(old), old);  // untouched

  // A link at the final name is refused, and its target stays as it was.
  veltor::test::WriteFile(dir / "target", "keep");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(lua.Eval("return buf:appendtofile('" + dir / "link" + "')"), "false");
  EXPECT_EQ(lua.Eval("return buf:writetofile('" + dir / "link" + "', 0)"), "false");
  EXPECT_EQ(veltor::test::ReadFile(dir / "target"), "keep");
  EXPECT_EQ(lua.Eval("return buf:appendtofile('" + dir / "no/such/dir" + "')"), "false");
}

// A site that records what the container object asks of it.
class RecordingSite : public IVeltorContainer {
 public:
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void** out) override { return *out = nullptr, KOVA_E_NOINTERFACE; }
  long Log(unsigned int level, const char* message) override {
    calls.push_back("Log " + std::to_string(level) + " " + message);
    return 0;
  }
  long AddTempAccessPoint(const IID&, int, const IID&) override { return KOVA_E_NOTIMPL; }
  long RemoveTempAccessPoint(const IID&, int) override { return KOVA_E_NOTIMPL; }
  long GetConfigDBPath(char**) override { return KOVA_E_NOTIMPL; }
  long GetPluginsConfDirectory(char** path) override { return *path = Copy("/conf"), 0; }
  long GetPluginsDataDirectory(char** path) override { return *path = Copy("/data"), 0; }
  long Reserved1() override { return 0; }
  long Reserved2() override { return 0; }
  long AddKeyLabel(const IID& group, const char* key, const char* label, const char* description) override {
    calls.push_back("AddKeyLabel " + GUIDToString(group) + " " + key + " " + label + " [" + description + "]");
    return 0;
  }
  long GetPluginConfigFile(const IID& clsid, const char* name, char** path) override {
    calls.push_back("GetPluginConfigFile " + GUIDToString(clsid) + " " + name);
    if (std::string(name) == "bad") return KOVA_E_FAIL;
    *path = Copy("/conf/" + std::string(name));
    return 0;
  }
  long IsHomeNetworkIP(unsigned int address, bool* home) override {
    calls.push_back("IsHomeNetworkIP " + std::to_string(address));
    return *home = (address >> 24) == 10, 0;
  }
  long GetHomeNetworks(int* count, int** addresses, int** masks) override {
    *count = 2;
    *addresses = new int[2]{167772160, static_cast<int>(0xC0A80000u)};
    *masks = new int[2]{static_cast<int>(0xFF000000u), static_cast<int>(0xFFFF0000u)};
    return 0;
  }
  long GetContainerID(unsigned long* id) override { return *id = 77, 0; }
  long GetLuaPath(char**) override { return KOVA_E_NOTIMPL; }
  long AddChannelListener(IVeltorChannelListener*, int*) override { return KOVA_E_NOTIMPL; }
  long RemoveChannelListener(int) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIPBytes(const unsigned char* a, bool* home) override {
    calls.push_back("IsHomeNetworkIPBytes " + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                    std::to_string(a[2]) + "." + std::to_string(a[3]));
    return *home = a[0] == 10, 0;
  }
  long GetRunStateDirectory(char**) override { return KOVA_E_NOTIMPL; }
  long SetKeyDatabase(const IID&, const char*) override { return KOVA_E_NOTIMPL; }
  long GetConfigValue(const char*, char**) override { return KOVA_E_NOTIMPL; }
  long IsHomeNetworkIPv6(const unsigned char* a, bool* home) override {
    calls.push_back("IsHomeNetworkIPv6 " + MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(a), 16)));
    return *home = a[0] == 0xFD, 0;
  }

  std::vector<std::string> calls;

 private:
  static char* Copy(const std::string& text) {
    char* out = new char[text.size() + 1];
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
  }
};

TEST(LuaContainer, MethodsCallTheSite) {
  RecordingSite site;
  LuaTestState lua;
  DispatchT::RegisterWithContainer(lua.L, &site);
  ASSERT_EQ(lua.Run("debug.getregistry().veltorstate = {lua_source = 's.lua'}"), "");
  const std::string guid = "{be7f367f-8533-45f7-9ae8-a33e5e1aa783}";
  const std::string upper = "{BE7F367F-8533-45F7-9AE8-A33E5E1AA783}";
  const struct {
    std::string chunk;
    std::string value;
    std::string call;  // the site's record, if any
  } cases[] = {
      {"return T.id", "77", ""},
      {"T.host:log(5, 'hi') return 1", "1", "Log 5 [s.lua] hi"},
      {"T.host:log('x') return 1", "1", "Log 4 [s.lua] Parameter error: Must be log(int level, string msg)"},
      {"local n = T.host:get_homenets() return #n .. ':' .. n[1][1] .. '/' .. n[1][2] .. ',' .. n[2][1]", 
       "2:167772160/4278190080,3232235520", ""},
      {"return T.host:get_configpath() .. T.host:get_datapath()", "/conf/data", ""},
      {"T.host:createkey('" + guid + "', 'K1', 'label') return 1", "1", "AddKeyLabel " + upper + " K1 label []"},
      {"T.host:createkey('" + guid + "', 'K1', 'label', 'd') return 1", "1", "AddKeyLabel " + upper + " K1 label [d]"},
      {"return T.host:prepare_config('" + guid + "', 'policy')", "/conf/policy",
       "GetPluginConfigFile " + upper + " policy"},
      {"return T.host:is_homenet(167772161)", "true", "IsHomeNetworkIP 167772161"},
      {"return T.host:is_homenet('10.0.0.1')", "true", "IsHomeNetworkIPBytes 10.0.0.1"},
      {"return T.host:is_homenet('fd00::1')", "true", "IsHomeNetworkIPv6 FD000000000000000000000000000001"},
      {"return T.host:is_homenet_key('0A.00.00.01')", "true", "IsHomeNetworkIPBytes 10.0.0.1"},
      {"return T.host:is_homenet_key('c0.a8.zz.01')", "false", "IsHomeNetworkIPBytes 192.168.0.1"},
      {"return T.host:is_homenet_key('FD000000000000000000000000000001')", "true",
       "IsHomeNetworkIPv6 FD000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    site.calls.clear();
    EXPECT_EQ(lua.Eval(c.chunk), c.value) << c.chunk;
    EXPECT_EQ(site.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.chunk;
  }
  const struct {
    std::string chunk;
    std::string error;
  } errors[] = {
      {"T.host:createkey('" + guid + "', 'K')", "missing argument(s)"},
      {"T.host:createkey('nope', 'K', 'L')", "invalid guid"},
      {"T.host:prepare_config('" + guid + "')", "missing argument(s)"},
      {"T.host:prepare_config('{x}', 'a')", "invalid guid"},
      {"T.host:prepare_config('" + guid + "', 'bad')", "lua host returned failed"},
      {"T.host:is_homenet(1, 2)",
       "is_homenet() missing arguments. Either a 32-bit IPv4 or a IP address string "},
      {"T.host:is_homenet({})", "Wrong type :  expecting a number or a string "},
      {"T.host:is_homenet('10.0.0.300')", "is_homenet(): invalid ipv4 address 10.0.0.300"},
      {"T.host:is_homenet('fd::1::2')", "is_homenet(): invalid ipv6 address fd::1::2"},
      {"T.host:is_homenet_key('0A.00.00.011')", "is_homenet_key(): not an IPv4 or IPv6 veltor key 0A.00.00.011"},
      {"T.host:is_homenet_key()", "arg check : expected minimum args 1 args, got 0 args."},
  };
  for (const auto& e : errors) EXPECT_EQ(lua.ErrorOf(e.chunk), e.error) << e.chunk;
}

}  // namespace
