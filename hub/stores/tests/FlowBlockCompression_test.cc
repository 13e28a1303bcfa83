/*
 * Compresses a block of random bytes with several LZ4 codes and checks which code, address and
 * size come back. The blob's own code, not the requested one, is what a reader has to decompress
 * with.
 */
#include "hub/stores/FlowBlockCompression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

TEST(FlowBlockCompression, ABlobThatDoesNotFitItsLimitIsStoredPlain) {
  FlowBlockBuffer random;  // nothing to compress: LZ4 output would be larger than the buffer
  std::mt19937_64 rng(3);
  for (size_t i = 0; i + 8 <= random.size(); i += 8) {
    const uint64_t v = rng();
    memcpy(random.data() + i, &v, 8);
  }
  for (FlowCompressor code : {FlowCompressor::kLz4Fast5, FlowCompressor::kLz4Fast10, FlowCompressor::kLz4Fast16}) {
    const FlowBlockBlob blob = CompressFlowBlock(random, code);
    EXPECT_EQ(blob.code, FlowCompressor::kNone) << FlowCompressorCode(code);
    // A plain blob points into the source buffer, so that buffer must outlive it.
    EXPECT_EQ(blob.data, random.data());
    EXPECT_EQ(blob.size, random.size());
  }
  const FlowBlockBlob lz4 = CompressFlowBlock(random, FlowCompressor::kLz4);  // its output area holds LZ4's bound
  EXPECT_EQ(lz4.code, FlowCompressor::kLz4);
  EXPECT_GT(lz4.size, random.size());
  FlowBlockBuffer back;
  EXPECT_TRUE(DecompressFlowBlock(lz4.code, lz4.data, lz4.size, back));
  EXPECT_EQ(memcmp(back.data(), random.data(), random.size()), 0);
  // Half a blob must be reported as a failure, not as a shorter block.
  EXPECT_FALSE(DecompressFlowBlock(lz4.code, lz4.data, lz4.size / 2, back));
}
