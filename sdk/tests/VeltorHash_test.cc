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

// A key hashed in pieces, cut anywhere (so every piece starts at every offset in a step), bytes alone or
// runs, has the hash of the whole key.
TEST(MurmurHash2Stream, PiecesHashAsTheWholeKey) {
  std::string key;
  for (int i = 0; i < 40; ++i) key.push_back(static_cast<char>(0x21 + (i * 37) % 90));
  for (size_t length = 0; length <= key.size(); ++length) {
    const uint32_t whole = veltor::MurmurHash2(key.data(), length, veltor::kKeyHashSeed);
    for (size_t cut1 = 0; cut1 <= length; ++cut1)
      for (size_t cut2 = cut1; cut2 <= length; ++cut2) {
        veltor::MurmurHash2Stream stream(length, veltor::kKeyHashSeed);
        stream.Add(key.data(), cut1);
        for (size_t i = cut1; i < cut2; ++i) stream.AddByte(static_cast<unsigned char>(key[i]));
        stream.Add(key.data() + cut2, length - cut2);
        ASSERT_EQ(stream.Finish(), whole) << length << " " << cut1 << " " << cut2;
      }
  }
}
