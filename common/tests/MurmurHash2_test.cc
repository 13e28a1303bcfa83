#include "common/MurmurHash2.h"

#include <gtest/gtest.h>

TEST(MurmurHash2, KnownAnswers) {
  EXPECT_EQ(veltor::MurmurHash2("abc", 3, 0x465CF14), 0xBEFD00CCu);
  // Every tail length goes through its own branch; the seed enters before the bytes.
  EXPECT_NE(veltor::MurmurHash2("abcd", 4, 0x465CF14), veltor::MurmurHash2("abcd", 4, 0));
  EXPECT_NE(veltor::MurmurHash2("abcde", 5, 1), veltor::MurmurHash2("abcdf", 5, 1));
  EXPECT_EQ(veltor::MurmurHash2("", 0, 0), 0u);
}
