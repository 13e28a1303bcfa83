// The ring walks over rings laid out in memory as the kernel lays them out, with the kernel's part played
// by the test: filled slots are handed out once while a slab holds them, a slot given back and filled again
// is new, and offsets and lengths that reach past their slot lose what they describe, counted.

#include "engine/capture/RingWalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vp = veltor::packetpipe;

namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kFirst = 48;  // where the kernel puts a block's first packet (no private area)
constexpr uint32_t kMac = 80;    // a packet's data behind its header

// The kernel's side of a TPACKET_V3 ring: fills a block with packets of `length` bytes whose first byte
// tells them apart, and hands it over.
struct FakeV3 {
  explicit FakeV3(uint32_t blocks) : memory(static_cast<size_t>(blocks) * kBlockSize), count(blocks) {
    ring.Assign(memory.data(), kBlockSize, blocks);
  }
  tpacket_block_desc* Desc(uint32_t b) { return reinterpret_cast<tpacket_block_desc*>(&memory[b * kBlockSize]); }
  void Fill(uint32_t b, uint32_t packets, uint8_t tag, uint32_t length = 100) {
    tpacket_block_desc* d = Desc(b);
    d->hdr.bh1.seq_num = ++seq;
    d->hdr.bh1.num_pkts = packets;
    d->hdr.bh1.offset_to_first_pkt = kFirst;
    uint32_t offset = kFirst;
    for (uint32_t i = 0; i < packets; ++i) {
      auto* h = reinterpret_cast<tpacket3_hdr*>(&memory[b * kBlockSize + offset]);
      std::memset(h, 0, sizeof *h);
      h->tp_snaplen = h->tp_len = length;
      h->tp_mac = kMac;
      h->tp_next_offset = (kMac + length + 15) / 16 * 16;
      memory[b * kBlockSize + offset + kMac] = static_cast<uint8_t>(tag + i);
      offset += h->tp_next_offset;
    }
    vp::StoreStatus(&d->hdr.bh1.block_status, TP_STATUS_USER);
  }
  tpacket3_hdr* Packet(uint32_t b, uint32_t offset) {
    return reinterpret_cast<tpacket3_hdr*>(&memory[b * kBlockSize + offset]);
  }
  // The tags handed out by one walk; the status words in `held`.
  std::vector<int> Walk(uint32_t room, uint32_t alreadyHeld = 0) {
    std::vector<int> tags;
    ring.Drain(room, alreadyHeld, counters, [&](const vp::RingFrame& f) {
      tags.push_back(f.data[0]);
      if (f.status) held.push_back(f.status);
    });
    return tags;
  }
  void GiveBackOldest() {
    vp::StoreStatus(held.front(), TP_STATUS_KERNEL);
    held.erase(held.begin());
  }

  std::vector<uint8_t> memory;
  uint32_t count;
  uint64_t seq = 0;
  vp::CAfpRingV3 ring;
  vp::BlockWalkCounters counters;
  std::vector<volatile uint32_t*> held;
};

}  // namespace

TEST(RingWalk, BlocksASlabHoldsAreNotHandedOutAgain) {
  for (uint32_t blocks : {1u, 2u}) {
    SCOPED_TRACE(blocks);
    FakeV3 k(blocks);
    for (uint32_t b = 0; b < blocks; ++b) k.Fill(b, 3, static_cast<uint8_t>(10 * (b + 1)));
    std::vector<int> first = k.Walk(64);
    EXPECT_EQ(first.size(), 3u * blocks);
    EXPECT_EQ(k.held.size(), blocks) << "one status word per block";
    // Every block is held: however much room the next slabs have, the ring is full and nothing comes.
    EXPECT_TRUE(k.Walk(64).empty());
    EXPECT_TRUE(k.Walk(64).empty());
    EXPECT_TRUE(k.ring.Full());
    // The oldest block goes back and the kernel fills it again: only that is new.
    k.GiveBackOldest();
    EXPECT_TRUE(k.Walk(64).empty()) << "given back but not filled yet";
    EXPECT_FALSE(k.ring.Full());
    k.Fill(0, 2, 100);
    EXPECT_EQ(k.Walk(64), (std::vector<int>{100, 101}));
    EXPECT_TRUE(k.Walk(64).empty());
  }
}

TEST(RingWalk, AWalkGoesRoundTheRingOnceAndABlockWaitsForRoom) {
  FakeV3 k(4);
  for (uint32_t b = 0; b < 4; ++b) k.Fill(b, 5, static_cast<uint8_t>(10 * (b + 1)));
  // Room for two blocks: the third waits, whole, for the next slab.
  EXPECT_EQ(k.Walk(12).size(), 10u);
  EXPECT_EQ(k.ring.CurrentBlock(), 2u);
  EXPECT_EQ(k.Walk(64).size(), 10u);
  EXPECT_EQ(k.counters.blockDrops, 0u);
  // An empty slab with less room than a block takes its first packets and counts the rest.
  k.GiveBackOldest();
  k.Fill(0, 5, 200);
  EXPECT_EQ(k.Walk(3), (std::vector<int>{200, 201, 202}));
  EXPECT_EQ(k.counters.blockDrops, 1u);
  EXPECT_EQ(k.counters.blockPktDrops, 2u);
}

TEST(RingWalk, OffsetsAndLengthsBeyondTheBlockLoseWhatTheyDescribe) {
  const struct {
    const char* name;
    void (*spoil)(FakeV3&);
    size_t kept;
  } cases[] = {
      {"first packet past the block", [](FakeV3& k) { k.Desc(0)->hdr.bh1.offset_to_first_pkt = kBlockSize - 8; }, 0},
      {"first packet inside the descriptor", [](FakeV3& k) { k.Desc(0)->hdr.bh1.offset_to_first_pkt = 4; }, 0},
      {"a capture length of 198121483", [](FakeV3& k) { k.Packet(0, kFirst + 192)->tp_snaplen = 198121483; }, 1},
      {"a next offset past the block", [](FakeV3& k) { k.Packet(0, kFirst)->tp_next_offset = 0x7FFFFFF0; }, 1},
      {"a data offset past the block", [](FakeV3& k) { k.Packet(0, kFirst + 384)->tp_mac = 60000; }, 2},
      {"a zero next offset", [](FakeV3& k) { k.Packet(0, kFirst + 192)->tp_next_offset = 0; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV3 k(1);
    k.Fill(0, 4, 1);
    c.spoil(k);
    const std::vector<int> tags = k.Walk(64);
    EXPECT_EQ(tags.size(), c.kept);
    EXPECT_EQ(k.counters.blockPktDrops, 4u - c.kept);
    // The block is the kernel's again once nobody holds a packet of it.
    if (c.kept == 0) {
      EXPECT_EQ(vp::LoadStatus(&k.Desc(0)->hdr.bh1.block_status), static_cast<uint32_t>(TP_STATUS_KERNEL));
    }
  }
}

namespace {

constexpr uint32_t kFrameSize = 2048;

struct FakeV2 {
  explicit FakeV2(uint32_t frames) : memory(static_cast<size_t>(frames) * kFrameSize) {
    ring.Assign(memory.data(), kFrameSize, frames);
  }
  tpacket2_hdr* Hdr(uint32_t i) { return reinterpret_cast<tpacket2_hdr*>(&memory[i * kFrameSize]); }
  void Fill(uint32_t i, uint8_t tag, uint32_t length = 100) {
    tpacket2_hdr* h = Hdr(i);
    std::memset(h, 0, sizeof *h);
    h->tp_len = h->tp_snaplen = length;
    h->tp_mac = kMac;
    h->tp_nsec = 1234;
    memory[i * kFrameSize + kMac] = tag;
    vp::StoreStatus(&h->tp_status, TP_STATUS_USER);
  }
  std::vector<int> Walk(uint32_t room) {
    std::vector<int> tags;
    ring.Drain(room, malformed, [&](const vp::RingFrame& f) {
      tags.push_back(f.data[0]);
      held.push_back(f.status);
    });
    return tags;
  }
  std::vector<uint8_t> memory;
  vp::CRxRingV2 ring;
  uint64_t malformed = 0;
  std::vector<volatile uint32_t*> held;
};

}  // namespace

TEST(RingWalk, FramesOfASmallRingAreHandedOutOnce) {
  FakeV2 k(8);
  for (uint32_t i = 0; i < 8; ++i) k.Fill(i, static_cast<uint8_t>(i), i == 0 ? 0 : 100);
  EXPECT_EQ(k.Walk(64), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "once round, whatever the room";
  EXPECT_TRUE(k.Walk(64).empty());
  // A held frame of wire length 0 is not taken back from its slab either.
  EXPECT_FALSE(k.ring.ReleaseEmptyFrame());
  vp::StoreStatus(k.held[0], TP_STATUS_KERNEL);
  vp::StoreStatus(k.held[1], TP_STATUS_KERNEL);
  k.Fill(0, 50);
  EXPECT_EQ(k.Walk(64), (std::vector<int>{50}));
  // A frame whose data would leave its slot goes back, counted.
  k.Fill(1, 60, 4000);
  EXPECT_TRUE(k.Walk(64).empty());
  EXPECT_EQ(k.malformed, 1u);
  EXPECT_EQ(vp::LoadStatus(&k.Hdr(1)->tp_status), static_cast<uint32_t>(TP_STATUS_KERNEL));
}
