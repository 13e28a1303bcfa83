#include "common/Utf8Text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using veltor::text::Utf8Text;

// The reader's way back: "\xHH" is the byte HH, anything else stands for itself.
std::string Decode(const std::string& text) {
  std::string out;
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      out += static_cast<char>(hex(text[i + 2]) << 4 | hex(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Strict UTF-8, as the checking protobuf runtimes read it.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

TEST(Utf8Text, InvalidBytesBecomeEscapesAndValidTextStays) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"www.example.com", "www.example.com"},
           {"h\xff\xfe.example", "h\\xFF\\xFE.example"},
           {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
           {"C0.A8.01.0A\\p-0050", "C0.A8.01.0A\\p-0050"},  // a cross key's separator
           {"C:\\dir\\\\share", "C:\\dir\\\\share"},
           {"\\xFF", "\\x5CxFF"},  // the text of an escape is not one
           {"\\xff \\xG0 \\x4", "\\xff \\xG0 \\x4"},
           {"\\\xff", "\\\\xFF"},
           {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},  // overlong, surrogate, past U+10FFFF
           {"cut \xe2\x82", "cut \\xE2\\x82"},
           {std::string("nul\0in", 6), std::string("nul\0in", 6)},
       }) {
    EXPECT_EQ(Utf8Text(c.in), c.out) << c.in;
    EXPECT_EQ(veltor::text::IsUtf8TextAsIs(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(ValidUtf8(Utf8Text(c.in))) << c.in;
    EXPECT_EQ(Decode(Utf8Text(c.in)), c.in) << c.in;
  }
}

// Random byte strings of the characters that matter: every text is valid and reads back as its bytes, so
// no two byte strings share a text.
TEST(Utf8Text, EveryByteStringReadsBack) {
  std::mt19937 random(7);
  const std::string alphabet = std::string("\\xAF0 a", 7) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\x80\xed\xa0";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) s += alphabet[random() % alphabet.size()];
    const std::string text = Utf8Text(s);
    ASSERT_TRUE(ValidUtf8(text)) << s;
    ASSERT_EQ(Decode(text), s) << s;
  }
}

TEST(Utf8Text, CutsEndOnACharacterBoundary) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac";
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(veltor::text::Utf8CutLength(text, n), expected[n]) << n;
}

}  // namespace
