#include "engine/pipeline/PacketArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using veltor::packetpipe::CPacketArena;

namespace {

std::string Pattern(size_t index, uint32_t length) {
  std::string bytes(length, '\0');
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(index * 31 + i);
  return bytes;
}

}  // namespace

// Rooms of a slab's worth of packets, some longer than a chunk, keep their bytes until the reset, whatever was
// taken after them; a room given back is the next one taken; cycles of the same slab reuse the chunks.
TEST(PacketArena, RoomsKeepTheirBytesUntilTheReset) {
  CPacketArena arena;
  const std::vector<uint32_t> lengths = {0, 60, 1514, 9000, 65535, CPacketArena::kChunkBytes - 100, 1,
                                         CPacketArena::kChunkBytes + 1, 262144, 64, 15, 16, 17};
  size_t held = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::vector<unsigned char*> rooms;
    for (size_t i = 0; i < lengths.size(); ++i) {
      unsigned char* dropped = arena.Take(lengths[i] + 7);
      ASSERT_NE(dropped, nullptr);
      arena.GiveBackLast();
      unsigned char* room = arena.Take(lengths[i]);
      ASSERT_NE(room, nullptr);
      EXPECT_EQ(room, dropped) << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % 16, 0u) << i;
      const std::string bytes = Pattern(i, lengths[i]);
      std::memcpy(room, bytes.data(), bytes.size());
      rooms.push_back(room);
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(rooms[i]), lengths[i]), Pattern(i, lengths[i])) << i;
    }
    if (cycle == 0) held = arena.HeldBytes();
    EXPECT_EQ(arena.HeldBytes(), held) << "cycle " << cycle;
    arena.Reset();
    EXPECT_LE(arena.HeldBytes(), CPacketArena::kKeptBytes);
  }
}
