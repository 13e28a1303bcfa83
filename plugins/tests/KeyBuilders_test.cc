/*
 * Checks the text builders of VeltorAPI and the hash words stored with the fixed counter keys. The
 * number-to-hex functions come first, then the IPv4 and IPv6 session keys made from protocol,
 * addresses and ports. The key tests pass the same two endpoints in either order and expect one
 * text, since a key that depended on direction would split a session in two. Small helpers turn
 * readable addresses into the forms MakeSessionKey takes: host-order integers for IPv4,
 * network-order bytes for IPv6.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "plugins/frame/GroupIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorHash.h"

namespace {

uint32_t IP4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

struct IP6 {
  explicit IP6(const char* text) { inet_pton(AF_INET6, text, bytes); }
  unsigned char bytes[16];
};

// The result is copied into a std::string before the local buffer goes out of scope.
std::string Key4(uint8_t protocol, const char* a, uint16_t portA, const char* b, uint16_t portB) {
  char key[VeltorAPI::kSessionKeyIP4Size];
  return VeltorAPI::MakeSessionKey(key, protocol, IP4(a), portA, IP4(b), portB);
}

}  // namespace

TEST(KeyBuilders, NumberFormsAndTheirEnds) {
  char buffer[16];
  // The returned pointer is the place of the terminating null, so a caller can append the next
  // part there.
  EXPECT_EQ(VeltorAPI::Long2Hex(0x0A000001, buffer), buffer + 8);
  EXPECT_STREQ(buffer, "0A000001");
  EXPECT_EQ(VeltorAPI::Short2Hex(80, buffer), buffer + 4);
  EXPECT_STREQ(buffer, "0050");
  EXPECT_EQ(VeltorAPI::Long2IPHex(0xC0A8010A, buffer), buffer + 11);
  EXPECT_STREQ(buffer, "C0.A8.01.0A");
  EXPECT_EQ(VeltorAPI::Byte2Hex(0x2F, buffer), buffer + 2);
  EXPECT_STREQ(buffer, "2F");
  VeltorAPI::Long2Hex(0xFFFFFFFF, buffer);
  EXPECT_STREQ(buffer, "FFFFFFFF");
  // Every byte's digits, against the C library's.
  char expected[8];
  for (int value = 0; value < 256; ++value) {
    VeltorAPI::Byte2Hex(static_cast<uint8_t>(value), buffer);
    std::snprintf(expected, sizeof expected, "%02X", value);
    EXPECT_STREQ(buffer, expected) << value;
  }
}

TEST(KeyBuilders, IPv4KeysOrderTheEndpoints) {
  const std::string http = "06A:0A.00.00.01:p-C738_C0.A8.01.0A:p-0050";
  struct Case {
    uint8_t protocol;
    const char* a;
    uint16_t portA;
    const char* b;
    uint16_t portB;
    std::string key;
  } cases[] = {
      {6, "192.168.1.10", 80, "10.0.0.1", 51000, http},  // both directions, one key: higher port first
      {6, "10.0.0.1", 51000, "192.168.1.10", 80, http},
      {17, "10.0.0.2", 53, "10.0.0.1", 53, "11A:0A.00.00.01:p-0035_0A.00.00.02:p-0035"},  // equal ports: address
      {1, "10.0.0.9", 0, "10.0.0.3", 0, "01A:0A.00.00.03:p-0000_0A.00.00.09:p-0000"},
      {1, "10.0.0.3", 0, "10.0.0.9", 0, "01A:0A.00.00.03:p-0000_0A.00.00.09:p-0000"},
      {47, "10.0.0.3", 9, "10.0.0.9", 1, "2FA:0A.00.00.03:p-0009_0A.00.00.09:p-0001"},  // not TCP/UDP: address
      {255, "1.2.3.4", 1, "1.2.3.4", 2, "FFA:01.02.03.04:p-0002_01.02.03.04:p-0001"},   // equal: B first
  };
  for (const Case& c : cases) {
    const std::string key = Key4(c.protocol, c.a, c.portA, c.b, c.portB);
    EXPECT_EQ(key, c.key) << c.a << " " << c.b;
    // 4 for "06A:", 11 + 7 for the first address and port, 1 for the underscore, 18 for the second
    // endpoint.
    EXPECT_EQ(key.size(), 41u);
  }
}

TEST(KeyBuilders, IPv6KeysCompareAddressBytes) {
  char key[VeltorAPI::kSessionKeyIP6Size];
  // The first bytes decide: 0x20 is below 0xFE, so the global address leads for protocol 58
  // (0x3A), which has no ports to order by.
  const IP6 link("fe80::1"), global("2001:db8::1");
  const std::string expected = "3AB:20010DB8000000000000000000000001:p-0000_FE800000000000000000000000000001:p-0000";
  EXPECT_EQ(VeltorAPI::MakeSessionKey(key, 58, link.bytes, 0, global.bytes, 0), expected);
  EXPECT_EQ(VeltorAPI::MakeSessionKey(key, 58, global.bytes, 0, link.bytes, 0), expected);
  ASSERT_EQ(expected.size(), 83u);
  EXPECT_EQ(expected.substr(2, 2), "B:");
  EXPECT_EQ(expected[43], '_');
  // For TCP the port outranks the address: 51000 beats 443, so the link-local endpoint leads
  // although its address is the higher one.
  EXPECT_EQ(std::string(VeltorAPI::MakeSessionKey(key, 6, global.bytes, 443, link.bytes, 51000)),
            "06B:FE800000000000000000000000000001:p-C738_20010DB8000000000000000000000001:p-01BB");
}

// The hash words the counters pass with their fixed keys are the engine's own for those keys.
TEST(KeyBuilders, FixedKeyHashWords) {
  using namespace veltor::plugins;
  // The literal pins the word itself; the loop below would still pass if the hash function and the
  // stored words changed together.
  EXPECT_EQ(kKeyTotalBW.hashWord, 0xCE94BC07u);
  for (const HashedKey& key : {kKeyTotalBW, kKeyWithinHome, kKeyOutOfHome, kKeyIntoHome, kKeyTransit})
    EXPECT_EQ(veltor::KeyHashWord(key.text, strlen(key.text)), key.hashWord) << key.text;
}
