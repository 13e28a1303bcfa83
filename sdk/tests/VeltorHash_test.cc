#include "sdk/VeltorHash.h"

#include <gtest/gtest.h>

#include <string>

TEST(MurmurHash2, KnownAnswers) {
  EXPECT_EQ(veltor::MurmurHash2("abc", 3, 0x465CF14), 0xBEFD00CCu);
  // Every tail length goes through its own branch; the seed enters before the bytes.
  EXPECT_NE(veltor::MurmurHash2("abcd", 4, 0x465CF14), veltor::MurmurHash2("abcd", 4, 0));
  EXPECT_NE(veltor::MurmurHash2("abcde", 5, 1), veltor::MurmurHash2("abcdf", 5, 1));
  EXPECT_EQ(veltor::MurmurHash2("", 0, 0), 0u);
}

TEST(KeyHashWord, IsTheHashWithTheLengthInTheLowByte) {
  EXPECT_EQ(veltor::KeyHashWord("TOTALBW", 7), 0xCE94BC07u);
  EXPECT_EQ(veltor::KeyHashWord("abc", 3), 0xBEFD0003u);
  // Keys longer than 255 bytes keep only the low byte of their length.
  const std::string longKey(300, 'k');
  EXPECT_EQ(veltor::KeyHashWord(longKey.data(), longKey.size()) & 0xFFu, 300u & 0xFFu);
  EXPECT_EQ(veltor::KeyHashWord(longKey.data(), longKey.size()) >> 8,
            veltor::MurmurHash2(longKey.data(), longKey.size(), veltor::kKeyHashSeed) >> 8);
}
