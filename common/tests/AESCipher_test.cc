/*
 * Compares the cipher, key derivation, digest and Base64 functions with what the openssl, sha1sum
 * and base64 programs give for the same input, so those programs must be installed. Random inputs
 * come from fixed seeds, which makes a failure repeatable. Files handed to the programs live in
 * the fixture's TempDir.
 */
#include "common/AESCipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "common/tests/support/TestSupport.h"

using veltor::test::CommandOutput;
using veltor::test::TempDir;
using veltor::test::WriteFile;

namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  // The unsigned loop variable matters: a negative char 0x80 would widen to ffffff80 and be cut to
  // "ff" by the three-byte buffer.
  for (unsigned char c : bytes) snprintf(b, sizeof b, "%02x", c), out += b;
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class CryptoTest : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

TEST_F(CryptoTest, CounterModeMatchesOpensslEncInAnyChunking) {
  const std::string key = RandomBytes(16, 1), iv = RandomBytes(16, 2), plain = RandomBytes(5000, 3);
  WriteFile(dir / "plain", plain);
  const std::string expected =
      CommandOutput("openssl enc -aes-128-ctr -nopad -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + dir / "plain");
  ASSERT_EQ(expected.size(), plain.size());

  // 15, 16 and 17 fall around the 16-byte AES block, so the place inside a key stream block has to
  // carry over from one call to the next.
  for (size_t chunk : {size_t{5000}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
    // Encrypting advances the counter, so each chunk size needs a new cipher that starts at the
    // IV.
    CAESCipher enc(key.data(), 16, iv.data(), 16);
    std::string out(plain.size(), '\0');
    for (size_t at = 0; at < plain.size(); at += chunk) {
      // The last piece may be shorter: chunks of 4096 give 4096 and then 904 bytes.
      const int n = static_cast<int>(std::min(chunk, plain.size() - at));
      int written = -1;
      ASSERT_TRUE(enc.Encrypt(plain.data() + at, n, out.data() + at, &written));
      ASSERT_EQ(written, n);
    }
    EXPECT_EQ(out, expected) << "chunk " << chunk;
  }

  // Counter mode is its own inverse.
  CAESCipher dec(key.data(), 16, iv.data(), 16);
  std::string back(plain.size(), '\0');
  int written = 0;
  ASSERT_TRUE(dec.Encrypt(expected.data(), static_cast<int>(expected.size()), back.data(), &written));
  EXPECT_EQ(back, plain);
}

TEST_F(CryptoTest, CipherRefusesOtherKeyAndIvSizes) {
  // As long as the longest key length tried, so every length passed is backed by real bytes.
  const std::string bytes(32, 'k');
  for (auto [key_len, iv_len] : {std::pair{32, 16}, std::pair{16, 15}, std::pair{0, 16}}) {
    try {
      CAESCipher c(bytes.data(), key_len, bytes.data(), iv_len);
      ADD_FAILURE() << key_len << "/" << iv_len;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "Key and IV Must be equal to block size");
    }
  }
}

TEST_F(CryptoTest, RingKeyIsPbkdf2OfThePassPhrase) {
  // The phrase stands in single quotes in the shell command, which keeps its spaces; one holding a
  // single quote would break the command.
  for (const std::string pass : {"secret", "", "a much longer pass phrase with spaces"}) {
    // openssl prints the key as colon-separated upper-case pairs.
    std::string expected = CommandOutput("openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:" + pass +
                               "' -kdfopt salt:brushcoppe -kdfopt iter:1 PBKDF2");
    std::string hex;
    for (char c : expected)
      if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
    EXPECT_EQ(Hex(DeriveRingKey(pass.c_str())), hex) << pass;
    EXPECT_EQ(DeriveRingKey(pass.c_str()), DeriveRingKey(pass.c_str()));
  }
}

TEST_F(CryptoTest, DigestsMatchSha1sum) {
  EXPECT_EQ(SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (size_t n : {size_t{3}, size_t{8192}, size_t{8193}, size_t{100000}}) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n));
    const std::string file = dir / ("d" + std::to_string(n));
    WriteFile(file, data);
    // sha1sum prints the file name after the digest, whose 20 bytes take 40 hex digits.
    const std::string expected = CommandOutput("sha1sum " + file).substr(0, 40);
    EXPECT_EQ(SHA1Hex(data), expected) << n;
    EXPECT_EQ(SHA1HexOfFile(file), expected) << n;
  }
  // A failed read gives an empty string, which cannot be confused with the digest of an empty
  // file.
  EXPECT_EQ(SHA1HexOfFile(dir / "missing"), "");
  EXPECT_EQ(SHA1HexOfFile(dir.path()), "");  // a directory opens but cannot be read
}

TEST_F(CryptoTest, Base64MatchesTheBase64ProgramInOpensslLines) {
  // 48 bytes fill one 64-character line exactly, so 47 to 49 test the line break, and 1 to 3 each
  // padding length.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{47}, size_t{48}, size_t{49}, size_t{1000}}) {
    const std::string data = RandomBytes(n, static_cast<unsigned>(n) + 7);
    const std::string file = dir / ("b" + std::to_string(n));
    WriteFile(file, data);
    const std::string expected = CommandOutput("base64 -w 64 " + file);
    const std::string text = Base64Encode(data.data(), data.size());
    EXPECT_EQ(text, expected) << n;
    EXPECT_EQ(Base64Decode(text), data) << n;
  }
  EXPECT_EQ(Base64Encode("abc", 3), "YWJj\n");
  // 48 / 3 * 4 = 64 characters and the newline.
  EXPECT_EQ(Base64Encode(std::string(48, 'x').data(), 48).size(), 65u);
  const std::string two = Base64Encode(std::string(49, 'x').data(), 49);
  // The 49th byte starts a second line: 'x' is 0x78, whose bits split into 30 ('e') and 0 ('A'),
  // then two padding signs.
  EXPECT_EQ(two.substr(64), "\neA==\n");
  EXPECT_EQ(Base64Decode("YWJj\n"), "abc");
}
