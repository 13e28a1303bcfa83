#pragma once
// Numbers given on a command line or in a request: one parser for every program, so that "8080x", " 12",
// "-1" for a count and 2^64 are refused the same way everywhere, with the range the value may take.

#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltor::utils::options {

// Why `text` is not a whole decimal number from `min` to `max`, or "" with `value` set when it is one.
// Only digits, after one '-' where `min` is negative; no blanks, '+', base prefix or text after the digits.
// The reason quotes the text (bytes that do not print escaped) and gives the true range:
// "'8080x' is not a whole number from 0 to 65535", "'-1' is not a whole number of 1 or more".
std::string ParseWholeNumber(std::string_view text, long long min, long long max, long long& value);

// The same for any integer type, the range that type's by default.
template <typename T>
std::string ParseWholeNumber(std::string_view text, T& value, T min = std::numeric_limits<T>::min(),
                             T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long));
  long long high = std::numeric_limits<long long>::max();
  if (!std::is_unsigned_v<T> || static_cast<unsigned long long>(max) <= static_cast<unsigned long long>(high))
    high = static_cast<long long>(max);
  long long parsed = 0;
  std::string why = ParseWholeNumber(text, static_cast<long long>(min), high, parsed);
  if (why.empty()) value = static_cast<T>(parsed);
  return why;
}

}  // namespace veltor::utils::options
