#include "common/OptionNumbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace veltor::utils::options {
namespace {

TEST(OptionNumbers, TakesWholeNumbersInRangeAndSaysTheRangeOtherwise) {
  struct Case {
    std::string text;
    long long min, max;
    bool taken;
    long long value;
    std::string why;
  };
  const Case cases[] = {
      {"8080", 0, 65535, true, 8080, ""},
      {"0", 0, 65535, true, 0, ""},
      {"65535", 0, 65535, true, 65535, ""},
      {"-5", -10, 10, true, -5, ""},
      {"65536", 0, 65535, false, 0, "'65536' is not a whole number from 0 to 65535"},
      {"8080x", 0, 65535, false, 0, "'8080x' is not a whole number from 0 to 65535"},
      {"abc", 0, 65535, false, 0, "'abc' is not a whole number from 0 to 65535"},
      {"-1", 1, std::numeric_limits<long long>::max(), false, 0, "'-1' is not a whole number of 1 or more"},
      {"", 0, 9, false, 0, "'' is not a whole number from 0 to 9"},
      {" 12", 0, 99, false, 0, "' 12' is not a whole number from 0 to 99"},
      {"12 ", 0, 99, false, 0, "'12 ' is not a whole number from 0 to 99"},
      {"+12", 0, 99, false, 0, "'+12' is not a whole number from 0 to 99"},
      {"0x10", 0, 99, false, 0, "'0x10' is not a whole number from 0 to 99"},
      {"--1", -9, 9, false, 0, "'--1' is not a whole number from -9 to 9"},
      {"-", -9, 9, false, 0, "'-' is not a whole number from -9 to 9"},
      {"18446744073709551616", 0, std::numeric_limits<long long>::max(), false, 0,
       "'18446744073709551616' is not a whole number of 0 or more"},
      {std::string("1\x1b[2J", 5), 0, 9, false, 0, "'1\\x1b[2J' is not a whole number from 0 to 9"},
  };
  for (const Case& c : cases) {
    long long value = 0;
    EXPECT_EQ(ParseWholeNumber(c.text, c.min, c.max, value), c.why) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(OptionNumbers, TypedFormTakesTheTypesRangeAndLeavesTheValueOnARefusal) {
  uint16_t port = 7;
  EXPECT_EQ(ParseWholeNumber("70000", port), "'70000' is not a whole number from 0 to 65535");
  EXPECT_EQ(port, 7);
  EXPECT_EQ(ParseWholeNumber("443", port), "");
  EXPECT_EQ(port, 443);
  uint64_t size = 0;
  EXPECT_EQ(ParseWholeNumber("-1", size), "'-1' is not a whole number of 0 or more");
  EXPECT_EQ(ParseWholeNumber("9223372036854775807", size), "");
  EXPECT_EQ(size, 9223372036854775807ull);
  int count = 0;
  EXPECT_EQ(ParseWholeNumber("0", count, 1), "'0' is not a whole number from 1 to 2147483647");
  EXPECT_EQ(ParseWholeNumber("2147483648", count, 1), "'2147483648' is not a whole number from 1 to 2147483647");
  EXPECT_EQ(ParseWholeNumber("-2147483649", count),
            "'-2147483649' is not a whole number from -2147483648 to 2147483647");
}

}  // namespace
}  // namespace veltor::utils::options
