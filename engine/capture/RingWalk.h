#pragma once
// The walks over a mapped receive ring, one per ring kind: TPACKET_V2 frames (the PF_PACKET head) and
// TPACKET_V3 blocks (the AF_PACKET head). A walk hands each ready frame to the caller, which builds a
// datagram over it and keeps the frame (or block) with user space until that datagram is released; the
// release stores TP_STATUS_KERNEL into the status word the walk handed out. One thread walks a ring.

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/pluginhost/RingStatus.h"

namespace veltor::packetpipe {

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

// A frame (or block) the walk handed out keeps a mark the kernel overwrites when it fills that slot again:
// a slot that reads ready and still bears the mark is one a slab still holds, not a new one. Nanoseconds
// (V2) are below 10^9 and block sequence numbers (V3) count up from 1 in whatever the kernel writes.
constexpr uint32_t kHeldFrameMark = 0xFFFFFFFFu;
constexpr uint64_t kHeldBlockMark = ~uint64_t{0};

// TPACKET_V2: frame count frames of frame size bytes, consumed cyclically from the consume index.
class CRxRingV2 {
 public:
  void Assign(uint8_t* base, uint32_t frameSize, uint32_t frameCount);
  uint32_t FrameCount() const { return static_cast<uint32_t>(m_frames.size()); }
  uint32_t ConsumeIndex() const { return m_consume; }

  // Ready frames from the consume index on, while `room` lasts and at most once round the ring; fn(const
  // RingFrame&) for each. A frame a slab still holds ends the walk (the ring is full: the kernel drops and
  // counts until a slab gives frames back). A frame whose data would reach past its slot is given back and
  // counted in `malformed`. The number handed out.
  template <typename Fn>
  uint32_t Drain(uint32_t room, uint64_t& malformed, Fn&& fn) {
    uint32_t taken = 0;
    uint32_t index = m_consume;
    for (uint32_t seen = 0; taken < room && seen < m_frames.size(); ++seen) {
      auto* hdr = reinterpret_cast<tpacket2_hdr*>(m_frames[index]);
      if (!(LoadStatus(&hdr->tp_status) & TP_STATUS_USER) || hdr->tp_nsec == kHeldFrameMark) break;
      const uint32_t capture = hdr->tp_snaplen < hdr->tp_len ? hdr->tp_snaplen : hdr->tp_len;
      const uint32_t wire = hdr->tp_len, seconds = hdr->tp_sec, nanoseconds = hdr->tp_nsec;
      const uint32_t mac = hdr->tp_mac;
      uint8_t* slot = m_frames[index];
      index = index + 1 == m_frames.size() ? 0 : index + 1;
      if (mac < sizeof(tpacket2_hdr) || mac > m_frameSize || capture > m_frameSize - mac) {
        ++malformed;
        StoreStatus(&hdr->tp_status, TP_STATUS_KERNEL);
        continue;
      }
      hdr->tp_nsec = kHeldFrameMark;  // before fn: a frame without a datagram goes back at once
      RingFrame frame{slot + mac, capture, wire, seconds, nanoseconds, &hdr->tp_status, capture < wire};
      fn(frame);
      ++taken;
    }
    m_consume = index;
    return taken;
  }

  // A frame at the consume index marked ready with wire length 0 is given back; true when one was.
  bool ReleaseEmptyFrame();

 private:
  std::vector<uint8_t*> m_frames;
  uint32_t m_frameSize = 0;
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
  // Whether the last walk ended at a block a slab still holds: the kernel has nowhere to write until a slab
  // gives one back, and a socket poll reports the held blocks as readable.
  bool Full() const { return m_full; }

  // Moves the packets of filled blocks into a slab with `room` free slots that already holds `held`
  // datagrams, at most once round the ring. A block a slab still holds ends the walk (the ring is full: the
  // kernel drops and counts until a slab gives blocks back). A block that does not fit a slab holding
  // datagrams waits, whole, for the next slab; one that does not fit an empty slab gives its first `room`
  // packets and loses the rest (counted). Every packet header, offset and length is bounded by the block:
  // the packets from the first that is not are lost (counted with blockPktDrops). fn(const RingFrame&) per
  // packet taken; only a block's last packet taken carries the block's status word, so that the walk has
  // read all it needs of the block before anyone can give it back. The number of packets handed out.
  template <typename Fn>
  uint32_t Drain(uint32_t room, uint32_t held, BlockWalkCounters& c, Fn&& fn) {
    m_full = false;
    uint32_t taken = 0;
    uint32_t b = m_current;
    for (uint32_t seen = 0; seen < m_blocks.size(); ++seen) {
      auto* desc = reinterpret_cast<tpacket_block_desc*>(m_blocks[b]);
      volatile uint32_t* status = &desc->hdr.bh1.block_status;
      if (!(LoadStatus(status) & TP_STATUS_USER)) break;
      if (desc->hdr.bh1.seq_num == kHeldBlockMark) {
        m_full = true;
        break;
      }
      const uint32_t k = desc->hdr.bh1.num_pkts;
      if (k > room && held + taken > 0) break;
      ++c.blocks;
      c.pktPerBlockGauge = k;
      if (k > c.pktPerBlockMax) c.pktPerBlockMax = k;
      b = b + 1 == m_blocks.size() ? 0 : b + 1;
      if (k == 0) {
        ++c.emptyCloseBlocks;
        StoreStatus(status, TP_STATUS_KERNEL);
        continue;
      }
      uint32_t take = k;
      if (k > room) {
        ++c.blockDrops;
        c.blockPktDrops += k - room;
        take = room;
        if (room == 0) {
          ++c.grainSizeBlocks;
          StoreStatus(status, TP_STATUS_KERNEL);
          continue;
        }
      }
      const uint32_t good = Bounded(desc, take);
      c.blockPktDrops += take - good;
      if (good == 0) {
        StoreStatus(status, TP_STATUS_KERNEL);
        continue;
      }
      desc->hdr.bh1.seq_num = kHeldBlockMark;  // before fn: a packet without a datagram gives the block back
      const uint8_t* block = reinterpret_cast<const uint8_t*>(desc);
      uint64_t offset = desc->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < good; ++i) {
        const auto* hdr = reinterpret_cast<const tpacket3_hdr*>(block + offset);
        const bool truncated = hdr->tp_snaplen < hdr->tp_len;
        if (truncated) ++c.truncated;
        const uint32_t next = hdr->tp_next_offset;
        RingFrame frame{block + offset + hdr->tp_mac, hdr->tp_snaplen, hdr->tp_len, hdr->tp_sec, hdr->tp_nsec,
                        i + 1 == good ? status : nullptr, truncated};
        fn(frame);
        offset += next;
      }
      taken += good;
      room -= take;
    }
    m_current = b;
    return taken;
  }

 private:
  // How many of the block's first `count` packets lie whole in the block, header and captured bytes, each
  // reached by the offsets before it.
  uint32_t Bounded(const tpacket_block_desc* desc, uint32_t count) const {
    const auto* block = reinterpret_cast<const uint8_t*>(desc);
    uint64_t offset = desc->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < count; ++i) {
      if (offset < sizeof(tpacket_block_desc) || offset > m_blockSize ||
          m_blockSize - offset < sizeof(tpacket3_hdr))
        return i;
      const auto* hdr = reinterpret_cast<const tpacket3_hdr*>(block + offset);
      const uint64_t room = m_blockSize - offset;
      if (hdr->tp_mac < sizeof(tpacket3_hdr) || hdr->tp_mac > room || hdr->tp_snaplen > room - hdr->tp_mac)
        return i;
      if (i + 1 < count && hdr->tp_next_offset == 0) return i + 1;
      offset += hdr->tp_next_offset;
    }
    return count;
  }

  std::vector<uint8_t*> m_blocks;
  uint32_t m_blockSize = 0;
  uint32_t m_current = 0;
  bool m_full = false;
};

}  // namespace veltor::packetpipe
