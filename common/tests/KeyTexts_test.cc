#include "common/KeyTexts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MiscUtils.h"
#include "common/tests/support/TestSupport.h"

namespace {

std::string Thrown(const std::function<void()>& fn) {
  return veltor::test::ThrownText<std::invalid_argument>(fn);
}

std::string Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string Bytes(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

const IID kGuid = {0x00990011, 0x44BD, 0x4C55, {0x89, 0x1A, 0x77, 0x82, 0x3D, 0x59, 0x16, 0x1B}};
const char kGuidText[] = "{00990011-44BD-4C55-891A-77823D59161B}";

}  // namespace

TEST(KeyTexts, KeysFromValues) {
  EXPECT_EQ(UInt32ToIP4Key(0xC0A8010A), "C0.A8.01.0A");
  EXPECT_EQ(UInt32ToIP4Key(0), "00.00.00.00");
  EXPECT_EQ(UInt32ToIP4String(0xC0A8010A), "192.168.1.10");
  EXPECT_EQ(UInt32ToIP4String(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(UInt16ToPortKey(80), "p-0050");
  EXPECT_EQ(UInt16ToPortKey(0xFFFF), "p-FFFF");
  EXPECT_EQ(ProtocolToKey(6), "06");
  EXPECT_EQ(ProtocolToKey(255), "FF");
  EXPECT_EQ(Thrown([] { ProtocolToKey(256); }), "invalid protocol: out of range (0,255)");
  const unsigned char mac[6] = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0xFC};
  EXPECT_EQ(MACToKey(mac), "00:1B:21:0A:0B:FC");
}

TEST(KeyTexts, KeysFromReadableTexts) {
  struct Case {
    std::function<std::string(const std::string&)> fn;
    std::string in, out;  // out "!" + message: the call throws it
  };
  const std::string notIp = "!Not an IPv4 or IPv6 address";
  const std::string badPort = "!invalid port number : out of range (0,65535)";
  const auto keptWord = [](const std::string& t) { return PortToKey(t); };
  const auto portOnly = [](const std::string& t) { return PortToKey(t, PortWords::kRefuse); };
  const std::vector<Case> cases = {
      {IPToKey, "192.168.1.10", "C0.A8.01.0A"},
      {IPToKey, "2001:db8::1", "20010DB8000000000000000000000001"},
      {IPToKey, "::ffff:10.0.0.1", "00000000000000000000FFFF0A000001"},
      {IPToKey, "300.1.1.1", notIp},
      {IPToKey, "10.0.0.1:80", notIp},
      {IPToKey, "", notIp},
      {keptWord, "80", "p-0050"},
      {keptWord, " 80", "p-0050"},
      {keptWord, "65535", "p-FFFF"},
      {keptWord, "abc", "abc"},
      {keptWord, "", ""},
      {keptWord, "70000", badPort},
      {keptWord, "-1", badPort},
      {keptWord, "99999999999999999999", badPort},
      // Text after the number is no port, whether words are kept or not.
      {keptWord, " 80x", "!invalid port number : '80x' is not a whole number from 0 to 65535"},
      {keptWord, "8080/tcp", "!invalid port number : '8080/tcp' is not a whole number from 0 to 65535"},
      {portOnly, "8080", "p-1F90"},
      {portOnly, "abc", "!invalid port number : 'abc' is not a whole number from 0 to 65535"},
      {portOnly, "", "!invalid port number : '' is not a whole number from 0 to 65535"},
      {portOnly, "-5", badPort},
      {portOnly, " 80", "!invalid port number : ' 80' is not a whole number from 0 to 65535"},
      {IP3ToKeyPrefix, "10.1.2", "0A.01.02"},
      {IP3ToKeyPrefix, "10.1.2.3", "0A.01.02"},
      {IP3ToKeyPrefix, "10.1", ""},
      {IP3ToKeyPrefix, "10.20.2.3/24", "0A.14.02"},
      {IP3ToKeyPrefix, "10.1.300", ""},
      {IP3ToKeyPrefix, "10.1.2x", ""},
      {IP3ToKeyPrefix, "10.1.2.3/24 and more", ""},
  };
  for (const Case& c : cases) {
    if (c.out[0] == '!') {
      EXPECT_EQ(Thrown([&] { c.fn(c.in); }), c.out.substr(1)) << c.in;
    } else {
      EXPECT_EQ(c.fn(c.in), c.out) << c.in;
    }
  }
}

TEST(KeyTexts, ValuesFromKeys) {
  EXPECT_EQ(Bytes(HexIP4KeyToUInt("C0.A8.01.0A")), "\xC0\xA8\x01\x0A");
  EXPECT_EQ(Bytes(HexIP4KeyToUInt("c0.a8.01.0a")), "\xC0\xA8\x01\x0A");
  EXPECT_EQ(Bytes(HexIP4KeyToUInt("C0.A8.01.0A_0050")), "\xC0\xA8\x01\x0A");
  EXPECT_EQ(HexIP4KeyToUInt("C0.A8.01.0"), 0u);
  EXPECT_EQ(HexIP4KeyToUInt("C0-A8.01.0A"), 0u);
  EXPECT_EQ(HexIP4KeyToUInt("C0.A8-01.0A"), 0u);
  EXPECT_EQ(HexIP4KeyToUInt(""), 0u);
  EXPECT_EQ(Bytes(HexIP4KeyToUIntTable(reinterpret_cast<const unsigned char*>("C0.a8.01.0A"))), "\xC0\xA8\x01\x0A");
  EXPECT_EQ(HexByteValue("aB"), 0xAB);
  EXPECT_EQ(HexByteValue("0f"), 0x0F);
  EXPECT_EQ(Bytes(PortKeyToUInt16("p-0050")), std::string("\x00\x50", 2));
  EXPECT_EQ(Bytes(PortKeyToUInt16("p-C350")), "\xC3\x50");
  EXPECT_EQ(PortKeyToUInt16("p-0050x"), 0);
  EXPECT_EQ(PortKeyToUInt16("q-0050"), 0);
  EXPECT_EQ(PortKeyToUInt16("p-005"), 0);
  EXPECT_EQ(Bytes(PortKeyToUInt16Loose("p-0050x")), std::string("\x00\x50", 2));
  EXPECT_EQ(PortKeyToUInt16Loose("p-00"), 0);
  EXPECT_EQ(PortKeyToUInt16Loose("0050"), 0);

  for (uint32_t a : {0u, 1u, 0x7F000001u, 0xC0A8010Au, 0xFFFFFFFFu, 0x0A0B0C0Du}) {
    EXPECT_EQ(HexIP4KeyToUInt(UInt32ToIP4Key(a).c_str()), htonl(a));
    EXPECT_EQ(HexIP4KeyToUIntTable(reinterpret_cast<const unsigned char*>(UInt32ToIP4Key(a).c_str())), htonl(a));
  }
  for (uint16_t p : {0, 1, 80, 443, 40000, 65535}) EXPECT_EQ(PortKeyToUInt16(UInt16ToPortKey(p).c_str()), htons(p));
}

TEST(KeyTexts, ToReadable) {
  const CKeyFormatRegex f;
  const std::string g = kGuidText;
  struct Case {
    std::string group, key, readable;
  };
  const std::vector<Case> cases = {
      {"", "C0.A8.01.0A", "192.168.1.10"},
      {"", "c0.a8.01.0a", "192.168.1.10"},
      {"", "p-0050", "80"},
      {"", "p-ffff", "65535"},
      {"", "1F", "31"},
      {"", "0000001F", "31"},
      {"", "FFFFFFFF", "4294967295"},
      {g, "0000001F", "0000001F"},  // not numbers in this group
      {g, "1F", "1F"},
      {g, "C0.A8.01.0A", "192.168.1.10"},
      {"", "0A.00.00.01_0050", "10.0.0.1_80"},
      {"", "0A.00.00.01_0000001F", "10.0.0.1_31"},
      {"", "0A.00.00.01_FFFFFFFF", "10.0.0.1_4294967295"},
      {"", "AS15169", "15169"},
      {"", "AS4200000000", "4200000000"},
      {"", "AS", "0"},
      {"", IPToKey("2001:db8::1"), "2001:db8::1"},
      {"", "20010db8000000000000000000000001", "2001:db8::1"},
      {"", "xyz", "xyz"},
      {"", "ABC", "ABC"},
      {"", "0A.01.02", "0A.01.02"},
      {"", "00:1B:21:0A:0B:0C", "00:1B:21:0A:0B:0C"},
      {"", "p-00500", "p-00500"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(f.ToReadable(c.group, c.key), c.readable) << c.group << " " << c.key;
}

TEST(KeyTexts, FromReadable) {
  const CKeyFormatRegex f;
  const std::string ports = "{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}";
  const std::string eight = "{C0B04CA7-95FA-44EF-8475-3835F3314761}";
  const std::string protocols = "{E89BCD56-30AD-40F5-B1C8-8B7683F440BD}";
  struct Case {
    std::string group, text, key;
  };
  const std::vector<Case> cases = {
      {"", "192.168.1.10", "C0.A8.01.0A"},
      {ports, "0.0.0.0", "00.00.00.00"},
      {"", "256.1.1.1", "256.1.1.1"},
      {ports, "Port-80", "p-0050"},
      {ports, "443", "p-01BB"},
      {ports, "70000", "70000"},
      {"", "80", "80"},  // a number alone is a port only in the ports group
      {eight, "01234567", "01234567"},
      {eight, "31", "0000001F"},
      {eight, "abc", "abc"},
      {eight, "123456789", "075BCD15"},
      {protocols, "6", "06"},
      {protocols, "tcp", "tcp"},
      {"", "10.0.0.1_31", "0A.00.00.01_0000001F"},
      {"", "2001:db8::1", "20010DB8000000000000000000000001"},
      {"", "hello", "hello"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(f.FromReadable(c.group, c.text), c.key) << c.group << " " << c.text;

  for (const char* readable : {"10.1.2.3", "2001:db8::1", "10.0.0.1_31"})
    EXPECT_EQ(f.ToReadable("", f.FromReadable("", readable)), readable);
}

TEST(KeyTexts, GuidTexts) {
  char buf[64];
  EXPECT_STREQ(MiscUtils::FormatUUIDRegistry(kGuid, buf, sizeof buf), kGuidText);
  EXPECT_STREQ(MiscUtils::FormatUUIDRegistry(kGuid, buf, 10), "{00990011");
  EXPECT_EQ(GUIDToString(kGuid), kGuidText);
  EXPECT_STREQ(FormatIID(kGuid, buf, 39), kGuidText);
  EXPECT_STREQ(FormatIID(kGuid, buf, 38), "");
  EXPECT_STREQ(MiscUtils::FormatUUIDFilename(kGuid, "cg", "sqt", buf, sizeof buf),
               "cg-00990011-44BD-4C55-891A-77823D59161B.sqt");

  struct Case {
    std::string text;
    bool strict, lenient;
    uint32_t data1;  // when lenient parses
  };
  const std::vector<Case> cases = {
      {kGuidText, true, true, 0x00990011},
      {"{00990011-44bd-4c55-891a-77823d59161b}", true, true, 0x00990011},
      {"{0099001-44BD-4C55-891A-77823D59161B}", false, false, 0},   // 37 characters
      {"{00990011-44BD-4C55-891A 77823D59161B}", false, false, 0},  // no dash at 24
      {"(00990011-44BD-4C55-891A-77823D59161B)", false, false, 0},
      {"{0099001G-44BD-4C55-891A-77823D59161B}", false, true, 0x0099001},  // leading digits count
      {"{G0990011-44BD-4C55-891A-77823D59161B}", false, false, 0},
      {"{00990011-44BD-4C55-891A-77823D59161X}", false, true, 0x00990011},
      {"{00990011-44BD-4C55-891A-77823D5916X1}", false, false, 0},
  };
  for (const Case& c : cases) {
    IID strict{}, lenient{};
    EXPECT_EQ(MiscUtils::ParseGUIDString(c.text, strict), c.strict) << c.text;
    EXPECT_EQ(TryParseGUIDString(c.text, lenient), c.lenient) << c.text;
    if (c.strict) {
      EXPECT_TRUE(IsEqualIID(strict, kGuid));
    }
    if (c.lenient) {
      EXPECT_EQ(lenient.Data1, c.data1);
    }
  }
  EXPECT_TRUE(IsEqualIID(MiscUtils::ParseGUIDString(kGuidText), kGuid));
  EXPECT_EQ(Thrown([] { MiscUtils::ParseGUIDString("{}"); }), "Invalid guid format, expect {..}");
  IID out;
  EXPECT_EQ(Thrown([&] { ParseGUIDStringOrThrow("nope", out); }), "Invalid GUID format: nope");
  ParseGUIDStringOrThrow(kGuidText, out);
  EXPECT_TRUE(IsEqualIID(out, kGuid));
}

TEST(KeyTexts, RandomGuidsAreDistinctAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const IID g = NewRandomGUID();
    EXPECT_TRUE(IsNotNullIID(g));
    const std::string text = GUIDToString(g);
    EXPECT_TRUE(seen.insert(text).second) << text;
    IID strict{}, lenient{};
    ASSERT_TRUE(MiscUtils::ParseGUIDString(text, strict));
    ASSERT_TRUE(TryParseGUIDString(text, lenient));
    EXPECT_TRUE(IsEqualIID(strict, g));
    EXPECT_TRUE(IsEqualIID(lenient, g));
  }
}

TEST(KeyTexts, HexByteTexts) {
  EXPECT_EQ(MiscUtils::Bin2HexString(std::string("\x00\xAB", 2)), "00AB");
  EXPECT_EQ(MiscUtils::Bin2HexString(""), "");
  EXPECT_EQ(MiscUtils::Hex2BinString("00ab1"), std::string("\x00\xAB", 2));
  EXPECT_EQ(MiscUtils::Hex2BinString(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(MiscUtils::Hex2BinString(MiscUtils::Bin2HexString(all)), all);
}

TEST(KeyTexts, AddressKeysReadBackAndSubnetsGiveTheirRanges) {
  EXPECT_EQ(KeyToReadableIP("C0.A8.01.0A"), "192.168.1.10");
  EXPECT_EQ(KeyToReadableIP(IPToKey("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(KeyToReadableIP("C0.A8.01.0A.1"), "C0.A8.01.0A.1");
  EXPECT_THROW(KeyToReadableIP(std::string(30, '0') + "G1"), std::invalid_argument);
  EXPECT_THROW(KeyToReadableIP(std::string(30, '0') + "1G"), std::invalid_argument);
  const std::pair<std::string, std::string> none;
  struct Case {
    const char* cidr;
    std::pair<std::string, std::string> range;
  };
  const Case cases[] = {
      {"10.1.2.3/24", {"10.1.2.0", "10.1.2.255"}},
      {"10.1.2.3", {"10.1.2.3", "10.1.2.3"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}},
      {"10.1.2", none},
      {"10.1.2.3/33", none},
      {"10.1.2.300/24", none},
      {"2001:db8:1:2:ffff::1/64", {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"}},
      {"2001:db8::/32", {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"2001:db8::1", {"2001:db8::1", "2001:db8::1"}},
      {"::/1", {"::", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"2001:db8::1/129", none},
      {"2001:zz8::1/64", none},
  };
  for (const Case& c : cases) EXPECT_EQ(CIDRToRange(c.cidr), c.range) << c.cidr;
  EXPECT_THROW(CIDRToRange("2001:db8::/x"), std::invalid_argument);
}
