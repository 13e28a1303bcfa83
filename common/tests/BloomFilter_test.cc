/*
 * Tests the Bloom filter through its answers and, by way of a derived class that reads m_bits,
 * through the exact bits it sets. Fixed seeds make the random cases repeatable, including the
 * measured false positive rate, which is held against the textbook formula.
 */
#include "common/BloomFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Opens the bit array to the test.
struct Inspect : CBloomFRW {
  using CBloomFRW::CBloomFRW;
  // Bits run from the lowest of each byte: bit 10 is bit 2 of byte 1.
  bool bit(uint32_t b) const { return (m_bits[b / 8] >> (b % 8)) & 1; }
  int set_bits() const {
    int n = 0;
    for (int b = 0; b < nbits(); ++b) n += bit(b);
    return n;
  }
};

// MurmurHash2 of zero bytes: only the final mix runs on the seed.
uint32_t EmptyHash(uint32_t h) {
  h ^= h >> 13;
  h *= 0x5bd1e995;
  h ^= h >> 15;
  return h;
}

}  // namespace

TEST(BloomFilter, AddQueryResetAndBitOrder) {
  Inspect f(524288, 3);
  const std::string key = "0A.00.00.01";
  EXPECT_FALSE(f.maybe_present(key.data(), key.size()));
  f.add(key.data(), key.size());
  EXPECT_TRUE(f.maybe_present(key.data(), key.size()));
  f.reset();
  EXPECT_FALSE(f.maybe_present(key.data(), key.size()));
  EXPECT_EQ(f.set_bits(), 0);

  f.add("", 0);
  // 524288 is a power of two, so the mask 524287 takes the hash modulo the filter size.
  for (uint32_t seed : {0x73781012u, 0x8e7c98c7u, 0x96f4bb37u}) EXPECT_TRUE(f.bit(EmptyHash(seed) & 524287));
  // Fewer than three bits are set if two hashes land on the same one.
  EXPECT_LE(f.set_bits(), 3);
  EXPECT_TRUE(f.maybe_present("", 0));

  Inspect none(64, 0);  // no hashes: everything may be present
  EXPECT_TRUE(none.maybe_present("x", 1));
}

// insert answers what maybe_present answered before it and leaves the bits add leaves, for keys new, present
// and colliding (a small filter, where keys share bits).
TEST(BloomFilter, InsertIsMaybePresentThenAdd) {
  Inspect inserted(64, 3), added(64, 3);
  std::mt19937 rng(104);
  for (int i = 0; i < 200; ++i) {
    const std::string key = "k" + std::to_string(rng() % 60);
    // Must be asked before the add, after which the answer is always true.
    const bool before = added.maybe_present(key.data(), key.size());
    added.add(key.data(), key.size());
    ASSERT_EQ(inserted.insert(key.data(), key.size()), before) << key;
    for (uint32_t b = 0; b < 64; ++b) ASSERT_EQ(inserted.bit(b), added.bit(b)) << key << " bit " << b;
  }
}

TEST(BloomFilter, FillRatioSamplesTheFirst512Bits) {
  // Smaller than the 512-bit sample, so the ratio stays 0 however many keys go in.
  Inspect small(256, 3);
  for (int i = 0; i < 1000; ++i) small.add(&i, sizeof i);
  EXPECT_EQ(small.FillRatio(), 0);

  Inspect big(524288, 3);
  const std::string key = "k";
  big.add(key.data(), key.size());
  int low = 0;
  for (uint32_t b = 0; b < 512; ++b) low += big.bit(b);
  // Exact comparison works because a count divided by 512, a power of two, has an exact double
  // value.
  EXPECT_EQ(big.FillRatio(), low / 512.0);
  EXPECT_LE(big.FillRatio(), 3 / 512.0);

  Inspect full(512, 1);
  // About 39 keys per bit, enough to leave none of the 512 unset.
  for (int i = 0; i < 20000; ++i) full.add(&i, sizeof i);
  EXPECT_EQ(full.FillRatio(), 1.0);
}

TEST(BloomFilter, NoFalseNegativesAndTheExpectedFalsePositiveRate) {
  constexpr int kBits = 524288, kHashes = 3, kKeys = 50000, kProbes = 200000;
  CBloomFRW f(kBits, kHashes);
  std::mt19937_64 rng(20240607);
  std::vector<uint64_t> keys(kKeys);
  for (auto& k : keys) {
    // With the lowest bit telling the two sets apart, no probe can equal an added key, and every
    // hit below is a false positive.
    k = rng() | 1;  // odd keys in, even keys out
    f.add(&k, sizeof k);
  }
  for (const auto& k : keys) ASSERT_TRUE(f.maybe_present(&k, sizeof k));
  int false_positives = 0;
  for (int i = 0; i < kProbes; ++i) {
    const uint64_t k = rng() & ~uint64_t{1};
    false_positives += f.maybe_present(&k, sizeof k);
  }
  // The chance that a bit is set, 1 - exp(-150000 / 524288) = 0.249, raised to the three hashes.
  const double expected = std::pow(1 - std::exp(-double(kHashes) * kKeys / kBits), kHashes);  // about 1.5%
  const double rate = double(false_positives) / kProbes;
  EXPECT_GT(rate, expected * 0.8);
  EXPECT_LT(rate, expected * 1.2);
}

TEST(BloomFilter, SizesThatWouldIndexOutsideTheArrayAreRefused) {
  // 4 is a power of two but less than a byte; 1000 is whole bytes but no power of two.
  for (int nbits : {0, 4, 7, 1000, 524287, -8}) EXPECT_THROW(CBloomFRW(nbits, 3), std::invalid_argument) << nbits;
  EXPECT_THROW(CBloomFRW(1024, 17), std::invalid_argument);
  // One byte is the smallest size taken, and 16 hashes pass where 17 are refused.
  EXPECT_NO_THROW(CBloomFRW(8, 16));
}
