/*
 * Turns subnets into ranges of hexadecimal text keys and checks which keys, or which [natip]
 * address in a tags string, fall inside. Keys are compared as text, so their form matters as much
 * as their value.
 */
#include "hub/stores/KeyRangeSet.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/tests/support/TestSupport.h"

using veltor::test::ThrownText;

TEST(KeyRangeSet, SubnetsBecomeKeyRanges) {
  const struct {
    const char* subnet;
    const char* inside[2];
    const char* outside[2];
  } cases[] = {
      {"10.1.2.0/24", {"0A.01.02.00", "0A.01.02.FF"}, {"0A.01.01.FF", "0a.01.02.03"}},  // lower case sorts above
      {"10.1.2.3", {"0A.01.02.03", "0A.01.02.03"}, {"0A.01.02.02", "0A.01.02.04"}},
      {"0.0.0.0/0", {"00.00.00.00", "FF.FF.FF.FF"}, {"00000000000000000000000000000000", "0A.01.02"}},
      {"::/0", {"00000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}, {"00.00.00.00", "123"}},
      {"2001:db8::/33",
       {"20010DB8000000000000000000000000", "20010DB87FFFFFFFFFFFFFFFFFFFFFFF"},
       {"20010DB8800000000000000000000000", "20010DB7FFFFFFFFFFFFFFFFFFFFFFFF"}},
  };
  for (const auto& c : cases) {
    CKeyRangeSet set;
    set.AddSubnet(c.subnet);
    for (const char* k : c.inside) EXPECT_TRUE(set.Contains(k)) << c.subnet << " " << k;
    for (const char* k : c.outside) EXPECT_FALSE(set.Contains(k)) << c.subnet << " " << k;
  }
}

TEST(KeyRangeSet, BadSubnetsAreRefusedAndAddNothing) {
  // The bare "stoi" is the text libstdc++ puts in its own exception, passed on unchanged. An
  // address with both dots and colons is judged as IPv4.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.0/33", "Invalid IPv4 prefix length: 33"},
      {"10.0.0.0/x", "stoi"},
      {"abc", "Cannot determine IP version from: abc"},
      {"::ffff:10.0.0.1", "Invalid IPv4 address: ::ffff:10.0.0.1"},
      {"2001:db8::/129", "Invalid IPv6 prefix length: 129"},
      {"2001:zz8::/64", "Invalid IPv6 address: 2001:zz8::"},
  };
  for (const auto& [subnet, error] : cases) {
    CKeyRangeSet set;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { set.AddSubnet(subnet); }), error);
    EXPECT_TRUE(set.empty());
  }
}

TEST(KeyRangeSet, OnlyTheNearestLowerRangeIsExamined) {
  CKeyRangeSet set;
  set.AddSubnet("10.1.0.0/16");
  set.AddSubnet("10.0.0.0/8");
  EXPECT_FALSE(set.Contains("0A.02.00.00"));
  EXPECT_TRUE(set.Contains("0A.01.05.05"));
  EXPECT_TRUE(set.Contains("0A.00.00.01"));
}

TEST(KeyRangeSet, NatAddressOfTags) {
  CKeyRangeSet set;
  EXPECT_FALSE(set.ContainsNatIP("[natip]10.1.1.1"));
  set.AddSubnet("10.0.0.0/8");
  EXPECT_TRUE(set.ContainsNatIP("[username]bob|[natip]10.1.1.1|[natport]80"));
  for (const char* tags : {"[natip]|[natport]80", "[natip]", "[natip]010.001.001.0001", "[natip]0.0.0.0",
                           "[natip]11.1.1.1", "[natport]80", ""})
    EXPECT_FALSE(set.ContainsNatIP(tags)) << tags;
  CKeyRangeSet all;
  all.AddSubnet("0.0.0.0/0");
  EXPECT_FALSE(all.ContainsNatIP("[natip]0.0.0.0"));
}
