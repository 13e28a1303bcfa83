// Session-key objects for every key form: each accessor and readable form, the summary column by column,
// and the refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip6.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/FlowKeys.h"
#include "lua/LuaClasses.h"
#include "lua/tests/support/LuaTestState.h"

using veltor::test::LuaTestState;

namespace {

// Pads each text on the right to its width, so "TCP" with width 5 becomes "TCP" and two spaces.
// The width is a minimum: a longer text is not cut to it, though the buffer limits a cell to 127
// characters.
std::string Columns(const std::vector<std::pair<std::string, int>>& cells) {
  std::string line;
  for (const auto& [text, width] : cells) {
    char cell[128];
    snprintf(cell, sizeof cell, "%-*s", width, text.c_str());
    line += cell;
  }
  return line;
}

std::string KeyA() {
  char key[kSessionKeyIP4Size];
  return MakeSessionKeyIP4(6, 0x0A000001, 40000, 0x0A000002, 80, key);
}

// The source is always 2001:db8::1 and the destination 2001:db8::2. With source port 53 and
// destination port 50000, the expected key puts the destination end first.
std::string KeyB(uint8_t protocol, uint16_t sourcePort, uint16_t destinationPort) {
  ip6_hdr ip6{};
  inet_pton(AF_INET6, "2001:db8::1", &ip6.ip6_src);
  inet_pton(AF_INET6, "2001:db8::2", &ip6.ip6_dst);
  char key[kSessionKeyIP6Size];
  return MakeSessionKeyIP6(&ip6, protocol, sourcePort, destinationPort, key);
}

// The order is tied to the rows of values below, which are indexed by the same position. A method
// added here needs a value at the same place in each row, or the loop reads past the row's end.
const char* kMethods[] = {"id", "key", "protocol", "ipa", "ipa_readable", "porta", "porta_readable", "ipz",
                          "ipz_readable", "portz", "portz_readable", "netflow_router", "netflow_ifindex_in",
                          "netflow_ifindex_out", "flow_type", "netflow_router_readable",
                          "netflow_ifindex_in_readable", "netflow_ifindex_out_readable", "to_s"};

TEST(LuaSessKey, EveryAccessorForEveryForm) {
  const std::string a = KeyA();
  const std::string b = KeyB(17, 53, 50000);
  const std::string v6a = "20010DB8000000000000000000000002", v6z = "20010DB8000000000000000000000001";
  // The rows below are cut from these two keys at fixed offsets, so their layout is checked first.
  // Fields are hexadecimal: 9C40 is 40000, 0050 is 80, and protocol 11 is 17, UDP.
  ASSERT_EQ(a, "06A:0A.00.00.01:p-9C40_0A.00.00.02:p-0050");
  ASSERT_EQ(b, "11B:" + v6a + ":p-C350_" + v6z + ":p-0035");
  const std::string tcp4 = Columns({{"TCP", 5}, {"10.0.0.1", 16}, {"40000", 6}, {"10.0.0.2", 16}, {"80", 6}});
  const std::string udp6 =
      Columns({{"UDP", 5}, {"2001:db8::2", 16}, {"50000", 6}, {"2001:db8::1", 16}, {"53", 6}});
  // The other known forms are made by replacing the letter at index 2 and appending fields. An
  // empty value for id or key stands for the whole key. In the C row 0000000A reads as 10 and
  // 00000014 as 20. The D row has a ten-digit last field and expects both readable interface
  // numbers empty, yet the summary still pads them to eight columns. The second address and port
  // of the E row appear in the summary alone.
  const struct {
    std::string key;
    std::vector<std::string> values;  // in kMethods order
  } cases[] = {
      {a, {a, a, "06", "0A.00.00.01", "10.0.0.1", "p-9C40", "40000", "0A.00.00.02", "10.0.0.2", "p-0050", "80", "",
           "", "", "A", "", "", "", tcp4}},
      {b, {b, b, "11", v6a, "2001:db8::2", "p-C350", "50000", v6z, "2001:db8::1", "p-0035", "53", "", "", "", "B",
           "", "", "", udp6}},
      {a.substr(0, 2) + "C" + a.substr(3) + "_C0.A8.01.01_0000000A_00000014",
       {"", "", "06", "0A.00.00.01", "10.0.0.1", "p-9C40", "40000", "0A.00.00.02", "10.0.0.2", "p-0050", "80",
        "C0.A8.01.01", "0000000A", "00000014", "C", "192.168.1.1", "10", "20",
        tcp4 + Columns({{"192.168.1.1", 16}, {"10", 8}, {"20", 8}})}},
      {b.substr(0, 2) + "D" + b.substr(3) + "_C0.A8.01.01_0000000A_0000000014",
       {"", "", "11", v6a, "2001:db8::2", "p-C350", "50000", v6z, "2001:db8::1", "p-0035", "53", "C0.A8.01.01",
        "0000000A", "0000000014", "D", "192.168.1.1", "", "",
        udp6 + Columns({{"192.168.1.1", 16}, {"", 8}, {"", 8}})}},
      {a.substr(0, 2) + "E" + a.substr(3) + "_C0.A8.01.01_C6.33.64.07:p-1F90",
       {"", "", "06", "0A.00.00.01", "10.0.0.1", "p-9C40", "40000", "0A.00.00.02", "10.0.0.2", "p-0050", "80",
        "C0.A8.01.01", "", "", "E", "192.168.1.1", "", "",
        tcp4 + Columns({{"192.168.1.1", 16}, {"198.51.100.7", 16}, {"8080", 6}})}},
      {a.substr(0, 2) + "G" + a.substr(3) + "_C0.A8.01.01",
       {"", "", "06", "0A.00.00.01", "10.0.0.1", "p-9C40", "40000", "0A.00.00.02", "10.0.0.2", "p-0050", "80",
        "C0.A8.01.01", "", "", "G", "192.168.1.1", "", "", tcp4 + Columns({{"192.168.1.1", 16}})}},
      {b.substr(0, 2) + "H" + b.substr(3) + "_C0.A8.01.01",
       {"", "", "11", v6a, "2001:db8::2", "p-C350", "50000", v6z, "2001:db8::1", "p-0035", "53", "C0.A8.01.01", "",
        "", "H", "192.168.1.1", "", "", udp6 + Columns({{"192.168.1.1", 16}})}},
      // A letter of no form: empty parts.
      {"06Z:whatever", {"06Z:whatever", "06Z:whatever", "", "", "", "", "", "", "", "", "", "", "", "", "Z", "", "",
                        "", ""}},
  };
  LuaTestState lua;
  for (const auto& c : cases) {
    DispatchSessKey::Push(lua.L, c.key.c_str());
    lua_setglobal(lua.L, "k");
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      // id and key give the key rejoined from its parts, which is the key itself.
      const std::string expected = (i < 2 && c.values[i].empty()) ? c.key : c.values[i];
      EXPECT_EQ(lua.Eval(std::string("return k:") + kMethods[i] + "()"), expected) << c.key << " " << kMethods[i];
    }
  }
  // The null key of the engine class reads as zeros.
  DispatchSessKey::Push(lua.L, "06A:00.00.00.00:p-0000_00.00.00.00:p-0000");
  lua_setglobal(lua.L, "k");
  EXPECT_EQ(lua.Eval("return k:to_s()"),
            Columns({{"TCP", 5}, {"0.0.0.0", 16}, {"0", 6}, {"0.0.0.0", 16}, {"0", 6}}));
}

// Gives scripts a way to build a key from text. The argument stays on the stack during the push,
// which keeps its characters alive, and the return value hands the new object back.
int PushKey(lua_State* L) {
  DispatchSessKey::Push(L, lua_tostring(L, 1));
  return 1;
}

TEST(LuaSessKey, KeysKeptAcrossCallsAndOverlongKeysRefused) {
  LuaTestState lua;
  lua_register(lua.L, "make_key", PushKey);
  // The keys differ in the last byte of the first address, printed as two hexadecimal digits:
  // number 42 becomes 2A, which reads back as 10.0.0.42. The table keeps every object reachable
  // through the collection.
  ASSERT_EQ(lua.Run("kept = {} for i = 1, 50 do kept[i] = make_key(string.format('06A:0A.00.00.%02X:p-0050_0A.00.00.02:p-0050', i)) end "
                    "collectgarbage()"),
            "");
  EXPECT_EQ(lua.Eval("return kept[42]:ipa_readable()"), "10.0.0.42");
  // 128 characters is the first refused length and 127 the last accepted one. The form letter is
  // the third character, so a run of A's still reports form A.
  EXPECT_EQ(lua.ErrorOf("make_key(string.rep('A', 128))"), "session key of 128 characters or more");
  EXPECT_EQ(lua.Eval("return make_key(string.rep('A', 127)):flow_type()"), "A");
  EXPECT_NE(lua.ErrorOf("sesskey.id({})").find("Veltor.SessKey.Prototype"), std::string::npos);
}

}  // namespace
