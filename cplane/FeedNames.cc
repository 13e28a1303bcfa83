/*
 * One unanchored pattern serves both extraction and replacement, so the two agree on what counts
 * as a GUID.
 */
#include "cplane/FeedNames.h"

#include <re2/re2.h>

#include <cctype>

namespace veltor::cplane {
namespace {

const RE2& GuidPattern() {
  static const RE2 re("([[:xdigit:]]{8}-(?:[[:xdigit:]]{4}-){3}[[:xdigit:]]{12})");
  return re;
}

}  // namespace

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string FeedGuid(const std::string& text) {
  std::string guid;
  // Without a match `guid` stays empty, and so does the result.
  RE2::PartialMatch(text, GuidPattern(), &guid);
  return UpperCase(guid);
}

std::string WithFeedGuidUpper(std::string text) {
  const std::string guid = FeedGuid(text);
  // Only hex digits and hyphens, so RE2 finds no backslash to expand.
  if (!guid.empty()) RE2::GlobalReplace(&text, GuidPattern(), guid);
  return text;
}

}  // namespace veltor::cplane
