/*
 * Parses a decimal number with from_chars and checks its range; on failure it returns a text from
 * Refusal and leaves the value untouched.
 */
#include "common/OptionNumbers.h"

#include <charconv>
#include <limits>

#include "common/TextUtils.h"

namespace veltor::utils::options {

namespace {

std::string Refusal(std::string_view text, long long min, long long max) {
  std::string why = "'";
  why += MiscUtils::PrintableText(text);
  why += "' is not a whole number ";
  // The largest long long stands for "no upper limit", so the text leaves it out.
  if (max == std::numeric_limits<long long>::max()) {
    why += "of " + std::to_string(min) + " or more";
  } else {
    why += "from " + std::to_string(min) + " to " + std::to_string(max);
  }
  return why;
}

}  // namespace

std::string ParseWholeNumber(std::string_view text, long long min, long long max, long long& value) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // from_chars takes a '-' itself, but not a '+' or blanks; the check keeps "--1" and "-" out too.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return Refusal(text, min, max);
  long long parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
  // Digits beyond long long set error; in "8080x" end stops at the x, short of the text's end.
  if (error != std::errc() || end != text.data() + text.size() || parsed < min || parsed > max)
    return Refusal(text, min, max);
  value = parsed;
  return "";
}

}  // namespace veltor::utils::options
