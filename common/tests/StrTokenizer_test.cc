/*
 * Splits texts by the two rules of the tokenizer and compares the tokens. A single character as
 * separator keeps empty tokens, while a string is taken as a set of separators whose runs count as
 * one. Tokens() copies the tokens out, so the results stay valid after a temporary tokenizer is
 * gone.
 */
#include "common/StrTokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Tokens(const StrTokenizer& t) {
  std::vector<std::string> out;
  t.each_token([&](const char* s) { out.emplace_back(s); });
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(StrTokenizer, CharacterRuleKeepsEmptyTokens) {
  const std::vector<std::pair<const char*, V>> cases = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {"", {""}}, {",", {"", ""}}, {"abc", {"abc"}},
  };
  for (const auto& [text, want] : cases) {
    // One token more than there are separators: "a,,b" gives three, and an empty text still gives
    // one.
    StrTokenizer t(text, ',');
    EXPECT_EQ(Tokens(t), want) << text;
    EXPECT_EQ(t.GetCount(), want.size());
    EXPECT_STREQ(t.LastToken(), want.back().c_str());
  }
}

TEST(StrTokenizer, SetRuleCollapsesRuns) {
  const std::vector<std::pair<const char*, V>> cases = {
      {",a,, b,", {"a", "b"}}, {"", {}}, {" , ", {}}, {"x y", {"x", "y"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Tokens(StrTokenizer(text, " ,")), want) << text;
  StrTokenizer none("", " ,");
  // Without tokens, GetToken returns null but LastToken throws.
  EXPECT_EQ(none.GetToken(0), nullptr);
  EXPECT_THROW(none.LastToken(), std::out_of_range);
  // Only the first `length` bytes are split; the source need not end there.
  EXPECT_EQ(Tokens(StrTokenizer("one two three", 7, " ")), (V{"one", "two"}));
}

TEST(StrTokenizer, TokenLengthsCountTrailingSeparators) {
  StrTokenizer chr("ab,cd", ',');
  // "ab" and its comma make 3; the last token has no separator after it, and an index past the end
  // gives 0.
  EXPECT_EQ(chr.GetTokenLen(0), 3u);
  EXPECT_EQ(chr.GetTokenLen(1), 2u);
  EXPECT_EQ(chr.GetTokenLen(2), 0u);
  StrTokenizer set("ab  cd", " ");
  EXPECT_EQ(set.GetTokenLen(0), 4u);
  EXPECT_EQ(set.GetTokenLen(1), 2u);
  EXPECT_EQ(set.GetToken(2), nullptr);
}

TEST(StrTokenizer, CopyOutlivesTheOriginalAndSourceIsUntouched) {
  char source[] = "x|y|z";
  auto original = std::make_unique<StrTokenizer>(source, '|');
  StrTokenizer copy(*original);
  // The copy is read after the original is gone, so it needs storage of its own.
  original.reset();
  EXPECT_EQ(Tokens(copy), (V{"x", "y", "z"}));
  EXPECT_STREQ(source, "x|y|z");
  // The null becomes an empty std::function, which throws when called for the first token.
  EXPECT_THROW(copy.each_token(nullptr), std::bad_function_call);
}
