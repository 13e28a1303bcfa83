#pragma once
// The walks over a mapped receive ring, one per ring kind: TPACKET_V2 frames (the PF_PACKET head) and
// TPACKET_V3 blocks (the AF_PACKET head). A walk hands each ready frame to the caller, which builds a
// datagram over it and keeps the frame (or block) with user space until that datagram is released; the
// release stores TP_STATUS_KERNEL into the status word the walk handed out. One thread walks a ring.

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltor::packetpipe {

// Status words are shared with the kernel: read and written through volatile, in the ring's memory.
inline uint32_t LoadStatus(const volatile uint32_t* word) {
  return __atomic_load_n(const_cast<const uint32_t*>(word), __ATOMIC_ACQUIRE);
}
inline void StoreStatus(volatile uint32_t* word, uint32_t value) {
  __atomic_store_n(const_cast<uint32_t*>(word), value, __ATOMIC_RELEASE);
}

// One ring frame as the walk hands it out.
struct RingFrame {
  const uint8_t* data;
  uint32_t captureLength;
  uint32_t wireLength;
  uint32_t seconds;
  uint32_t nanoseconds;
  volatile uint32_t* status;  // where the release stores TP_STATUS_KERNEL; null: nothing to give back
  bool truncated;             // captured less than the wire length
};

// TPACKET_V2: frame count frames of frame size bytes, consumed cyclically from the consume index.
class CRxRingV2 {
 public:
  void Assign(uint8_t* base, uint32_t frameSize, uint32_t frameCount);
  uint32_t FrameCount() const { return static_cast<uint32_t>(m_frames.size()); }
  uint32_t ConsumeIndex() const { return m_consume; }

  // Ready frames from the consume index on, while `room` lasts; fn(const RingFrame&) for each. The number
  // handed out.
  template <typename Fn>
  uint32_t Drain(uint32_t room, Fn&& fn) {
    uint32_t taken = 0;
    uint32_t index = m_consume;
    while (taken < room) {
      auto* hdr = reinterpret_cast<tpacket2_hdr*>(m_frames[index]);
      if (!(LoadStatus(&hdr->tp_status) & TP_STATUS_USER)) break;
      const bool truncated = hdr->tp_snaplen < hdr->tp_len;
      RingFrame frame{m_frames[index] + hdr->tp_mac, truncated ? hdr->tp_snaplen : hdr->tp_len, hdr->tp_len,
                      hdr->tp_sec, hdr->tp_nsec, &hdr->tp_status, truncated};
      fn(frame);
      ++taken;
      index = index + 1 == m_frames.size() ? 0 : index + 1;
    }
    m_consume = index;
    return taken;
  }

  // A frame at the consume index marked ready with wire length 0 is given back; true when one was.
  bool ReleaseEmptyFrame();

 private:
  std::vector<uint8_t*> m_frames;
  uint32_t m_consume = 0;
};

// The counters of a TPACKET_V3 block walk, added to the head's statistics page.
struct BlockWalkCounters {
  uint64_t blocks = 0;
  uint64_t emptyCloseBlocks = 0;
  uint64_t blockDrops = 0;
  uint64_t blockPktDrops = 0;
  uint64_t grainSizeBlocks = 0;
  uint64_t truncated = 0;
  uint64_t pktPerBlockGauge = 0;  // set, not added
  uint64_t pktPerBlockMax = 0;    // kept as a maximum
};

// TPACKET_V3: blocks in ring order from the current block on.
class CAfpRingV3 {
 public:
  void Assign(uint8_t* base, uint32_t blockSize, uint32_t blockCount);
  uint32_t BlockCount() const { return static_cast<uint32_t>(m_blocks.size()); }
  uint32_t CurrentBlock() const { return m_current; }

  // Moves the packets of filled blocks into a slab with `room` free slots that already holds `held`
  // datagrams. A block that does not fit a slab holding datagrams waits, whole, for the next slab; one that
  // does not fit an empty slab gives its first `room` packets and loses the rest (counted). fn(const
  // RingFrame&) per packet taken; only a block's first packet carries the block's status word. The number
  // of packets handed out.
  template <typename Fn>
  uint32_t Drain(uint32_t room, uint32_t held, BlockWalkCounters& c, Fn&& fn) {
    uint32_t taken = 0;
    uint32_t b = m_current;
    for (;;) {
      auto* desc = reinterpret_cast<tpacket_block_desc*>(m_blocks[b]);
      volatile uint32_t* status = &desc->hdr.bh1.block_status;
      if (!(LoadStatus(status) & TP_STATUS_USER)) break;
      const uint32_t k = desc->hdr.bh1.num_pkts;
      if (k == 0) {
        ++c.emptyCloseBlocks;
        StoreStatus(status, TP_STATUS_KERNEL);
      }
      ++c.blocks;
      c.pktPerBlockGauge = k;
      if (k > c.pktPerBlockMax) c.pktPerBlockMax = k;
      uint32_t take = k;
      if (k > room) {
        if (held + taken > 0) break;
        ++c.blockDrops;
        c.blockPktDrops += k - room;
        if (room == 0) {
          ++c.grainSizeBlocks;
          StoreStatus(status, TP_STATUS_KERNEL);
        }
        take = room;
      }
      const uint8_t* pkt = m_blocks[b] + desc->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < take; ++i) {
        const auto* hdr = reinterpret_cast<const tpacket3_hdr*>(pkt);
        const bool truncated = hdr->tp_snaplen < hdr->tp_len;
        if (truncated) ++c.truncated;
        RingFrame frame{pkt + hdr->tp_mac, hdr->tp_snaplen, hdr->tp_len, hdr->tp_sec, hdr->tp_nsec,
                        i == 0 ? status : nullptr, truncated};
        fn(frame);
        pkt += hdr->tp_next_offset;
      }
      taken += take;
      room -= take;
      b = b + 1 == m_blocks.size() ? 0 : b + 1;
    }
    m_current = b;
    return taken;
  }

 private:
  std::vector<uint8_t*> m_blocks;
  uint32_t m_current = 0;
};

}  // namespace veltor::packetpipe
