/*
 * Covers the write chunk and its index. A chunk is filled through FillChunk and then checked from
 * outside: counters, time window, and the raw bytes of the first record. The index is tested alone
 * by marking one flow and probing bits and lookups, then through a chunk holding a frame too short
 * to carry addresses.
 */
#include "engine/packetstore/RingWriteChunk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/packetstore/tests/support/RingFixtures.h"

namespace {

using veltor::packetpipe::CRingWriteChunk;
using veltor::packetpipe::RingIndex;

std::string Fill(const RingIndex& index) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  RingIndex::PrintFill(index, out);
  // The stream sets text and size on flush or close, so the string is built after this; the buffer
  // is then ours to free.
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(RingWriteChunk, RecordsUntilFullAndTheirBytes) {
  CRingWriteChunk chunk;
  ASSERT_TRUE(chunk.Init(64, 1500));
  // 64 packets of 1,500 bytes. The 62 stored records take 95,852, and the 148 bytes left cannot
  // hold another.
  EXPECT_EQ(chunk.Capacity(), 96000u);
  veltor::ring_test::FillChunk(chunk, 63, 1514, 1000);
  // 62 records of 1,546 bytes; the 63rd did not fit and changed nothing.
  EXPECT_EQ(chunk.Count(), 62u);
  EXPECT_EQ(chunk.Length(), 62u * 1546);
  EXPECT_EQ(chunk.Window().from.tv_sec, 1000);
  EXPECT_EQ(chunk.Window().to.tv_sec, 1061);
  EXPECT_EQ(chunk.Window().to.tv_usec, 61);
  // The first record as it is stored.
  const uint8_t* r = chunk.Data();
  int64_t seconds, micros;
  uint32_t length, wire;
  uint16_t link;
  memcpy(&seconds, r, 8);
  memcpy(&micros, r + 8, 8);
  memcpy(&length, r + 16, 4);
  memcpy(&wire, r + 20, 4);
  memcpy(&link, r + 24, 2);
  EXPECT_EQ(seconds, 1000);
  EXPECT_EQ(micros, 0);
  EXPECT_EQ(length, 1514u);
  // FillChunk sets the wire length 4 above the captured length.
  EXPECT_EQ(wire, 1518u);
  EXPECT_EQ(link, 12);
  EXPECT_EQ(r[32], 0x45);
}

TEST(RingWriteChunk, IndexMarksAndMatches) {
  auto index = std::make_unique<RingIndex>();
  index->Clear();
  EXPECT_EQ(Fill(*index), "0    (0.00%)   0    (0.00%)   0    (0.00%)   0    (0.00%)   ");
  index->MarkFlow(0x0A010203, 0x0B000001, 12345, 53);
  const uint8_t* b = index->bits;
  // An address is split over three overlapping 16-bit windows, each with its own 8,192-byte map:
  // 0x0A010203 marks 0x0203, 0x0102 and 0x0A01.
  EXPECT_TRUE(b[0x0203 / 8] & (1 << (0x0203 % 8)));
  EXPECT_TRUE(b[8192 + 0x0102 / 8] & (1 << (0x0102 % 8)));
  EXPECT_TRUE(b[16384 + 0x0A01 / 8] & (1 << (0x0A01 % 8)));
  EXPECT_TRUE(index->HasIPv4(0x0A010203));
  EXPECT_FALSE(index->HasIPv4(0x0A010204));
  EXPECT_TRUE(index->HasPort(53));
  EXPECT_FALSE(index->HasPort(54));
  // Addresses and ports each on their own: swapped pairs match too.
  EXPECT_TRUE(index->MatchFlow(0x0B000001, 0x0A010203, 53, 12345));
  EXPECT_FALSE(index->MatchFlow(0x0B000001, 0x0A010203, 53, 80));

  // Merging into an empty index copies, into itself changes nothing.
  auto copy = std::make_unique<RingIndex>();
  copy->Clear();
  copy->Merge(*index);
  EXPECT_EQ(memcmp(copy->bits, index->bits, RingIndex::kBytes), 0);
  copy->Merge(*copy);
  EXPECT_EQ(memcmp(copy->bits, index->bits, RingIndex::kBytes), 0);

  memset(index->bits, 0xFF, RingIndex::kBytes);
  EXPECT_EQ(Fill(*index), "65536(100.00%)   65536(100.00%)   65536(100.00%)   65536(100.00%)   ");
}

TEST(RingWriteChunk, NonIPFramesMarkAddressZero) {
  CRingWriteChunk chunk;
  ASSERT_TRUE(chunk.Init(8, 1500));
  veltor::ring_test::FillChunk(chunk, 1, 20, 1000);  // too short for an IPv4 header with ports
  EXPECT_TRUE(chunk.Index().HasIPv4(0));
  EXPECT_TRUE(chunk.Index().HasPort(0));
  // Both addresses and both ports are zero and share bits: three address maps and one port bit
  // make 4.
  EXPECT_EQ(RingIndex::PopCount(chunk.Index().bits, RingIndex::kBytes), 4u);
}

}  // namespace
